#include "detect/formats/F2fs.h"

#include <algorithm>

namespace quill::detect::f2fs {
namespace {

// Inodes a piece of a table block must list under their own node ids (and
// most of its entries in use must point into the main area) for the search
// to take it as the piece it looks for.
constexpr int MinTableInodes = 8;
// Addresses a piece of a node's block address array must hold, each one
// more than the last from the node's first, for the search to take it.
constexpr std::size_t MinRunAddresses = 8;
// A direct node's block addresses fill its block but its footer.
constexpr std::size_t DirectAddresses = 1018;

// The order search that the checkpoint, the node address table and the
// node blocks lead. A structure is checked where it lies in one block of
// the stripe set: an F2FS block whole when the block size is a multiple of
// 4 KiB, else each of the pieces the block is cut into. Where one lies on
// a place of the order no member holds yet, each member not yet placed is
// tried there, and is put there only when it alone holds what belongs
// there: a checkpoint block under its checksum, a piece of a table block
// whose inodes bear their own node ids, a node footer naming the node id
// and inode the table gives it. Table pieces name their nodes themselves,
// so they place members whichever copy of the table is current, and reach
// every place of the order at small block sizes, where the nodes' footers,
// all at one offset of their blocks, reach only a few.
class OrderSearch : PartialOrder {
public:
    explicit OrderSearch(const StripeFrame& frame) : PartialOrder(frame), f(frame), places(frame) {}

    void run(std::vector<std::vector<std::size_t>>& found);

private:
    // The place of the order and the member position of the `length` bytes
    // at byte `at` of the F2FS volume; false when they do not lie in one
    // block of the stripe set or lie past the members' end.
    bool place(std::uint64_t at, std::uint64_t length, std::size_t& slot,
               std::int64_t& position) const;
    bool readMember(std::size_t member, std::int64_t position, std::size_t length, Buffer& into)
    {
        return f.read(member, position, length, into);
    }
    // Those bytes under which `fits` holds, added to `into`: from the member
    // that holds their place, or, when none does, from each member not yet
    // placed; the member is put there when it is the only one. False when
    // no member fits.
    template <typename Fits>
    bool fitting(std::uint64_t at, std::size_t length, const Fits& fits, std::vector<Buffer>& into);
    // The same, true only when one member fits, its bytes in `into`.
    template <typename Fits>
    bool find(std::uint64_t at, std::size_t length, Buffer& into, const Fits& fits);
    // Table block `k` at F2FS block `block`, piece by piece: the entries of
    // the pieces that fit, in use and pointing into the main area, added
    // to `listed`. False when no piece fits.
    bool readTable(std::size_t k, std::uint64_t block, std::vector<NatEntry>& listed);
    // The pieces of node `entry`'s block address array that lie on places
    // not held yet, from the member whose piece continues the run of
    // addresses that the array's first piece, on a place held, opens.
    void followAddresses(const NatEntry& entry);

    const StripeFrame& f;
    const StripePlaces places;
    std::uint64_t mainStart = 0, blockCount = 0;
};

bool OrderSearch::place(std::uint64_t at, std::uint64_t length, std::size_t& slot,
                        std::int64_t& position) const
{
    if (at > (std::uint64_t{1} << 52) || length == 0 || length > places.blockBytes())
        return false;
    const std::uint64_t from = static_cast<std::uint64_t>(f.base) + at;
    if (from % places.blockBytes() + length > places.blockBytes())
        return false;
    return places.within(from, length) && places.place(from, slot, position);
}

template <typename Fits>
bool OrderSearch::fitting(std::uint64_t at, std::size_t length, const Fits& fits,
                          std::vector<Buffer>& into)
{
    std::size_t slot = 0;
    std::int64_t position = 0;
    if (!place(at, length, slot, position))
        return false;
    Buffer bytes;
    if (order[slot] != n) {
        if (!readMember(order[slot], position, length, bytes) || !fits(Bytes(bytes)))
            return false;
        into.push_back(std::move(bytes));
        return true;
    }
    std::size_t match = n, matches = 0;
    for (std::size_t member = 0; member < n; ++member) {
        if (used[member] || !readMember(member, position, length, bytes) || !fits(Bytes(bytes)))
            continue;
        match = member;
        ++matches;
        into.push_back(bytes);
    }
    if (matches != 1)
        return matches > 1;
    put(slot, match);
    return true;
}

template <typename Fits>
bool OrderSearch::find(std::uint64_t at, std::size_t length, Buffer& into, const Fits& fits)
{
    std::vector<Buffer> found;
    if (!fitting(at, length, fits, found) || found.size() != 1)
        return false;
    into = std::move(found.front());
    return true;
}

bool OrderSearch::readTable(std::size_t k, std::uint64_t block, std::vector<NatEntry>& listed)
{
    const std::uint64_t start = block * BlockBytes;
    const std::uint32_t firstNid = static_cast<std::uint32_t>(k * NatEntriesPerBlock);
    bool any = false;
    for (std::uint64_t from = 0; from < BlockBytes;) {
        const std::uint64_t into =
            (static_cast<std::uint64_t>(f.base) + start + from) % places.blockBytes();
        const std::uint64_t length =
            std::min<std::uint64_t>(BlockBytes - from, places.blockBytes() - into);
        // The entries that lie whole in the piece.
        const std::size_t first =
            static_cast<std::size_t>((from + NatEntryBytes - 1) / NatEntryBytes);
        const std::size_t end =
            std::min(static_cast<std::size_t>((from + length) / NatEntryBytes), NatEntriesPerBlock);
        auto entry = [&](Bytes piece, std::size_t e) {
            const std::size_t at = e * NatEntryBytes - static_cast<std::size_t>(from);
            return NatEntry{static_cast<std::uint32_t>(firstNid + e), le32(piece, at + 1),
                            le32(piece, at + 5)};
        };
        auto fits = [&](Bytes piece) {
            int inodes = 0, inMain = 0, inUse = 0;
            for (std::size_t e = first; e < end; ++e) {
                const NatEntry listedHere = entry(piece, e);
                if (listedHere.address == 0)
                    continue;
                ++inUse;
                if (listedHere.address < mainStart || listedHere.address >= blockCount)
                    continue;
                ++inMain;
                inodes += listedHere.ino == listedHere.nid ? 1 : 0;
            }
            return inodes >= MinTableInodes && 2 * inMain >= inUse;
        };
        Buffer piece;
        if (first < end && find(start + from, static_cast<std::size_t>(length), piece, fits)) {
            any = true;
            for (std::size_t e = first; e < end; ++e) {
                const NatEntry listedHere = entry(piece, e);
                if (listedHere.address >= mainStart && listedHere.address < blockCount)
                    listed.push_back(listedHere);
            }
        }
        from += length;
    }
    return any;
}

void OrderSearch::run(std::vector<std::vector<std::size_t>>& found)
{
    // The superblock, on the place the frame holds or, in a partition, on
    // the one member that holds it there: whole when its block lies in one
    // block of the stripe set, else its head.
    auto superblockFits = [](Bytes s) { return plausibleSuperblock(s); };
    Buffer sb;
    if (!find(SuperblockAt, BlockBytes - SuperblockAt, sb, superblockFits) &&
        !find(SuperblockAt, SuperblockHead, sb, superblockFits))
        return;
    blockCount = le64(sb, 0x24);
    mainStart = le32(sb, 0x5C);
    const std::uint32_t blocksPerSegment = 1u << le32(sb, 0x14);
    const std::uint64_t cpBlock = le32(sb, 0x4C);
    const std::uint64_t natStart = le32(sb, 0x54);
    // The current pack is the newer of the two, the first when both carry
    // one version. With large blocks both packs' headers may lie at the
    // same position of two members not yet placed, each under its
    // checksum: neither member can be placed by them, nor told to be the
    // first pack's, and the packs of the newest version all count.
    std::vector<Buffer> packs;
    fitting(cpBlock * BlockBytes, BlockBytes, checkpointFits, packs);
    const std::size_t firsts = packs.size();
    fitting((cpBlock + blocksPerSegment) * BlockBytes, BlockBytes, checkpointFits, packs);
    // A checkpoint that lies whole in a block of the stripe set and is not
    // found there: the volume is not laid out so.
    std::size_t slot = 0;
    std::int64_t position = 0;
    if (packs.empty() && place(cpBlock * BlockBytes, BlockBytes, slot, position))
        return;
    std::uint64_t newest = 0;
    for (const Buffer& pack : packs)
        newest = std::max(newest, le64(pack, 0));
    const bool firstKnown = firsts == 1 && le64(packs[0], 0) == newest;
    std::vector<const Buffer*> current;
    for (std::size_t i = 0; i < packs.size(); ++i)
        if (le64(packs[i], 0) == newest && (!firstKnown || i == 0))
            current.push_back(&packs[i]);
    // Which copies of each table block to read: those the current packs'
    // bitmaps give, both when none gives one; as many blocks as it takes to
    // list the nodes they count.
    std::uint64_t nodeCount = 0;
    bool bitmaps = !current.empty() && sb.size() >= 0x684 && le32(sb, 0x680) == 0;
    for (const Buffer* pack : current) {
        const Buffer& cp = *pack;
        nodeCount = std::max<std::uint64_t>(nodeCount, le32(cp, 144));
        bitmaps = bitmaps && (le32(cp, 132) & LargeNatBitmap) == 0 &&
                  192 + std::uint64_t{le32(cp, 156)} + le32(cp, 160) <= le32(cp, 164) &&
                  le32(cp, 160) >= NatBlocksRead / 8;
    }
    if (current.empty())
        nodeCount = std::uint64_t{1} << 32;
    std::vector<NatEntry> listed;
    for (std::size_t k = 0; k < NatBlocksRead && listed.size() < nodeCount; ++k) {
        bool copies[2] = {!bitmaps, !bitmaps};
        for (const Buffer* pack : current)
            if (bitmaps)
                copies[natBitSet((*pack)[192 + le32(*pack, 156) + k / 8], k) ? 1 : 0] = true;
        bool any = false;
        for (const bool second : {false, true})
            if (copies[second ? 1 : 0])
                any = readTable(k, natBlock(natStart, k, second, blocksPerSegment), listed) || any;
        if (!any || complete())
            break;
    }
    // Only the nodes on places not held yet are read.
    for (const NatEntry& entry : listed) {
        if (complete() || f.readBudget <= 0)
            break;
        const std::uint64_t footer = std::uint64_t{entry.address} * BlockBytes + FooterNid;
        if (!place(footer, 8, slot, position) || order[slot] != n)
            continue;
        Buffer node;
        find(footer, 8, node, [&](Bytes block) {
            return le32(block, 0) == entry.nid && le32(block, 4) == entry.ino;
        });
    }
    // Below 4 KiB a node block spans several places; its footer reaches
    // one, its block addresses the others.
    if (places.blockBytes() < BlockBytes)
        for (const NatEntry& entry : listed) {
            if (complete() || f.readBudget <= 0)
                break;
            followAddresses(entry);
        }
    proposeTo(found);
}

// Files are given their blocks one after another (mkfs's loader and the
// kernel's logs write them so), so that the addresses an inode or a direct
// node lists run up by one: a piece of the array on another place holds
// exactly the addresses that continue the run, which no other piece of any
// node holds (every block has one owner). A file written in parts breaks
// the run: then no member fits and nothing is placed.
void OrderSearch::followAddresses(const NatEntry& entry)
{
    const std::uint64_t start = std::uint64_t{entry.address} * BlockBytes;
    const std::vector<StripePlaces::Piece> pieces =
        places.pieces(static_cast<std::uint64_t>(f.base) + start, BlockBytes);
    if (pieces.size() < 2 || order[pieces[0].slot] == n ||
        std::none_of(pieces.begin() + 1, pieces.end(),
                     [&](const StripePlaces::Piece& p) { return order[p.slot] == n; }))
        return;
    const bool inode = entry.ino == entry.nid;
    const std::size_t headBytes = inode ? InodeAddressesAt + 4 : 4;
    Buffer head;
    if (static_cast<std::size_t>(pieces[0].length) < headBytes ||
        !readMember(order[pieces[0].slot], pieces[0].position,
                    static_cast<std::size_t>(pieces[0].length), head))
        return;
    std::size_t arrayAt = 0, count = DirectAddresses;
    if (inode) {
        arrayAt = fileAddressesAt(head);
        if (arrayAt == 0)
            return;
        count = std::min<std::uint64_t>(InodeAddresses - (arrayAt - InodeAddressesAt) / 4,
                                        (le64(head, 16) + BlockBytes - 1) / BlockBytes);
    }
    if (arrayAt + 4 > head.size())
        return;
    const std::uint32_t first = le32(head, arrayAt);
    if (first < mainStart || first >= blockCount || count > blockCount - first)
        return;
    std::uint64_t from = static_cast<std::uint64_t>(pieces[0].length);
    for (std::size_t k = 1; k < pieces.size() && f.readBudget > 0; ++k) {
        const StripePlaces::Piece& piece = pieces[k];
        const std::uint64_t to = from + static_cast<std::uint64_t>(piece.length);
        // The addresses that lie whole in the piece, and those of them the
        // file has (an inode's beyond its size are empty).
        const std::size_t low = from <= arrayAt ? 0 : (from - arrayAt + 3) / 4;
        const std::size_t high =
            to <= arrayAt ? 0
                          : std::min<std::size_t>((to - arrayAt) / 4,
                                                  inode ? InodeAddresses : DirectAddresses);
        const std::size_t held = high > low && count > low ? std::min(high, count) - low : 0;
        if (order[piece.slot] == n && held >= MinRunAddresses) {
            auto fits = [&](Bytes bytes) {
                for (std::size_t e = low; e < high; ++e)
                    if (le32(bytes, arrayAt + 4 * e - from) != (e < count ? first + e : 0))
                        return false;
                return true;
            };
            Buffer bytes;
            find(start + from, static_cast<std::size_t>(piece.length), bytes, fits);
        }
        from = to;
    }
}

} // namespace

void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found)
{
    if (frame.members.size() < 2 || frame.blockSize % 512 != 0 || frame.base % 512 != 0)
        return;
    OrderSearch(frame).run(found);
}

} // namespace quill::detect::f2fs
