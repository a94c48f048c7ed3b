#pragma once

#include "detect/Member.h"
#include "detect/Rows.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quill::detect {

// A structure that only the start of a volume holds, found on a member:
// byte `volumePosition` of the volume lies at `position` on `member`.
struct Anchor {
    std::string what; // "NTFS boot sector", "GPT header", ...
    std::int64_t volumePosition = 0;
    std::size_t member = 0;
    std::int64_t position = 0;
    int strength = 0; // how unlikely the match is by chance, 1 to 5
    bool partitionTable = false; // a partitioned disk's start, not a file system's
};

// Bytes of each member searched for anchors: offsets up to 256 MiB, plus
// room for a superblock 64 KiB into the volume.
inline constexpr std::int64_t AnchorScanBytes = (std::int64_t{256} << 20) + (128 << 10);

// Scans the first AnchorScanBytes of every member, sector by sector; calls
// `progress` with the bytes scanned so far, and adds the members' rows to
// `rows` when given. With `scanMissing` the XOR of the members' rows, which
// is a missing parity member's bytes, is scanned too, as member
// members.size().
std::vector<Anchor> findAnchors(const std::vector<const MemberSource*>& members,
                                const std::function<void(std::int64_t)>& progress,
                                RowEvidence* rows = nullptr, bool scanMissing = false);

// The anchor, if any, that a sector at `position` of a member holds (tests).
std::vector<Anchor> anchorsInSector(std::span<const std::uint8_t> sector, std::size_t member,
                                    std::int64_t position);

} // namespace quill::detect
