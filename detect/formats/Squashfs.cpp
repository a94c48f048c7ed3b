/*
 * Recognises a squashfs volume by its superblock, then tests how well the rest agrees with it.
 * SquashfsCheck::run reads the superblock first, since the table positions come from it, walks the
 * metadata blocks of the inode and directory tables, checks the ID table's index, and last samples
 * file data at the offsets the collected inodes give. Only an implausible superblock rejects the
 * volume; later failures are counted as bad. The functions in the squashfs namespace keep no state
 * and also serve the order search.
 */
#include "detect/formats/Squashfs.h"

#include <zlib.h>

#include <algorithm>

namespace quill::detect {
namespace squashfs {

Superblock superblockOf(Bytes s)
{
    // The values follow the order of the struct's fields, so a field moved there must move here
    // too. The last one ends at byte 96, the least that `s` must hold.
    return Superblock{le32(s, 4),  le32(s, 12), le16(s, 20), le16(s, 26), le64(s, 40), le64(s, 48),
                      le64(s, 56), le64(s, 64), le64(s, 72), le64(s, 80), le64(s, 88)};
}

bool plausibleSuperblock(Bytes s)
{
    if (!hasText(s, 0, "hsqs") || le16(s, 28) != 4 || le16(s, 30) != 0)
        return false;
    const Superblock sb = superblockOf(s);
    // The logarithm is held to 20 before it serves as a shift count, which keeps the shift
    // defined; a block size of 131072 must come with 17. The tables must ascend strictly, so that
    // the inode table's chain can run up to the directory table's start.
    return isPowerOfTwo(sb.blockSize) && sb.blockSize >= 4096 && sb.blockSize <= (1u << 20) &&
           le16(s, 22) <= 20 && (1u << le16(s, 22)) == sb.blockSize && sb.inodeTable >= 96 &&
           sb.inodeTable < sb.directoryTable && sb.directoryTable < sb.idTable &&
           sb.idTable < sb.bytesUsed;
}

Buffer inflated(Bytes data, std::size_t limit)
{
    Buffer out(limit);
    uLongf length = static_cast<uLongf>(limit);
    // uncompress also fails when the output would exceed `limit`, so a stream that is too long
    // gives an empty buffer like a broken one.
    if (data.empty() ||
        uncompress(out.data(), &length, data.data(), static_cast<uLong>(data.size())) != Z_OK)
        return {};
    out.resize(length);
    return out;
}

std::vector<DataBlock> dataBlocks(Bytes inodes, const Superblock& sb)
{
    std::vector<DataBlock> out;
    // Inodes one after another: a 16-byte header (type first) and a body
    // of the type's size.
    for (std::size_t i = 0; i + 16 <= inodes.size() && out.size() < MaxDataBlocks;) {
        const std::uint16_t type = le16(inodes, i);
        std::uint64_t start = 0, fileSize = 0;
        std::uint32_t fragment = 0;
        std::size_t listAt = 0;
        if (type == 2) { // regular file
            start = le32(inodes, i + 16);
            fragment = le32(inodes, i + 20);
            fileSize = le32(inodes, i + 28);
            listAt = i + 32;
        } else if (type == 9) { // regular file, extended
            start = le64(inodes, i + 16);
            fileSize = le64(inodes, i + 24);
            fragment = le32(inodes, i + 44);
            listAt = i + 56;
        } else if (type == 1) {
            i += 32;
            continue;
        } else if (type == 8) { // directory, extended: its index follows
            std::size_t next = i + 40;
            // Each index entry is 12 bytes and a name, whose stored size is one less than its
            // length.
            for (std::uint16_t k = 0; k < le16(inodes, i + 32) && next + 12 <= inodes.size(); ++k)
                next += 12 + le32(inodes, next + 8) + 1;
            i = next;
            continue;
        } else if (type == 3 || type == 10) { // symbolic link
            i += 24 + le32(inodes, i + 20) + (type == 10 ? 4 : 0);
            continue;
        } else if (type >= 4 && type <= 7) {
            i += type <= 5 ? 24 : 20;
            continue;
        } else if (type >= 11 && type <= 14) {
            i += type <= 12 ? 28 : 24;
            continue;
        } else {
            // Without a known size the next inode cannot be found, so the blocks gathered so far
            // are given back.
            return out;
        }
        const std::uint64_t whole = fileSize / sb.blockSize;
        // A fragment index of all ones means the file has no fragment, so its tail takes a block
        // of its own; otherwise the tail lies in a fragment and is not counted. With 131072-byte
        // blocks, a file of 300000 bytes lists 3 blocks in the first case and 2 in the second.
        const std::uint64_t count =
            fragment == 0xFFFFFFFF ? (fileSize + sb.blockSize - 1) / sb.blockSize : whole;
        // The whole list must lie inside the contents held, which bounds the reads below even when
        // the inode table was gathered only in part.
        if (count > (inodes.size() - std::min(listAt, inodes.size())) / 4)
            return out;
        std::uint64_t offset = start;
        for (std::uint64_t k = 0; k < count && out.size() < MaxDataBlocks; ++k) {
            const std::uint32_t entry = le32(inodes, listAt + k * 4);
            // The low 24 bits are the length on disk and bit 24 marks a block stored uncompressed.
            // A file's blocks lie back to back, so each offset is the start plus the lengths
            // before it.
            const std::uint32_t size = entry & 0xFFFFFF;
            if (size == 0)
                continue; // a hole
            if (size > sb.blockSize || offset > sb.bytesUsed || size > sb.bytesUsed - offset)
                return out;
            out.push_back(DataBlock{offset, size, (entry & 0x1000000) == 0});
            offset += size;
        }
        i = listAt + count * 4;
    }
    return out;
}

std::uint64_t afterDirectories(const Superblock& sb)
{
    // NoTable marks a table the volume lacks. The ID table is the last resort because
    // plausibleSuperblock has already required it.
    return sb.fragmentTable != NoTable ? sb.fragmentTable
           : sb.exportTable != NoTable ? sb.exportTable
                                       : sb.idTable;
}

} // namespace squashfs

namespace {

using namespace squashfs;

// Metadata blocks walked per table; a longer chain is left unfinished there, which does not count
// as bad.
constexpr int MetadataBlocksRead = 256;
// Data blocks checked per candidate, and the bytes they may take.
constexpr int DataBlocksRead = 128;
constexpr std::int64_t DataBytesRead = 4 << 20;

struct SquashfsCheck : Check {
    explicit SquashfsCheck(const Check& check) : Check(check) {}
    bool run(std::int64_t base);

    // Follows the metadata blocks from `from`: they must end exactly at
    // `to`. Their contents, where gzip lets them be checked, into `into`.
    void checkChain(std::uint64_t from, std::uint64_t to, const char* what, Buffer* into);
    // A table's index at `at` lists `count` metadata blocks that lie one
    // after another and end where the index starts.
    void checkIndex(std::uint64_t at, std::uint64_t count, std::uint64_t after);
    // The data blocks of the regular files the inode table lists.
    void checkData(Bytes inodes);
    std::int64_t at(std::uint64_t offset) const { return positionOf(base, offset, 1, v.size()); }

    std::int64_t base = 0;
    Superblock sb{};
    bool gzip = false;
    int metadataGood = 0, dataGood = 0, dataBad = 0;
};

bool SquashfsCheck::run(std::int64_t start)
{
    base = start;
    const Buffer head = v.read(base, 96);
    if (!plausibleSuperblock(head))
        return false;
    sb = superblockOf(head);
    gzip = sb.compression == Gzip;
    out.evidence.push_back("squashfs superblock at " + v.placeText(base));
    Buffer inodes;
    checkChain(sb.inodeTable, sb.directoryTable, "inode", &inodes);
    const std::uint64_t tablesAfter = afterDirectories(sb);
    // plausibleSuperblock does not look at the fragment and export tables, so an end taken from
    // them is checked here.
    if (tablesAfter > sb.directoryTable && tablesAfter <= sb.bytesUsed)
        checkChain(sb.directoryTable, tablesAfter, "directory", nullptr);
    // An ID takes 4 bytes, so a metadata block holds 2048 of them: 2049 IDs round up to 2 blocks.
    checkIndex(sb.idTable, (std::uint64_t{sb.ids} * 4 + MetadataBytes - 1) / MetadataBytes,
               sb.directoryTable);
    if (metadataGood > 0)
        out.evidence.push_back(std::to_string(metadataGood) +
                               " squashfs metadata blocks follow one another up to the next "
                               "table, each inflating under its checksum");
    checkData(inodes);
    if (dataGood > 0)
        out.evidence.push_back(std::to_string(dataGood) +
                               " squashfs data blocks where the inodes put them, each inflating "
                               "under its checksum");
    if (dataBad > 0)
        out.problems.push_back(std::to_string(dataBad) +
                               " squashfs data blocks do not inflate where the inodes put them");
    return true;
}

void SquashfsCheck::checkChain(std::uint64_t from, std::uint64_t to, const char* what, Buffer* into)
{
    std::uint64_t offset = from;
    for (int k = 0; k < MetadataBlocksRead && offset < to; ++k) {
        const std::int64_t position = at(offset);
        if (position < 0) {
            bad();
            return;
        }
        const Buffer header = v.read(position, 2);
        const std::uint16_t h = le16(header, 0);
        const std::size_t size = h & ~Uncompressed;
        // No block may cross `to`, so a chain that reaches it ends exactly on it.
        if (size == 0 || size > MetadataBytes || offset + 2 + size > to) {
            bad();
            out.problems.push_back(std::string("squashfs ") + what +
                                   " table: a metadata block header out of place at " +
                                   v.placeText(position));
            return;
        }
        const Buffer block = v.read(position + 2, static_cast<std::int64_t>(size));
        // A stored block has no checksum: its contents are passed on, but it counts as neither
        // good nor bad.
        if ((h & Uncompressed) != 0) {
            if (into != nullptr)
                into->insert(into->end(), block.begin(), block.end());
        } else if (gzip) {
            const Buffer plain = inflated(block, MetadataBytes);
            // The next header could still be found, but going on would leave a gap in `into`, and
            // the inodes behind it would be misread.
            if (plain.empty()) {
                bad();
                return;
            }
            good(position, static_cast<std::int64_t>(2 + size));
            ++metadataGood;
            if (into != nullptr)
                into->insert(into->end(), plain.begin(), plain.end());
        }
        // Blocks compressed by another method than gzip come here too, with only their framing
        // followed.
        offset += 2 + size;
    }
}

// Starts from the first pointer and predicts each later one from the block lengths read on the
// way: a block at 1000 with a size of 50 must be followed by a pointer to 1052, as the header
// takes 2 bytes. The last block must end where the index begins. Only the index's own bytes are
// then reported as good, since the blocks' contents are not inflated here.
void SquashfsCheck::checkIndex(std::uint64_t index, std::uint64_t count, std::uint64_t after)
{
    const std::int64_t position = at(index);
    if (count == 0 || count > 64 || position < 0)
        return;
    const Buffer pointers = v.read(position, static_cast<std::int64_t>(count * 8));
    std::uint64_t expected = le64(pointers, 0);
    if (expected < after || expected >= index) {
        bad();
        return;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::int64_t block = at(le64(pointers, k * 8));
        if (le64(pointers, k * 8) != expected || block < 0) {
            bad();
            return;
        }
        const std::size_t size = le16(v.read(block, 2), 0) & ~Uncompressed;
        if (size == 0 || size > MetadataBytes) {
            bad();
            return;
        }
        expected += 2 + size;
    }
    if (expected != index) {
        bad();
        return;
    }
    good(position, static_cast<std::int64_t>(count * 8));
}

void SquashfsCheck::checkData(Bytes inodes)
{
    if (!gzip)
        return;
    // Spread over the whole list, so that they lie on every member and
    // across many block boundaries of a layout with large blocks.
    std::vector<DataBlock> all = dataBlocks(inodes, sb);
    // Stored blocks have no checksum to test, so they must not take up places in the sample.
    std::erase_if(all, [](const DataBlock& block) { return !block.compressed; });
    const std::size_t count = std::min<std::size_t>(all.size(), DataBlocksRead);
    std::int64_t bytes = 0;
    for (std::size_t j = 0; j < count; ++j) {
        // With 1000 blocks and 128 to read, the picks are 0, 7, 15 and so on up to 992.
        const DataBlock& block = all[j * all.size() / count];
        const std::int64_t position = at(block.offset);
        if (position < 0 || bytes + block.size > DataBytesRead)
            continue;
        bytes += block.size;
        if (!inflated(v.read(position, block.size), sb.blockSize).empty()) {
            ++dataGood;
            good(position, block.size);
        } else {
            ++dataBad;
            bad();
        }
    }
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (plausibleSuperblock(s))
        found.push_back({"squashfs superblock", 0, 4});
}

bool check(Check& c, std::int64_t base)
{
    return SquashfsCheck(c).run(base);
}

} // namespace

extern const Format SquashfsFormat{"squashfs", false, anchors, check, squashfs::orders};

} // namespace quill::detect
