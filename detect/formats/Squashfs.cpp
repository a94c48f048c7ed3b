#include "detect/Format.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

namespace quill::detect {
namespace {

constexpr std::uint16_t Gzip = 1;
constexpr std::uint64_t NoTable = ~std::uint64_t{0};
// A metadata block: a 16-bit header (length, top bit set when stored
// uncompressed) and at most 8 KiB.
constexpr std::size_t MetadataBytes = 8192;
constexpr std::uint16_t Uncompressed = 0x8000;
constexpr int MetadataBlocksRead = 256;
// Data blocks checked per candidate, and the bytes they may take.
constexpr int DataBlocksRead = 128;
constexpr std::int64_t DataBytesRead = 4 << 20;

struct Superblock {
    std::uint32_t inodes, blockSize;
    std::uint16_t compression, ids;
    std::uint64_t bytesUsed, idTable, xattrTable, inodeTable, directoryTable, fragmentTable,
        exportTable;
};

Superblock superblockOf(Bytes s)
{
    return Superblock{le32(s, 4),  le32(s, 12), le16(s, 20), le16(s, 26), le64(s, 40), le64(s, 48),
                      le64(s, 56), le64(s, 64), le64(s, 72), le64(s, 80), le64(s, 88)};
}

// Version 4, a block size of its own logarithm, and the tables in the
// order the format writes them, inside the bytes used.
bool plausibleSuperblock(Bytes s)
{
    if (!hasText(s, 0, "hsqs") || le16(s, 28) != 4 || le16(s, 30) != 0)
        return false;
    const Superblock sb = superblockOf(s);
    return isPowerOfTwo(sb.blockSize) && sb.blockSize >= 4096 && sb.blockSize <= (1u << 20) &&
           le16(s, 22) <= 20 && (1u << le16(s, 22)) == sb.blockSize && sb.inodeTable >= 96 &&
           sb.inodeTable < sb.directoryTable && sb.directoryTable < sb.idTable &&
           sb.idTable < sb.bytesUsed;
}

// `data` inflated into at most `limit` bytes; empty when it is no zlib
// stream or fails its Adler-32 check.
Buffer inflated(Bytes data, std::size_t limit)
{
    Buffer out(limit);
    uLongf length = static_cast<uLongf>(limit);
    if (data.empty() ||
        uncompress(out.data(), &length, data.data(), static_cast<uLong>(data.size())) != Z_OK)
        return {};
    out.resize(length);
    return out;
}

// A file's data block: where it lies in the volume, its length, and
// whether it is compressed (and so can be checked).
struct DataBlock {
    std::uint64_t offset;
    std::uint32_t size;
    bool compressed;
};

// The data blocks of the regular files that `inodes` (the inode table's
// contents) list, in their order, up to MaxDataBlocks of them; the walk
// ends at an inode of a type not known here or a block out of bounds.
constexpr std::size_t MaxDataBlocks = 65536;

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
            return out;
        }
        const std::uint64_t whole = fileSize / sb.blockSize;
        const std::uint64_t count =
            fragment == 0xFFFFFFFF ? (fileSize + sb.blockSize - 1) / sb.blockSize : whole;
        if (count > (inodes.size() - std::min(listAt, inodes.size())) / 4)
            return out;
        std::uint64_t offset = start;
        for (std::uint64_t k = 0; k < count && out.size() < MaxDataBlocks; ++k) {
            const std::uint32_t entry = le32(inodes, listAt + k * 4);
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
    const std::uint64_t afterDirectories = sb.fragmentTable != NoTable ? sb.fragmentTable
                                           : sb.exportTable != NoTable ? sb.exportTable
                                                                       : sb.idTable;
    if (afterDirectories > sb.directoryTable && afterDirectories <= sb.bytesUsed)
        checkChain(sb.directoryTable, afterDirectories, "directory", nullptr);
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
        if (size == 0 || size > MetadataBytes || offset + 2 + size > to) {
            bad();
            out.problems.push_back(std::string("squashfs ") + what +
                                   " table: a metadata block header out of place at " +
                                   v.placeText(position));
            return;
        }
        const Buffer block = v.read(position + 2, static_cast<std::int64_t>(size));
        if ((h & Uncompressed) != 0) {
            if (into != nullptr)
                into->insert(into->end(), block.begin(), block.end());
        } else if (gzip) {
            const Buffer plain = inflated(block, MetadataBytes);
            if (plain.empty()) {
                bad();
                return;
            }
            good(position, static_cast<std::int64_t>(2 + size));
            ++metadataGood;
            if (into != nullptr)
                into->insert(into->end(), plain.begin(), plain.end());
        }
        offset += 2 + size;
    }
}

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
    std::erase_if(all, [](const DataBlock& block) { return !block.compressed; });
    const std::size_t count = std::min<std::size_t>(all.size(), DataBlocksRead);
    std::int64_t bytes = 0;
    for (std::size_t j = 0; j < count; ++j) {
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

// One zlib stream fed piece by piece, which can be copied at a place where
// the next bytes may come from one member or another.
class Inflation {
public:
    explicit Inflation(bool keep) : m_keep(keep)
    {
        if (inflateInit(&m_z) != Z_OK)
            throw std::bad_alloc();
    }
    Inflation(const Inflation& other)
        : m_out(other.m_out), m_keep(other.m_keep), m_ended(other.m_ended)
    {
        if (inflateCopy(&m_z, const_cast<z_stream*>(&other.m_z)) != Z_OK)
            throw std::bad_alloc();
    }
    Inflation& operator=(const Inflation&) = delete;
    ~Inflation() { inflateEnd(&m_z); }

    // Feeds `data`; false when the stream breaks, ends before them or
    // inflates to more than `limit` bytes.
    bool feed(Bytes data, std::size_t limit)
    {
        if (data.empty())
            return true;
        if (m_ended)
            return false;
        m_z.next_in = const_cast<Bytef*>(data.data());
        m_z.avail_in = static_cast<uInt>(data.size());
        // Until the input is taken and the output no longer fills the
        // scratch (inflate may hold more back); each round takes input or
        // gives output, which `limit` bounds.
        for (;;) {
            std::uint8_t scratch[16384];
            m_z.next_out = scratch;
            m_z.avail_out = sizeof scratch;
            const int status = inflate(&m_z, Z_NO_FLUSH);
            const std::size_t made = sizeof scratch - m_z.avail_out;
            if (m_z.total_out > limit)
                return false;
            if (m_keep)
                m_out.insert(m_out.end(), scratch, scratch + made);
            if (status == Z_STREAM_END) {
                m_ended = true;
                return m_z.avail_in == 0;
            }
            if (status != Z_OK && status != Z_BUF_ERROR)
                return false;
            if (m_z.avail_in == 0 && m_z.avail_out > 0)
                return true;
            if (status == Z_BUF_ERROR && made == 0)
                return false; // input left, and no way on
        }
    }
    bool ended() const { return m_ended; }
    Buffer& out() { return m_out; }

private:
    z_stream m_z{};
    Buffer m_out; // what it inflated to, when kept
    bool m_keep = false;
    bool m_ended = false;
};

// The order search that the squashfs metadata and data lead: the volume
// is read through the places of the order found so far, and a block that
// runs onto a place no member holds yet is inflated with each member not
// yet placed there in turn; the member under which it inflates under its
// checksum is put there.
class OrderSearch : PartialOrder {
public:
    explicit OrderSearch(const StripeFrame& frame) : PartialOrder(frame), f(frame), places(frame) {}

    void run(std::vector<std::vector<std::size_t>>& found);

private:
    using Piece = StripePlaces::Piece;
    std::vector<Piece> pieces(std::uint64_t at, std::uint64_t length) const
    {
        return places.pieces(at, length);
    }
    bool readMember(std::size_t member, std::int64_t position, std::int64_t length, Buffer& into);
    // The bytes at volume offset `at` when every place they lie in is held.
    bool read(std::uint64_t at, std::uint64_t length, Buffer& into);
    bool placed(std::uint64_t at, std::uint64_t length) const;
    // Inflates the block [at, at + length) into at most `limit` bytes,
    // placing members where it runs onto places not held; on success the
    // placements stay and its bytes go to `into`.
    bool inflates(std::uint64_t at, std::uint64_t length, std::size_t limit, Buffer* into);
    bool feedFrom(Inflation& stream, const std::vector<Piece>& all, std::size_t from,
                  std::size_t limit);
    bool feedMember(Inflation& stream, std::size_t member, const Piece& piece, std::size_t limit);
    // The metadata block whose header is at `at`, ending by `to`: its
    // header read and its block inflated, placing members as needed. The
    // block's length goes to `length`, its contents to `into`.
    bool metadataBlock(std::uint64_t at, std::uint64_t to, bool tried, std::uint64_t& length,
                       Buffer* into);
    // `tried`: the header lies on a member only tried at its place.
    bool headerAt(std::uint64_t at, std::uint64_t to, bool tried, std::uint64_t& length,
                  Buffer* into);
    void chain(std::uint64_t from, std::uint64_t to, Buffer* into);
    void data(Bytes inodes);

    const StripeFrame& f;
    const StripePlaces places;
    Superblock sb{};
};

bool OrderSearch::readMember(std::size_t member, std::int64_t position, std::int64_t length,
                             Buffer& into)
{
    // Each read costs a sector at least: a search of many short reads ends
    // as soon as one of few long ones.
    const std::int64_t cost = std::max<std::int64_t>(length, 512);
    if (cost > f.readBudget)
        return false;
    f.readBudget -= cost;
    const std::size_t was = into.size();
    into.resize(was + static_cast<std::size_t>(length));
    f.members[member]->read(position, std::span(into).subspan(was));
    return true;
}

bool OrderSearch::read(std::uint64_t at, std::uint64_t length, Buffer& into)
{
    const std::vector<Piece> all = pieces(at, length);
    if (all.empty())
        return false;
    for (const Piece& p : all)
        if (order[p.slot] == n || !readMember(order[p.slot], p.position, p.length, into))
            return false;
    return true;
}

bool OrderSearch::placed(std::uint64_t at, std::uint64_t length) const
{
    // Block by block, without the pieces: a long block at a small block
    // size meets a place not held within n blocks unless all are held.
    const std::uint64_t b = places.blockBytes();
    if (!places.within(at, length))
        return false;
    for (std::uint64_t block = at / b; block <= (at + length - 1) / b; ++block)
        if (order[block % n] == n)
            return false;
    return true;
}

bool OrderSearch::feedMember(Inflation& stream, std::size_t member, const Piece& piece,
                             std::size_t limit)
{
    // A few KiB at a time: a member that does not continue the stream
    // breaks it soon, mostly in its first bytes.
    constexpr std::int64_t Step = 4096;
    for (std::int64_t done = 0; done < piece.length;) {
        const std::int64_t take = std::min(Step, piece.length - done);
        Buffer bytes;
        if (!readMember(member, piece.position + done, take, bytes) || !stream.feed(bytes, limit))
            return false;
        done += take;
    }
    return true;
}

bool OrderSearch::feedFrom(Inflation& stream, const std::vector<Piece>& all, std::size_t from,
                           std::size_t limit)
{
    std::size_t i = from;
    for (; i < all.size() && order[all[i].slot] != n; ++i)
        if (!feedMember(stream, order[all[i].slot], all[i], limit))
            return false;
    if (i == all.size())
        return stream.ended();
    const std::size_t slot = all[i].slot;
    for (std::size_t member = 0; member < n; ++member) {
        if (used[member])
            continue;
        Inflation trying(stream);
        if (!feedMember(trying, member, all[i], limit))
            continue;
        order[slot] = member;
        used[member] = true;
        if (feedFrom(trying, all, i + 1, limit)) {
            stream.out().swap(trying.out());
            return true;
        }
        order[slot] = n;
        used[member] = false;
        if (f.readBudget <= 0)
            return false;
    }
    return false;
}

bool OrderSearch::inflates(std::uint64_t at, std::uint64_t length, std::size_t limit, Buffer* into)
{
    const std::vector<Piece> all = pieces(at, length);
    if (all.empty())
        return false;
    Inflation stream(into != nullptr);
    if (!feedFrom(stream, all, 0, limit))
        return false;
    if (into != nullptr)
        into->insert(into->end(), stream.out().begin(), stream.out().end());
    return true;
}

bool OrderSearch::headerAt(std::uint64_t at, std::uint64_t to, bool tried, std::uint64_t& length,
                           Buffer* into)
{
    Buffer header;
    if (!read(at, 2, header))
        return false;
    const std::uint16_t h = le16(header, 0);
    const std::uint64_t size = h & ~Uncompressed;
    if (size == 0 || size > MetadataBytes || at + 2 + size > to)
        return false;
    length = 2 + size;
    if ((h & Uncompressed) == 0)
        return inflates(at + 2, size, MetadataBytes, into);
    // Stored as it is: nothing to check it by, it is taken only where its
    // header's and its own places are held already.
    Buffer block;
    if (tried || !read(at + 2, size, block))
        return false;
    if (into != nullptr)
        into->insert(into->end(), block.begin(), block.end());
    return true;
}

bool OrderSearch::metadataBlock(std::uint64_t at, std::uint64_t to, bool tried,
                                std::uint64_t& length, Buffer* into)
{
    const std::vector<Piece> all = pieces(at, 2);
    const auto open =
        std::find_if(all.begin(), all.end(), [&](const Piece& p) { return order[p.slot] == n; });
    if (all.empty())
        return false;
    if (open == all.end())
        return headerAt(at, to, tried, length, into);
    // The header itself lies on a place not held: each member there.
    const std::size_t slot = open->slot;
    for (std::size_t member = 0; member < n; ++member) {
        if (used[member])
            continue;
        order[slot] = member;
        used[member] = true;
        if (metadataBlock(at, to, true, length, into))
            return true;
        order[slot] = n;
        used[member] = false;
    }
    return false;
}

void OrderSearch::chain(std::uint64_t from, std::uint64_t to, Buffer* into)
{
    std::uint64_t length = 0;
    for (std::uint64_t at = from; at < to && metadataBlock(at, to, false, length, into);
         at += length) {
    }
}

void OrderSearch::data(Bytes inodes)
{
    // Only the blocks that run onto a place not held are read.
    for (const DataBlock& block : dataBlocks(inodes, sb)) {
        if (complete() || f.readBudget <= 0)
            return;
        if (block.compressed && !placed(block.offset, block.size) &&
            !inflates(block.offset, block.size, sb.blockSize, nullptr))
            return; // no member continues it: not this layout
    }
}

void OrderSearch::run(std::vector<std::vector<std::size_t>>& found)
{
    // The volume's first bytes lie on the place the frame holds.
    Buffer head;
    if (!read(0, 96, head) || !plausibleSuperblock(head))
        return;
    sb = superblockOf(head);
    if (sb.compression != Gzip)
        return;
    Buffer inodes;
    chain(sb.inodeTable, sb.directoryTable, &inodes);
    const std::uint64_t afterDirectories = sb.fragmentTable != NoTable ? sb.fragmentTable
                                           : sb.exportTable != NoTable ? sb.exportTable
                                                                       : sb.idTable;
    if (!complete() && afterDirectories > sb.directoryTable && afterDirectories <= sb.bytesUsed)
        chain(sb.directoryTable, afterDirectories, nullptr);
    if (!complete())
        data(inodes);
    if (std::count(order.begin(), order.end(), n) + 1 < static_cast<std::ptrdiff_t>(n))
        found.push_back(order);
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

void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found)
{
    // Its volume read from the stripe set's start only.
    if (frame.blockSize < 512 || frame.members.size() < 2 || frame.base != 0)
        return;
    OrderSearch(frame).run(found);
}

} // namespace

extern const Format SquashfsFormat{"squashfs", false, anchors, check, orders};

} // namespace quill::detect
