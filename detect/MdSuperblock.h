#pragma once

#include "detect/Member.h"
#include "join/BlockSizes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quill::detect {

// What a Linux md superblock on one member says about the array.
struct MdSuperblock {
    std::string version;    // "0.90", "1.0", "1.1" or "1.2"
    std::int64_t where = 0; // byte position of the superblock on the member
    std::array<std::uint8_t, 16> arrayId{};
    std::int32_t level = 0;   // md's level: 0 a stripe set, 5 with parity, 1 a mirror, -1 linear
    std::uint32_t layout = 0; // md's number of the parity rotation, with level 5
    std::uint32_t raidDisks = 0;
    std::int64_t chunkBytes = 0;
    std::int64_t dataOffset = 0; // bytes
    std::int64_t role = -1;      // the member's place in the stripe, -1 for a spare
    // The bytes of the member's data area the array uses, from the data
    // offset (md's used device size, or for a stripe set the data area's
    // size); 0 where the superblock does not say.
    std::int64_t dataBytes = 0;
    // How far the array's state has gone: a member that dropped out keeps
    // the count it had then, lower than the others'.
    std::uint64_t events = 0;
    // A reshape in progress (from this geometry to the new one), and where
    // it stands on the array, in bytes; -1 without one.
    std::int64_t reshapePosition = -1;
    std::int32_t newLevel = 0;
    std::uint32_t newLayout = 0;
    std::int64_t newChunkBytes = 0;
    std::int32_t deltaDisks = 0;
    // A member being rebuilt: its bytes are valid only below this position
    // of its data area; -1 for a member in sync.
    std::int64_t recoveryOffset = -1;
    // Set when a field does not fit the member it was read from (a data
    // offset past its end, a chunk no join takes): such a superblock is
    // damaged or forged and decides nothing. Fields it names are 0 then.
    std::string problem;
};

// The largest chunk the join is asked to take: what `-b` accepts.
inline constexpr std::int64_t MaxChunkBytes = join::LargestBlockSize;

// Looks for an md superblock where each version keeps it: 0.90 in the last
// 64 KiB-aligned 64 KiB, 1.0 8 KiB before the end, 1.1 at the start, 1.2 at
// 4 KiB. Empty when there is none.
std::optional<MdSuperblock> readMdSuperblock(const MemberSource& member);

} // namespace quill::detect
