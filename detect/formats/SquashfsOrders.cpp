#include "detect/formats/Squashfs.h"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace quill::detect::squashfs {
namespace {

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
    // Whether more than one place of `all[from..]` is not held.
    bool placesOpenAfter(const std::vector<Piece>& all, std::size_t from) const;
    bool feedMember(Inflation& stream, std::size_t member, const Piece& piece, std::size_t limit);
    // The metadata block whose header is at `at`, ending by `to`: its
    // header read and its block inflated, placing members as needed. The
    // block's length goes to `length`, its contents to `into`.
    bool metadataBlock(std::uint64_t at, std::uint64_t to, bool tried, std::uint64_t& length,
                       Buffer* into);
    // `tried`: the header lies on a member only tried at its place.
    bool headerAt(std::uint64_t at, std::uint64_t to, bool tried, std::uint64_t& length,
                  Buffer* into);
    // Whether an inode table's first block opens with an inode's header.
    bool opensInodes(Bytes block) const;
    void chain(std::uint64_t from, std::uint64_t to, Buffer* into);
    void data(Bytes inodes);

    const StripeFrame& f;
    const StripePlaces places;
    Superblock sb{};
    // A read refused for the budget: a block not read is no evidence.
    bool outOfBudget = false;
    // A block left because several members continue it on a place with
    // more places not held after it: deflate's stored blocks take any
    // bytes, and trying every member at every such place behind one
    // another spends the whole budget on one block. It is no evidence
    // either way.
    bool undecided = false;
    // The members placed so far read, where a table's chain of metadata
    // blocks or a file's data must go on, something that is no block, or
    // no member continues a block there: at another block size than the
    // stripe set's, the halves of a place that happen to hold the right
    // bytes place members consistently, until a place reads the wrong
    // ones. Such an order is not proposed.
    bool contradicted = false;
};

bool OrderSearch::readMember(std::size_t member, std::int64_t position, std::int64_t length,
                             Buffer& into)
{
    // Each read costs a sector at least: a search of many short reads ends
    // as soon as one of few long ones.
    const std::int64_t cost = std::max<std::int64_t>(length, 512);
    if (cost > f.readBudget) {
        outOfBudget = true;
        return false;
    }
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
    std::size_t continuing = 0;
    for (std::size_t member = 0; member < n && continuing < 2; ++member) {
        if (used[member])
            continue;
        Inflation trying(stream);
        if (feedMember(trying, member, all[i], limit))
            ++continuing;
    }
    if (continuing > 1 && placesOpenAfter(all, i)) {
        undecided = true;
        return false;
    }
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
        if (f.readBudget <= 0 || undecided)
            return false;
    }
    return false;
}

bool OrderSearch::placesOpenAfter(const std::vector<Piece>& all, std::size_t from) const
{
    for (std::size_t k = from + 1; k < all.size(); ++k)
        if (order[all[k].slot] == n && all[k].slot != all[from].slot)
            return true;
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
    if (size == 0 || size > MetadataBytes || at + 2 + size > to) {
        contradicted = contradicted || !tried;
        return false;
    }
    length = 2 + size;
    if ((h & Uncompressed) == 0) {
        if (inflates(at + 2, size, MetadataBytes, into))
            return true;
        // Under a header the members placed hold, neither they nor any
        // member not placed yet continue the block.
        contradicted = contradicted || (!tried && !outOfBudget && !undecided);
        undecided = false;
        return false;
    }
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
    // The header itself lies on a place not held: each member there. The
    // length comes from the member tried, so another member may by chance
    // hold a header at that offset and, behind it, a whole block of some
    // other table. A member is put there only when it alone makes a block,
    // or alone one that opens the inode table with an inode.
    const std::size_t slot = open->slot;
    const std::vector<std::size_t> heldOrder = order;
    const std::vector<bool> heldUsed = used;
    std::size_t fits = n, opening = n;
    int made = 0, opened = 0;
    for (std::size_t member = 0; member < n; ++member) {
        if (used[member])
            continue;
        order[slot] = member;
        used[member] = true;
        Buffer block;
        std::uint64_t blockLength = 0;
        if (metadataBlock(at, to, true, blockLength, into != nullptr ? &block : nullptr)) {
            ++made;
            fits = member;
            if (into != nullptr && into->empty() && opensInodes(block)) {
                ++opened;
                opening = member;
            }
        }
        order = heldOrder;
        used = heldUsed;
        if (f.readBudget <= 0)
            return false;
    }
    // No member at all goes on with a chain that must: not this layout.
    contradicted = contradicted || (made == 0 && !tried && !outOfBudget);
    const std::size_t member = made == 1 ? fits : opened == 1 ? opening : n;
    if (member == n)
        return false;
    order[slot] = member;
    used[member] = true;
    if (metadataBlock(at, to, true, length, into))
        return true;
    order = heldOrder;
    used = heldUsed;
    return false;
}

bool OrderSearch::opensInodes(Bytes block) const
{
    // An inode's header: its type, then its number at 12, from 1 on.
    if (block.size() < 16)
        return false;
    const std::uint16_t type = le16(block, 0);
    const std::uint32_t number = le32(block, 12);
    return type >= 1 && type <= 14 && number >= 1 && number <= sb.inodes;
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
            !inflates(block.offset, block.size, sb.blockSize, nullptr)) {
            if (undecided && !outOfBudget) {
                undecided = false;
                continue;
            }
            // No member continues it: not this layout.
            contradicted = contradicted || !outOfBudget;
            return;
        }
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
    const std::uint64_t tablesAfter = afterDirectories(sb);
    if (!complete() && tablesAfter > sb.directoryTable && tablesAfter <= sb.bytesUsed)
        chain(sb.directoryTable, tablesAfter, nullptr);
    if (!complete() && !contradicted)
        data(inodes);
    if (!contradicted)
        proposeTo(found);
}

} // namespace

void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found)
{
    // Its volume read from the stripe set's start only.
    if (frame.blockSize < 512 || frame.members.size() < 2 || frame.base != 0)
        return;
    OrderSearch(frame).run(found);
}

} // namespace quill::detect::squashfs
