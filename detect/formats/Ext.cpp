#include "detect/Format.h"

#include <algorithm>
#include <limits>

namespace quill::detect {
namespace {

// A directory whose blocks are checked: its inode number and generation
// seed their checksums, its extent tree says where they lie.
struct ExtDirectory {
    std::int64_t number;
    std::uint32_t generation;
    Buffer extents;
};

struct ExtCheck : Check {
    explicit ExtCheck(const Check& check) : Check(check) {}
    bool run(std::int64_t base);

    bool readSuperblock(std::int64_t at);
    void checkDescriptors();
    void checkBackups();
    void checkInodes();
    // Whether the inode numbered `number` matches its checksum.
    bool inodeMatches(Bytes raw, std::int64_t number) const;
    void checkDirectoryBlocks();
    void checkDirectoryStarts();
    // Group `g`'s inodes in use, as its descriptor says, as many as
    // `budget` bytes hold (taken from it); none when the table lies
    // outside the volume.
    struct InodeTable {
        std::int64_t position = -1, count = 0;
        Buffer inodes;
    };
    InodeTable inodeTable(std::int64_t g, std::int64_t& budget) const;
    // A field of group `g`'s descriptor: the low half at `lo`, the high
    // half at `hi` in 64-bit descriptors.
    std::int64_t field(std::int64_t g, std::size_t lo, std::size_t hi, bool wide) const;

    std::int64_t base = 0;
    Buffer sb;
    std::int64_t bs = 0, bpg = 0, ipg = 0, firstData = 0, blocks = 0;
    std::int64_t descSize = 32, inodeSize = 128, groups = 0;
    bool is64 = false, csum = false, gdtCsum = false, sparse = false, sparse2 = false;
    std::uint32_t seed = 0;
    std::int64_t gdt = 0;
    Buffer descs;
    std::int64_t descCount = 0;
    std::vector<ExtDirectory> directories;
};

// The checksum seed extended by a little-endian 32-bit number.
std::uint32_t seeded(std::uint32_t seed, std::uint32_t number)
{
    std::uint8_t le4[4];
    for (int k = 0; k < 4; ++k)
        le4[k] = static_cast<std::uint8_t>(number >> (8 * k));
    return crc32cRaw(seed, Bytes(le4, 4));
}

// The groups after the first that keep a backup superblock, in order:
// with sparse_super 1 and the powers of 3, 5 and 7, with sparse_super2 the
// two the superblock names, else every group (the first 64). Never walks
// the group count itself, which a damaged superblock can make anything.
std::vector<std::int64_t> backupGroups(Bytes sb, std::int64_t groups, bool sparse, bool sparse2)
{
    std::vector<std::int64_t> list;
    if (sparse2) {
        for (const std::int64_t g : {std::int64_t{le32(sb, 0x24C)}, std::int64_t{le32(sb, 0x250)}})
            if (g > 0 && g < groups)
                list.push_back(g);
    } else if (sparse) {
        if (groups > 1)
            list.push_back(1);
        for (const std::int64_t power : {3, 5, 7})
            for (std::int64_t g = power; g < groups; g *= power) {
                list.push_back(g);
                if (g > groups / power)
                    break;
            }
    } else {
        for (std::int64_t g = 1; g < groups && g <= 64; ++g)
            list.push_back(g);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

bool ExtCheck::run(std::int64_t at)
{
    if (!readSuperblock(at))
        return false;
    checkDescriptors();
    checkBackups();
    if (csum) {
        checkInodes();
        checkDirectoryBlocks();
    } else {
        checkDirectoryStarts();
    }
    return true;
}

bool ExtCheck::readSuperblock(std::int64_t at)
{
    base = at;
    sb = v.read(base + 1024, 1024);
    if (le16(sb, 56) != 0xEF53 || le32(sb, 24) > 6)
        return false;
    bs = std::int64_t{1024} << le32(sb, 24);
    bpg = le32(sb, 32);
    ipg = le32(sb, 40);
    firstData = le32(sb, 20);
    const std::uint32_t incompat = le32(sb, 96);
    const std::uint32_t roCompat = le32(sb, 100);
    is64 = (incompat & 0x80) != 0;
    blocks = le32(sb, 4);
    if (is64)
        blocks |= static_cast<std::int64_t>(le32(sb, 0x150)) << 32;
    descSize = is64 && le16(sb, 254) >= 32 ? le16(sb, 254) : 32;
    inodeSize = le32(sb, 76) >= 1 ? le16(sb, 88) : 128;
    if (bpg <= 0 || ipg <= 0 || blocks <= firstData || inodeSize < 128)
        return false;
    groups = (blocks - firstData + bpg - 1) / bpg;
    csum = (roCompat & 0x400) != 0;
    gdtCsum = csum || (roCompat & 0x10) != 0;
    sparse = (roCompat & 1) != 0;
    sparse2 = (le32(sb, 92) & 0x200) != 0;
    seed = (incompat & 0x2000) ? le32(sb, 0x270) : crc32cRaw(~0u, Bytes(sb).subspan(0x68, 16));
    out.evidence.push_back("ext superblock at " + v.placeText(base + 1024));
    if (csum) {
        if (crc32cRaw(~0u, Bytes(sb).first(0x3FC)) == le32(sb, 0x3FC))
            good(base + 1024, 1024);
        else
            bad();
    }
    return true;
}

std::int64_t ExtCheck::field(std::int64_t g, std::size_t lo, std::size_t hi, bool wide) const
{
    const Bytes d(descs.data() + g * descSize, static_cast<std::size_t>(descSize));
    std::int64_t value = wide ? le32(d, lo) : le16(d, lo);
    if (is64 && descSize >= 64)
        value |= wide ? static_cast<std::int64_t>(le32(d, hi)) << 32
                      : static_cast<std::int64_t>(le16(d, hi)) << 16;
    return value;
}

// Group descriptors: their checksums include the group number.
void ExtCheck::checkDescriptors()
{
    gdt = base + (firstData + 1) * bs;
    descs = v.read(gdt, std::min<std::int64_t>(groups, (1 << 20) / descSize) * descSize);
    descCount = static_cast<std::int64_t>(descs.size()) / descSize;
    if (!csum) {
        for (std::int64_t g = 0; g < descCount; ++g)
            if (field(g, 8, 0x28, true) >= blocks || field(g, 0, 0x20, true) >= blocks)
                bad();
        return;
    }
    int descGood = 0;
    std::int64_t runStart = -1;
    for (std::int64_t g = 0; g < descCount; ++g) {
        const Bytes d(descs.data() + g * descSize, static_cast<std::size_t>(descSize));
        std::uint32_t c = seeded(seed, static_cast<std::uint32_t>(g));
        c = crc32cRaw(c, d.first(0x1E));
        const std::uint8_t zero[2] = {0, 0};
        c = crc32cRaw(c, Bytes(zero, 2));
        if (descSize > 0x20)
            c = crc32cRaw(c, d.subspan(0x20));
        if ((c & 0xFFFF) == le16(d, 0x1E)) {
            ++descGood;
            ++out.good;
            if (runStart < 0)
                runStart = g;
        } else {
            bad();
            if (runStart >= 0)
                v.confirm(gdt + runStart * descSize, (g - runStart) * descSize);
            runStart = -1;
        }
    }
    if (runStart >= 0)
        v.confirm(gdt + runStart * descSize, (descCount - runStart) * descSize);
    if (descGood > 0)
        out.evidence.push_back(std::to_string(descGood) + " of " + std::to_string(descCount) +
                               " ext group descriptors match their checksums");
}

// Backup superblocks name their own group; the descriptor table after each
// repeats the primary one.
void ExtCheck::checkBackups()
{
    const Bytes uuid = Bytes(sb).subspan(0x68, 16);
    std::vector<std::int64_t> backups;
    for (const std::int64_t g : backupGroups(sb, groups, sparse, sparse2)) {
        // Only the groups that lie in the volume: the count is read from it.
        const std::int64_t groupBlock = positionOf(firstData, static_cast<std::uint64_t>(g), bpg,
                                                   std::numeric_limits<std::int64_t>::max());
        const std::int64_t start =
            groupBlock < 0 ? -1
                           : positionOf(base, static_cast<std::uint64_t>(groupBlock), bs, v.size());
        if (start < 0 || start + 1024 > v.size() || backups.size() >= 32)
            break;
        const Buffer copy = v.read(start, 1024);
        if (le16(copy, 56) != 0xEF53 || le16(copy, 90) != g ||
            !std::equal(uuid.begin(), uuid.end(), copy.begin() + 0x68)) {
            bad();
            continue;
        }
        good(start, 1024);
        backups.push_back(g);
        const std::int64_t table = start + (bs == 1024 ? 1024 : bs);
        const std::int64_t compare = std::min<std::int64_t>(descCount, bs / descSize);
        const Buffer copyDescs = v.read(table, compare * descSize);
        bool same = compare > 0;
        for (std::int64_t k = 0; same && k < compare; ++k)
            same = std::equal(descs.begin() + k * descSize, descs.begin() + k * descSize + 12,
                              copyDescs.begin() + k * descSize);
        if (same)
            good(table, compare * descSize);
        else
            bad();
    }
    if (!backups.empty()) {
        std::string list;
        for (const std::int64_t g : backups)
            list += (list.empty() ? "" : ", ") + std::to_string(g);
        out.evidence.push_back("ext backup superblocks of groups " + list +
                               " in place, each naming its group");
    }
}

bool ExtCheck::inodeMatches(Bytes raw, std::int64_t number) const
{
    std::uint32_t c = seeded(seed, static_cast<std::uint32_t>(number));
    c = crc32cRaw(c, raw.subspan(0x64, 4));
    const std::uint8_t zero[2] = {0, 0};
    c = crc32cRaw(c, raw.first(0x7C));
    c = crc32cRaw(c, Bytes(zero, 2));
    c = crc32cRaw(c, raw.subspan(0x7E, 2));
    bool wide = false;
    if (inodeSize > 128) {
        c = crc32cRaw(c, raw.subspan(128, 2));
        wide = le16(raw, 128) >= 4;
        std::size_t at = 0x82;
        if (wide) {
            c = crc32cRaw(c, Bytes(zero, 2));
            at += 2;
        }
        c = crc32cRaw(c, raw.subspan(at));
    }
    const std::uint32_t stored =
        wide ? (le16(raw, 0x7C) | (std::uint32_t{le16(raw, 0x82)} << 16)) : le16(raw, 0x7C);
    return wide ? c == stored : (c & 0xFFFF) == stored;
}

ExtCheck::InodeTable ExtCheck::inodeTable(std::int64_t g, std::int64_t& budget) const
{
    InodeTable t;
    const std::int64_t unused = gdtCsum ? field(g, 0x1C, 0x32, false) : 0;
    const std::int64_t used = std::clamp<std::int64_t>(ipg - unused, 0, ipg);
    const std::int64_t tableBlock = field(g, 8, 0x28, true);
    if (used == 0 || tableBlock <= 0 || tableBlock >= blocks)
        return t;
    t.position = positionOf(base, static_cast<std::uint64_t>(tableBlock), bs, v.size());
    if (t.position < 0)
        return t;
    t.count = std::min(used, budget / inodeSize);
    t.inodes = v.read(t.position, t.count * inodeSize);
    budget -= t.count * inodeSize;
    return t;
}

// Inodes carry a checksum over their own number; directories among them
// are kept for their blocks.
void ExtCheck::checkInodes()
{
    std::int64_t budget = 4 << 20, goodInodes = 0, badInodes = 0;
    RunsByMember runs;
    for (std::int64_t g = 0; g < descCount && budget > 0; ++g) {
        const InodeTable t = inodeTable(g, budget);
        const std::int64_t table = t.position, count = t.count;
        const Buffer& inodes = t.inodes;
        if (count == 0)
            continue;
        std::int64_t runStart = -1;
        for (std::int64_t j = 0; j <= count; ++j) {
            const Bytes raw = j < count ? Bytes(inodes.data() + j * inodeSize,
                                                static_cast<std::size_t>(inodeSize))
                                        : Bytes();
            const bool checked = j < count && !allZero(raw);
            const std::int64_t number = g * ipg + j + 1;
            const bool ok = checked && inodeMatches(raw, number);
            if (ok) {
                runs.add(number, v.memberAt(table + j * inodeSize));
                // Directories with an extent tree: their blocks are checked next.
                if ((le16(raw, 0) & 0xF000) == 0x4000 && (le32(raw, 0x20) & 0x80000) &&
                    directories.size() < 4096)
                    directories.push_back(
                        ExtDirectory{number, le32(raw, 0x64),
                                     Buffer(raw.begin() + 0x28, raw.begin() + 0x28 + 60)});
                ++goodInodes;
                ++out.good;
                if (runStart < 0)
                    runStart = j;
            } else {
                if (checked)
                    ++badInodes;
                if (runStart >= 0)
                    v.confirm(table + runStart * inodeSize, (j - runStart) * inodeSize);
                runStart = -1;
            }
        }
    }
    out.bad += static_cast<int>(badInodes);
    if (goodInodes > 0) {
        out.evidence.push_back(std::to_string(goodInodes) +
                               " ext inodes match checksums over their own numbers");
        if (const std::string text = runs.text(v, "ext inodes"); !text.empty())
            out.evidence.push_back(text);
    }
    if (badInodes > 0)
        out.problems.push_back(std::to_string(badInodes) + " ext inodes fail their checksums");
}

// Directory blocks end in a checksum over their directory's inode number;
// they lie all over the volume.
void ExtCheck::checkDirectoryBlocks()
{
    int goodBlocks = 0, badBlocks = 0;
    std::int64_t budget = 2048;
    for (const ExtDirectory& dir : directories) {
        const Bytes header(dir.extents);
        if (le16(header, 0) != 0xF30A || le16(header, 6) != 0)
            continue;
        const std::uint32_t dirSeed =
            seeded(seeded(seed, static_cast<std::uint32_t>(dir.number)), dir.generation);
        const std::size_t entries = std::min<std::size_t>(le16(header, 2), 4);
        for (std::size_t e = 0; e < entries && budget > 0; ++e) {
            const std::size_t at = 12 + e * 12;
            const std::int64_t length = std::min<std::int64_t>(le16(header, at + 4) & 0x7FFF, 64);
            const std::int64_t start =
                (static_cast<std::int64_t>(le16(header, at + 6)) << 32) | le32(header, at + 8);
            for (std::int64_t k = 0; k < length && budget > 0; ++k, --budget) {
                if (start + k <= 0 || start + k >= blocks)
                    break;
                const std::int64_t position =
                    positionOf(base, static_cast<std::uint64_t>(start + k), bs, v.size());
                if (position < 0)
                    break;
                const Buffer block = v.read(position, bs);
                const std::size_t tail = static_cast<std::size_t>(bs - 12);
                if (le32(block, tail) != 0 || le16(block, tail + 4) != 12 ||
                    block[tail + 7] != 0xDE)
                    continue; // no checksum tail (an index block, or not a directory block)
                // A block with no entry in use is the same as the
                // directory's other empty blocks (lost+found has several):
                // under its checksum it shows no place of its own.
                if (le32(block, 0) == 0 && le16(block, 4) == tail)
                    continue;
                if (crc32cRaw(dirSeed, Bytes(block).first(tail)) == le32(block, tail + 8)) {
                    ++goodBlocks;
                    good(position, bs);
                } else {
                    ++badBlocks;
                    bad();
                }
            }
        }
    }
    if (goodBlocks > 0)
        out.evidence.push_back(std::to_string(goodBlocks) +
                               " ext directory blocks match checksums over their directory's "
                               "inode number");
    if (badBlocks > 0)
        out.problems.push_back(std::to_string(badBlocks) +
                               " ext directory blocks fail their checksums");
}

// Without metadata checksums (ext2, ext3, ext4 made without them) a
// directory's first block still names the directory: its "." entry holds
// the directory's own inode number, and ".." follows. The inode tables,
// where the descriptors put them, give each directory's number and first
// block; a directory whose first block holds no such "." is out of place.
void ExtCheck::checkDirectoryStarts()
{
    std::int64_t budget = 4 << 20;
    int goodBlocks = 0, badBlocks = 0, checks = 0;
    for (std::int64_t g = 0; g < descCount && budget > 0 && checks < 2048; ++g) {
        const InodeTable t = inodeTable(g, budget);
        const std::int64_t count = t.count;
        const Buffer& inodes = t.inodes;
        if (count == 0)
            continue;
        for (std::int64_t j = 0; j < count && checks < 2048; ++j) {
            const Bytes raw(inodes.data() + j * inodeSize, static_cast<std::size_t>(inodeSize));
            const std::uint32_t flags = le32(raw, 0x20);
            // A live directory (links for "." and its parent's entry, never
            // deleted) whose entries are in blocks, not inline.
            if ((le16(raw, 0) & 0xF000) != 0x4000 || le16(raw, 0x1A) < 2 ||
                le32(raw, 0x14) != 0 || (flags & 0x10000000) != 0)
                continue;
            std::int64_t first = le32(raw, 0x28);
            if (flags & 0x80000) {
                // Extents: the tree's root must be a leaf starting at the
                // directory's block 0.
                if (le16(raw, 0x28) != 0xF30A || le16(raw, 0x2A) == 0 || le16(raw, 0x2E) != 0 ||
                    le32(raw, 0x34) != 0)
                    continue;
                first = (static_cast<std::int64_t>(le16(raw, 0x3A)) << 32) | le32(raw, 0x3C);
            }
            if (first <= firstData || first >= blocks)
                continue;
            const std::int64_t position =
                positionOf(base, static_cast<std::uint64_t>(first), bs, v.size());
            if (position < 0)
                continue;
            ++checks;
            const std::int64_t number = g * ipg + j + 1;
            const Buffer entries = v.read(position, 24);
            if (le32(entries, 0) == static_cast<std::uint32_t>(number) && le16(entries, 4) == 12 &&
                entries[6] == 1 && entries[8] == '.' && entries[18] == 2 && entries[20] == '.' &&
                entries[21] == '.') {
                ++goodBlocks;
                good(position, 24);
            } else {
                ++badBlocks;
                bad();
            }
        }
    }
    if (goodBlocks > 0)
        out.evidence.push_back(std::to_string(goodBlocks) +
                               " ext directories begin where their inodes say, each with \".\" "
                               "naming its own inode");
    if (badBlocks > 0)
        out.problems.push_back(std::to_string(badBlocks) +
                               " ext directories lack \".\" naming their inode where their inodes "
                               "put their first block");
}

bool isExtSuperblockStart(Bytes s)
{
    if (le16(s, 56) != 0xEF53)
        return false;
    const std::uint32_t logBlock = le32(s, 24);
    const std::uint32_t blocksPerGroup = le32(s, 32);
    const std::uint32_t inodesPerGroup = le32(s, 40);
    return logBlock <= 6 && blocksPerGroup > 0 && blocksPerGroup <= (8u * (1024u << logBlock)) &&
           inodesPerGroup > 0 && le32(s, 0) > 0 && le32(s, 4) > 0 && le32(s, 76) <= 1 &&
           le16(s, 90) == 0;
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (isExtSuperblockStart(s))
        found.push_back({"ext superblock", 1024, 4});
}

bool check(Check& c, std::int64_t base)
{
    return ExtCheck(c).run(base);
}

} // namespace

extern const Format ExtFormat{"ext", false, anchors, check};

} // namespace quill::detect
