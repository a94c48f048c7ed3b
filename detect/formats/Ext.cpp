#include "detect/formats/Ext.h"
#include "detect/formats/Png.h"

#include <algorithm>
#include <limits>
#include <map>

namespace quill::detect {
namespace {

// A directory whose blocks are checked: its inode number and generation
// seed their checksums, its extent tree says where they lie.
struct ExtDirectory {
    std::int64_t number;
    std::uint32_t generation;
    Buffer extents;
};

// Small gzip and PNG files read whole where their inodes' extents put them:
// inode tables and directories fill a few rows of a large-block array, and
// where parity rotations of three members differ only in the order of the
// data within some rows, none of those rows held anything checked.
constexpr std::int64_t GzipFileBytes = 64 << 10;
constexpr std::int64_t PngFileBytes = 1 << 20;
constexpr std::size_t GzipFilesChecked = 256;
constexpr std::size_t PngFilesChecked = 16;
constexpr std::int64_t FilesBytesRead = 4 << 20;

// A regular file's size and the root of its extent tree (60 bytes).
struct ExtFile {
    std::int64_t size;
    Buffer extents;
};

struct ExtCheck : Check, ext::Geometry {
    explicit ExtCheck(const Check& check) : Check(check) {}
    bool run(std::int64_t base);

    bool readSuperblock(std::int64_t at);
    void checkDescriptors();
    void checkBackups();
    void checkInodes();
    void checkDirectoryBlocks();
    void checkDirectoryStarts();
    // The small gzip and PNG files the checked directory blocks name.
    void checkFiles();
    // Where a file's bytes lie, from its extent tree's root (a leaf), in
    // the order of the file; none when the leaf does not cover it.
    FileExtents fileExtents(const ExtFile& file) const;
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
    bool sparse = false, sparse2 = false;
    std::int64_t gdt = 0;
    Buffer descs;
    std::int64_t descCount = 0;
    std::vector<ExtDirectory> directories;
    // Regular files with an extent tree, small enough to be read whole, by
    // inode number.
    std::map<std::int64_t, ExtFile> smallFiles;
    // (inode number, PNG) of the entries named *.gz and *.png.
    std::vector<std::pair<std::int64_t, bool>> namedFiles;
};

bool ExtCheck::run(std::int64_t at)
{
    if (!readSuperblock(at))
        return false;
    checkDescriptors();
    checkBackups();
    if (csum) {
        checkInodes();
        checkDirectoryBlocks();
        checkFiles();
    } else {
        checkDirectoryStarts();
    }
    return true;
}

bool ExtCheck::readSuperblock(std::int64_t at)
{
    base = at;
    sb = v.read(base + 1024, 1024);
    if (sb.size() < 1024 || !ext::readGeometry(sb, *this))
        return false;
    const std::uint32_t roCompat = le32(sb, 100);
    sparse = (roCompat & 1) != 0;
    sparse2 = (le32(sb, 92) & 0x200) != 0;
    out.evidence.push_back("ext superblock at " + v.placeText(base + 1024));
    if (csum) {
        if (crc32cRaw(~0u, Bytes(sb).first(0x3FC)) == le32(sb, 0x3FC))
            good(base + 1024, 1024);
        else
            bad();
    }
    return true;
}

// The group must be below descCount, as nothing here tests it. With wide set the halves are 32
// bits each, otherwise 16: a low half of 5 and a high half of 1 then give 65541.
std::int64_t ExtCheck::field(std::int64_t g, std::size_t lo, std::size_t hi, bool wide) const
{
    const Bytes d(descs.data() + g * descSize, static_cast<std::size_t>(descSize));
    std::int64_t value = wide ? le32(d, lo) : le16(d, lo);
    // A 32-byte descriptor has no high halves; reading at hi would run past its end.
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
        if (ext::descriptorMatches(d, g, seed)) {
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
    for (const std::int64_t g : ext::backupGroups(sb, groups, sparse, sparse2)) {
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
// are kept for their blocks. Where the descriptors say how many of a
// group's inodes have been used, an inode below that reading as zeros is
// out of place too: skipped as unused, it let a layout that swaps the
// members past the last few inodes in use check out as well as the right
// one (a volume of few files keeps them all in a block or two).
void ExtCheck::checkInodes()
{
    std::int64_t budget = 4 << 20, goodInodes = 0, badInodes = 0, zeroInodes = 0;
    const std::int64_t firstInode = std::max<std::int64_t>(11, le32(sb, 0x54));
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
            const bool ok = checked && ext::inodeMatches(raw, number, seed);
            if (ok) {
                runs.add(number, v.memberAt(table + j * inodeSize));
                // Directories with an extent tree: their blocks are checked next.
                if ((le16(raw, 0) & 0xF000) == 0x4000 && (le32(raw, 0x20) & 0x80000) &&
                    directories.size() < 4096)
                    directories.push_back(
                        ExtDirectory{number, le32(raw, 0x64),
                                     Buffer(raw.begin() + 0x28, raw.begin() + 0x28 + 60)});
                const std::int64_t size =
                    le32(raw, 0x04) | (static_cast<std::int64_t>(le32(raw, 0x6C)) << 32);
                if ((le16(raw, 0) & 0xF000) == 0x8000 && (le32(raw, 0x20) & 0x80000) && size > 0 &&
                    size <= PngFileBytes && smallFiles.size() < 65536)
                    smallFiles.emplace(
                        number, ExtFile{size, Buffer(raw.begin() + 0x28, raw.begin() + 0x28 + 60)});
                ++goodInodes;
                ++out.good;
                if (runStart < 0)
                    runStart = j;
            } else {
                if (checked)
                    ++badInodes;
                else if (j < count && gdtCsum && number >= firstInode)
                    ++zeroInodes;
                if (runStart >= 0)
                    v.confirm(table + runStart * inodeSize, (j - runStart) * inodeSize);
                runStart = -1;
            }
        }
    }
    out.bad += static_cast<int>(badInodes + zeroInodes);
    if (goodInodes > 0) {
        out.evidence.push_back(std::to_string(goodInodes) +
                               " ext inodes match checksums over their own numbers");
        if (const std::string text = runs.text(v, "ext inodes"); !text.empty())
            out.evidence.push_back(text);
    }
    if (badInodes > 0)
        out.problems.push_back(std::to_string(badInodes) + " ext inodes fail their checksums");
    if (zeroInodes > 0)
        out.problems.push_back(std::to_string(zeroInodes) +
                               " ext inodes read as zeros below their group's last in use");
}

// Directory blocks end in a checksum over their directory's inode number;
// they lie all over the volume.
void ExtCheck::checkDirectoryBlocks()
{
    int goodBlocks = 0, badBlocks = 0;
    std::int64_t budget = 2048;
    // Regular files (type 1) named *.gz and *.png, as the entries chain.
    auto nameFiles = [&](Bytes entries) {
        for (std::size_t at = 0; at + 8 <= entries.size() && namedFiles.size() < 65536;) {
            const std::size_t length = le16(entries, at + 4);
            const std::size_t nameLength = entries[at + 6];
            if (length < 8 || at + length > entries.size() || 8 + nameLength > length)
                break;
            const std::string_view name(reinterpret_cast<const char*>(entries.data()) + at + 8,
                                        nameLength);
            const std::int64_t number = le32(entries, at);
            if (number != 0 && entries[at + 7] == 1) {
                if (name.ends_with(".gz"))
                    namedFiles.emplace_back(number, false);
                else if (name.ends_with(".png"))
                    namedFiles.emplace_back(number, true);
            }
            at += length;
        }
    };
    for (const ExtDirectory& dir : directories) {
        const Bytes header(dir.extents);
        if (le16(header, 0) != 0xF30A || le16(header, 6) != 0)
            continue;
        const std::uint32_t dirSeed =
            ext::seeded(ext::seeded(seed, static_cast<std::uint32_t>(dir.number)), dir.generation);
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
                    nameFiles(Bytes(block).first(tail));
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

FileExtents ExtCheck::fileExtents(const ExtFile& file) const
{
    const Bytes header(file.extents);
    FileExtents found;
    if (le16(header, 0) != 0xF30A || le16(header, 6) != 0)
        return found;
    const std::size_t entries = std::min<std::size_t>(le16(header, 2), 4);
    std::int64_t covered = 0; // bytes of the file the extents so far hold, in order
    for (std::size_t e = 0; e < entries && covered < file.size; ++e) {
        const std::size_t at = 12 + e * 12;
        const std::int64_t logical = le32(header, at);
        const std::int64_t length = le16(header, at + 4);
        const std::int64_t start =
            (static_cast<std::int64_t>(le16(header, at + 6)) << 32) | le32(header, at + 8);
        // An uninitialised extent (length over 32768) reads as zeros, and a
        // hole leaves the file's bytes elsewhere: neither is read whole.
        if (length > 32768 || logical * bs != covered || start <= 0 || start + length > blocks)
            return {};
        const std::int64_t position =
            positionOf(base, static_cast<std::uint64_t>(start), bs, v.size());
        const std::int64_t bytes = std::min(length * bs, file.size - covered);
        if (position < 0 || position + bytes > v.size())
            return {};
        found.emplace_back(position, bytes);
        covered += bytes;
    }
    if (covered < file.size)
        return {};
    return found;
}

void ExtCheck::checkFiles()
{
    std::vector<FileExtents> gzip, png;
    for (const auto& [number, isPng] : namedFiles) {
        const auto file = smallFiles.find(number);
        if (file == smallFiles.end() || (!isPng && file->second.size > GzipFileBytes))
            continue;
        if (FileExtents extents = fileExtents(file->second); !extents.empty())
            (isPng ? png : gzip).push_back(std::move(extents));
        smallFiles.erase(file); // a file of two names is read once
    }
    checkGzipFiles(*this, gzip, GzipFilesChecked, FilesBytesRead, "their ext inodes' extents");
    checkPngFiles(*this, png, PngFilesChecked, FilesBytesRead, "their ext inodes' extents");
}

// Without metadata checksums (ext2, ext3, ext4 made without them) a
// directory's first block still names the directory: its "." entry holds
// the directory's own inode number, and ".." follows. The inode tables,
// where the descriptors put them, give each directory's number and first
// block; a directory whose first block holds no such "." is out of place,
// and so is one whose entries do not chain through the block.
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
            const std::int64_t first = ext::directoryStart(raw, firstData, blocks);
            if (first < 0)
                continue;
            const std::int64_t position =
                positionOf(base, static_cast<std::uint64_t>(first), bs, v.size());
            if (position < 0)
                continue;
            ++checks;
            const std::int64_t number = g * ipg + j + 1;
            const Buffer entries = v.read(position, bs);
            const std::int64_t chained = ext::entryChain(entries, le32(sb, 0));
            if (ext::namesDirectory(entries, number) && chained > 0) {
                ++goodBlocks;
                good(position, chained);
                // The inode that led here is in its place too.
                v.confirm(t.position + j * inodeSize, inodeSize);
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

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (ext::isSuperblockStart(s))
        found.push_back({"ext superblock", 1024, 4});
}

bool check(Check& c, std::int64_t base)
{
    return ExtCheck(c).run(base);
}

} // namespace

extern const Format ExtFormat{"ext", false, anchors, check, ext::orders};

} // namespace quill::detect
