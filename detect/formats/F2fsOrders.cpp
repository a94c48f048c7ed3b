#include "detect/formats/F2fs.h"

#include <algorithm>

namespace quill::detect::f2fs {
namespace {

// Inodes a piece of a table block must list under their own node ids (and
// most of its entries in use must point into the main area) for the search
// to take it as the piece it looks for.
constexpr int MinTableInodes = 8;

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
    bool readMember(std::size_t member, std::int64_t position, std::size_t length, Buffer& into);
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
    // Node blocks cut into pieces by blocks of the stripe set smaller than
    // theirs: where a file's block addresses fill a piece, one more than
    // the last of the piece before each, the member that holds the next
    // piece is the one whose addresses go on so. The footers, all at one
    // offset of their blocks, reach only the places they lie on, and the
    // table of a volume of few files fills only its first pieces.
    void followAddresses(const std::vector<NatEntry>& listed);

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

bool OrderSearch::readMember(std::size_t member, std::int64_t position, std::size_t length,
                             Buffer& into)
{
    if (static_cast<std::int64_t>(length) > f.readBudget)
        return false;
    f.readBudget -= static_cast<std::int64_t>(length);
    into.resize(length);
    f.members[member]->read(position, into);
    return true;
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

void OrderSearch::followAddresses(const std::vector<NatEntry>& listed)
{
    const std::uint64_t piece = places.blockBytes();
    for (const NatEntry& entry : listed) {
        if (complete() || f.readBudget <= 0)
            return;
        const std::uint64_t start = std::uint64_t{entry.address} * BlockBytes;
        Buffer previous;
        for (std::uint64_t from = 0; from + piece <= BlockBytes && !complete(); from += piece) {
            const std::uint32_t last = previous.empty() ? 0 : le32(previous, previous.size() - 4);
            auto runsOn = [&](Bytes b) {
                for (std::size_t k = 0; k + 4 <= b.size(); k += 4)
                    if (le32(b, k) != last + 1 + k / 4)
                        return false;
                return true;
            };
            Buffer next;
            if (!previous.empty() && last >= mainStart &&
                std::uint64_t{last} + piece / 4 < blockCount &&
                find(start + from, static_cast<std::size_t>(piece), next, runsOn)) {
                previous = std::move(next);
                continue;
            }
            // The piece where a member is placed already, to go on from.
            previous.clear();
            std::size_t slot = 0;
            std::int64_t position = 0;
            if (place(start + from, piece, slot, position) && order[slot] != n &&
                !readMember(order[slot], position, static_cast<std::size_t>(piece), previous))
                return;
        }
    }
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
    if (places.blockBytes() < BlockBytes)
        followAddresses(listed);
    proposeTo(found);
}

} // namespace

void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found)
{
    if (frame.members.size() < 2 || frame.blockSize % 512 != 0 || frame.base % 512 != 0)
        return;
    OrderSearch(frame).run(found);
}

} // namespace quill::detect::f2fs
