#pragma once

#include "detect/Bytes.h"
#include "detect/Checks.h"
#include "detect/Volume.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// One on-disk format the detection knows: where a volume's start shows it,
// and what it checks on a volume a candidate layout assembles. Each format
// lives in a file of its own under detect/formats/ and has one row in the
// table (detect/formats/Table.cpp); adding a format is a file and a row.
namespace quill::detect {

using Buffer = std::vector<std::uint8_t>;

// What the checks of one candidate share: the volume they read, the verdict
// they add to. A structure that checks out counts as good and confirms its
// bytes of the volume; one found broken or out of place counts as bad.
struct Check {
    Volume& v;
    Verdict& out;

    void good(std::int64_t position, std::int64_t length)
    {
        ++out.good;
        v.confirm(position, length);
    }
    void bad() { ++out.bad; }
    // Checks the file system at `base` by every format's check that is not
    // a partition table's, the first that parses; `where` ("partition 2")
    // is added to its first evidence. False when none parses.
    bool fileSystemAt(std::int64_t base, const std::string& where);
};

// A structure in one sector that only the start of a volume holds: byte
// `volumePosition` of the volume lies at that sector.
struct SectorAnchor {
    const char* what;
    std::int64_t volumePosition;
    int strength; // how unlikely the match is by chance, 1 to 5
    // A boot sector of a file system or partition table: a sector is only
    // one of them, the first of the table's order that matches.
    bool bootSector = false;
};

// A stripe set known only in part: its block size, where it starts on the
// members and the member of one place of its order (the one an anchor was
// found on). A format whose structures can be followed from its start
// through the volume may propose the rest of the order from them: where a
// structure runs onto a place of the order no member holds yet, the member
// under which it checks out is put there.
struct StripeFrame {
    const std::vector<const MemberSource*>& members;
    std::int64_t blockSize;
    std::int64_t offset; // of the volume's start on every member
    std::size_t slot;    // the place of the order that `member` is known to hold
    std::size_t member;
    // Bytes the search may still read from the members, shared by every
    // search of one detection.
    std::int64_t& readBudget;
    // The byte of the stripe set where the format's volume starts: 0, or a
    // partition's start when a partition table leads to it.
    std::int64_t base = 0;
};

// Where the bytes of a frame's stripe set lie: for a byte of the stripe set
// (counted from its start, not from the frame's base), the place of the
// order that holds it and its position on that place's member, within the
// whole rows every member holds after the offset.
class StripePlaces {
public:
    explicit StripePlaces(const StripeFrame& frame);

    // A stretch that lies in one block.
    struct Piece {
        std::size_t slot;
        std::int64_t position;
        std::int64_t length;
    };
    // False when byte `at` lies past the rows.
    bool place(std::uint64_t at, std::size_t& slot, std::int64_t& position) const;
    // [at, at + length) split at block boundaries; empty when any of it lies
    // past the rows.
    std::vector<Piece> pieces(std::uint64_t at, std::uint64_t length) const;
    // Whether [at, at + length) lies within the rows.
    bool within(std::uint64_t at, std::uint64_t length) const;
    std::uint64_t blockBytes() const { return m_block; }
    std::uint64_t rows() const { return m_rows; }

private:
    std::uint64_t m_members;
    std::uint64_t m_block;
    std::int64_t m_offset;
    std::uint64_t m_rows = 0;
};

// An order a search fills in: `n` (the member count) where no member is put
// yet, the frame's member at its place from the start.
struct PartialOrder {
    explicit PartialOrder(const StripeFrame& frame);

    void put(std::size_t slot, std::size_t member)
    {
        order[slot] = member;
        used[member] = true;
    }
    bool complete() const;
    // Adds the order to `found` when it places a member besides the
    // frame's: what a search proposes.
    void proposeTo(std::vector<std::vector<std::size_t>>& found) const;

    std::size_t n;
    std::vector<std::size_t> order;
    std::vector<bool> used;
};

struct Format {
    const char* name;
    // Partitions: checked once at the volume's start, before any file
    // system, and leading to the file systems of its partitions.
    bool partitionTable = false;
    // Adds the anchors that `sector` holds.
    void (*anchors)(Bytes sector, std::vector<SectorAnchor>& found) = nullptr;
    // Checks the structure at volume byte `base`; false when it is not of
    // this format or does not parse.
    bool (*check)(Check& check, std::int64_t base) = nullptr;
    // Adds the orders (member per place, members.size() where none was
    // placed) that the format's structures lead to in `frame`; none when
    // the volume is not of this format there.
    void (*orders)(const StripeFrame& frame,
                   std::vector<std::vector<std::size_t>>& found) = nullptr;
};

// Every format, in the order their checks are tried.
std::span<const Format> formats();

inline bool isPowerOfTwo(std::uint64_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

inline bool hasBootSignature(Bytes s)
{
    return s.size() >= 512 && s[510] == 0x55 && s[511] == 0xAA;
}

// The BIOS parameter block that the boot sectors of FAT and NTFS share.
inline bool plausibleBpb(Bytes s)
{
    const std::uint16_t bps = le16(s, 11);
    const std::uint8_t spc = s[13];
    return (bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) && isPowerOfTwo(spc) &&
           (s[0] == 0xEB || s[0] == 0xE9);
}

// The volume position `count` units of `unit` bytes after `base`, or -1 when
// it lies past `limit` (the volume's end). Counts come from the members'
// bytes: the product must not wrap into a position that exists.
std::int64_t positionOf(std::int64_t base, std::uint64_t count, std::int64_t unit,
                        std::int64_t limit);

// Whether `data` is one gzip stream, whole: it inflates (into at most
// 1 MiB) under its CRC-32 and length, and ends where `data` does. Unknown
// (nullopt) when it inflates to more than that or ends early with bytes
// after it (a file of several streams).
std::optional<bool> wholeGzip(Bytes data);

// A small file taken to be gzip data: where its bytes lie in the volume,
// in order (position, bytes).
using FileExtents = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A file of `bytes` checked whole under its checksum and found broken:
// every sector of it counts as bad, not one structure, or a layout with a
// few members swapped where only a block's last sector is otherwise checked
// (F2FS's node footers at 512-byte blocks) outweighs it and is taken.
void countBrokenFile(Check& check, std::int64_t bytes);

// Checks up to `keep` of `files`, spread over them all, reading at most
// `budget` bytes: each that inflates whole (wholeGzip) counts as good and
// confirms its bytes, each that does not as bad (countBrokenFile). The
// evidence says where `what` ("their records' runs") put them.
void checkGzipFiles(Check& check, const std::vector<FileExtents>& files, std::size_t keep,
                    std::int64_t budget, const std::string& what);

// Records of one member after another, as "MFT records 0-15 on b.img
// continue with 16-31 on d.img".
class RunsByMember {
public:
    void add(std::int64_t number, std::size_t member);
    std::string text(const Volume& v, const std::string& what) const;

private:
    struct Run {
        std::int64_t first, last;
        std::size_t member;
    };
    std::vector<Run> m_runs;
};

} // namespace quill::detect
