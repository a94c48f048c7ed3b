#include "detect/Format.h"

#include <algorithm>
#include <limits>

namespace quill::detect {
namespace {

constexpr std::uint32_t Magic = 0xF2F52010;
constexpr std::int64_t BlockBytes = 4096;
constexpr std::size_t SuperblockAt = 1024;
// Node blocks end in a footer naming their node id and inode.
constexpr std::size_t FooterNid = BlockBytes - 24;
// Entries of a node address table block: version, inode, block address.
constexpr std::size_t NatEntryBytes = 9;
constexpr std::size_t NatEntriesPerBlock = BlockBytes / NatEntryBytes;
// Checked per candidate: node blocks spread over the first table blocks.
constexpr std::size_t NatBlocksRead = 64;
constexpr std::size_t NodesRead = 512;
// Inodes a table block must list under their own node ids (and most of
// its entries must point into the main area) for the order search to take
// it as the block it looks for.
constexpr int MinTableInodes = 8;

struct NatEntry {
    std::uint32_t nid, ino, address;
};

// The block of the node address table holding its `k`th block of entries:
// the table's segments come in pairs, a copy of each block in either, and
// `bitmapByte` (the checkpoint's bitmap byte for `k`) says which is current.
std::uint64_t natBlock(std::uint64_t natStart, std::size_t k, std::uint8_t bitmapByte,
                       std::uint32_t blocksPerSegment)
{
    const bool second = (bitmapByte & (0x80 >> (k % 8))) != 0;
    return natStart + (k / blocksPerSegment) * 2 * blocksPerSegment + k % blocksPerSegment +
           (second ? blocksPerSegment : 0);
}

// The checkpoint's own checksum: CRC-32 seeded with the magic, neither
// inverted in nor out.
std::uint32_t checkpointCrc(Bytes data)
{
    return ~crc32(data, ~Magic);
}

bool plausibleSuperblock(Bytes s)
{
    const std::uint32_t logSector = le32(s, 0x08);
    return le32(s, 0x00) == Magic && logSector >= 9 && logSector <= 12 && le32(s, 0x10) == 12 &&
           logSector + le32(s, 0x0C) == 12 && le32(s, 0x14) == 9 && le64(s, 0x24) > 0;
}

struct F2fsCheck : Check {
    explicit F2fsCheck(const Check& check) : Check(check) {}
    bool run(std::int64_t base);

    // A checkpoint pack at block `first`: its header and its last block
    // carry the same version under a checksum each. The version, or -1.
    std::int64_t checkPack(std::uint64_t first, Buffer& header);
    void checkNodes(Bytes checkpoint);
    std::int64_t blockPosition(std::uint64_t block) const
    {
        return block >= blockCount ? -1 : positionOf(base, block, BlockBytes, v.size());
    }

    std::int64_t base = 0;
    Buffer sb;
    std::uint64_t blockCount = 0;
    std::uint32_t blocksPerSegment = 0;
};

bool F2fsCheck::run(std::int64_t at)
{
    base = at;
    sb = v.read(base + SuperblockAt, BlockBytes - SuperblockAt);
    if (!plausibleSuperblock(sb))
        return false;
    out.evidence.push_back("F2FS superblock at " + v.placeText(base + SuperblockAt));
    blockCount = le64(sb, 0x24);
    blocksPerSegment = 1u << le32(sb, 0x14);
    // The copy in the second block: the same fields wherever the first are.
    const std::int64_t copyAt = blockPosition(1);
    if (copyAt >= 0) {
        const Buffer copy = v.read(copyAt + SuperblockAt, BlockBytes - SuperblockAt);
        if (std::equal(sb.begin(), sb.begin() + 0x80, copy.begin())) {
            good(copyAt + SuperblockAt, 0x80);
            out.evidence.push_back("F2FS superblock copy at " + v.placeText(copyAt + SuperblockAt));
        } else {
            bad();
        }
    }
    // Two checkpoint packs, a segment apart: the newer one is current.
    const std::uint64_t cpBlock = le32(sb, 0x4C);
    Buffer first, second;
    const std::int64_t a = checkPack(cpBlock, first);
    const std::int64_t b = checkPack(cpBlock + blocksPerSegment, second);
    if (a < 0 && b < 0)
        return true;
    const std::uint64_t current = b > a ? cpBlock + blocksPerSegment : cpBlock;
    out.evidence.push_back("F2FS checkpoint at " + v.placeText(blockPosition(current)) +
                           ", checksums match");
    checkNodes(b > a ? second : first);
    return true;
}

std::int64_t F2fsCheck::checkPack(std::uint64_t first, Buffer& header)
{
    const std::int64_t at = blockPosition(first);
    if (at < 0)
        return -1;
    header = v.read(at, BlockBytes);
    const std::uint32_t crcAt = le32(header, 164);
    if (crcAt < 192 || crcAt > BlockBytes - 4 ||
        checkpointCrc(Bytes(header).first(crcAt)) != le32(header, crcAt)) {
        bad();
        return -1;
    }
    good(at, BlockBytes);
    const std::uint32_t blocks = le32(header, 136);
    if (blocks < 2 || blocks > blocksPerSegment)
        return -1;
    const std::int64_t lastAt = blockPosition(first + blocks - 1);
    if (lastAt < 0)
        return -1;
    const Buffer last = v.read(lastAt, BlockBytes);
    if (le64(last, 0) != le64(header, 0) || le32(last, 164) != crcAt ||
        checkpointCrc(Bytes(last).first(crcAt)) != le32(last, crcAt)) {
        bad();
        return -1;
    }
    good(lastAt, BlockBytes);
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(le64(header, 0), std::numeric_limits<std::int64_t>::max()));
}

// The node address table gives each node id the block that holds it; that
// block's footer names the id back. Which of the table's two copies of a
// block is current the checkpoint's bitmap says (kept in the checkpoint
// block itself unless the bitmap is large or moved out). The table is read
// up to the block where it has listed as many nodes as the checkpoint
// counts, and the nodes checked are spread evenly over those it lists: the
// node log then reaches every member of a large block size, as the first
// table block's nodes, written one after another, would not.
void F2fsCheck::checkNodes(Bytes checkpoint)
{
    constexpr std::uint32_t LargeNatBitmap = 0x400;
    const std::uint32_t cpPayload = le32(sb, 0x680);
    if ((le32(checkpoint, 132) & LargeNatBitmap) != 0 || cpPayload != 0)
        return;
    const std::size_t sitBitmapBytes = le32(checkpoint, 156);
    const std::size_t natBitmapBytes = le32(checkpoint, 160);
    const std::size_t bitmapAt = 192 + sitBitmapBytes;
    if (bitmapAt + natBitmapBytes > le32(checkpoint, 164))
        return;
    const std::uint64_t natStart = le32(sb, 0x54);
    const std::uint64_t mainStart = le32(sb, 0x5C);
    const std::uint64_t nodeCount = le32(checkpoint, 144);
    // The table's entries that point into the main area, in node id order.
    std::vector<NatEntry> listed;
    for (std::size_t k = 0;
         k < NatBlocksRead && k / 8 < natBitmapBytes && listed.size() < nodeCount; ++k) {
        const std::int64_t natAt =
            blockPosition(natBlock(natStart, k, checkpoint[bitmapAt + k / 8], blocksPerSegment));
        if (natAt < 0)
            break;
        const Buffer table = v.read(natAt, BlockBytes);
        for (std::size_t e = 0; e < NatEntriesPerBlock; ++e) {
            const std::uint32_t address = le32(table, e * NatEntryBytes + 5);
            if (address >= mainStart && address < blockCount)
                listed.push_back(NatEntry{static_cast<std::uint32_t>(k * NatEntriesPerBlock + e),
                                          le32(table, e * NatEntryBytes + 1), address});
        }
    }
    const std::size_t take = std::min<std::size_t>(listed.size(), NodesRead);
    int goodNodes = 0, badNodes = 0;
    for (std::size_t i = 0; i < take; ++i) {
        const NatEntry& entry = listed[i * listed.size() / take];
        const std::int64_t at = blockPosition(entry.address);
        if (at < 0)
            continue;
        const Buffer node = v.read(at, BlockBytes);
        if (le32(node, FooterNid) == entry.nid && le32(node, FooterNid + 4) == entry.ino) {
            ++goodNodes;
            good(at, BlockBytes);
        } else {
            ++badNodes;
            bad();
        }
    }
    if (goodNodes > 0)
        out.evidence.push_back(std::to_string(goodNodes) +
                               " F2FS node blocks where the node table puts them, each naming "
                               "its node");
    if (badNodes > 0)
        out.problems.push_back(std::to_string(badNodes) +
                               " F2FS node blocks do not name the node the table gives them");
}

// The order search that the checkpoint, the node address table and the
// node blocks lead: each F2FS block lies whole in one block of the stripe
// set when the block size is a multiple of 4 KiB, and where one lies on a
// place of the order no member holds yet, each member not yet placed is
// tried there. A member is put there only when it alone holds the block
// that belongs there: a checkpoint block under its checksum, a table
// block whose inodes bear their own node ids, a node block whose footer
// names the node id and inode the table gives it.
class OrderSearch : PartialOrder {
public:
    explicit OrderSearch(const StripeFrame& frame) : PartialOrder(frame), f(frame), places(frame) {}

    void run(std::vector<std::vector<std::size_t>>& found);

private:
    // The place of the order and the member position of F2FS block
    // `block`; false when it lies past the members' end.
    bool place(std::uint64_t block, std::size_t& slot, std::int64_t& position) const;
    bool readMember(std::size_t member, std::int64_t position, Buffer& into);
    // The bytes of F2FS block `block` under which `fits` holds, added to
    // `into`: from the member that holds its place, or, when none does,
    // from each member not yet placed; the member is put there when it is
    // the only one. False when no member fits.
    template <typename Fits>
    bool fitting(std::uint64_t block, const Fits& fits, std::vector<Buffer>& into);
    // The same, true only when one member fits, its bytes in `into`.
    template <typename Fits> bool find(std::uint64_t block, Buffer& into, const Fits& fits);

    const StripeFrame& f;
    const StripePlaces places;
};

bool OrderSearch::place(std::uint64_t block, std::size_t& slot, std::int64_t& position) const
{
    if (block > (std::uint64_t{1} << 40))
        return false;
    return places.place(static_cast<std::uint64_t>(f.base) + block * BlockBytes, slot, position);
}

bool OrderSearch::readMember(std::size_t member, std::int64_t position, Buffer& into)
{
    if (BlockBytes > f.readBudget)
        return false;
    f.readBudget -= BlockBytes;
    into.resize(BlockBytes);
    f.members[member]->read(position, into);
    return true;
}

template <typename Fits>
bool OrderSearch::fitting(std::uint64_t block, const Fits& fits, std::vector<Buffer>& into)
{
    std::size_t slot = 0;
    std::int64_t position = 0;
    if (!place(block, slot, position))
        return false;
    Buffer bytes;
    if (order[slot] != n) {
        if (!readMember(order[slot], position, bytes) || !fits(Bytes(bytes)))
            return false;
        into.push_back(std::move(bytes));
        return true;
    }
    std::size_t match = n, matches = 0;
    for (std::size_t member = 0; member < n; ++member) {
        if (used[member] || !readMember(member, position, bytes) || !fits(Bytes(bytes)))
            continue;
        match = member;
        ++matches;
        into.push_back(bytes);
    }
    if (matches != 1)
        return matches > 1;
    order[slot] = match;
    used[match] = true;
    return true;
}

template <typename Fits> bool OrderSearch::find(std::uint64_t block, Buffer& into, const Fits& fits)
{
    std::vector<Buffer> found;
    if (!fitting(block, fits, found) || found.size() != 1)
        return false;
    into = std::move(found.front());
    return true;
}

void OrderSearch::run(std::vector<std::vector<std::size_t>>& found)
{
    // The superblock, on the place the frame holds or, in a partition, on
    // the one member that holds it there.
    Buffer head;
    if (!find(0, head,
              [](Bytes block) { return plausibleSuperblock(block.subspan(SuperblockAt)); }))
        return;
    const Bytes sb = Bytes(head).subspan(SuperblockAt);
    std::size_t slot = 0;
    std::int64_t position = 0;
    const std::uint64_t blockCount = le64(sb, 0x24);
    const std::uint32_t blocksPerSegment = 1u << le32(sb, 0x14);
    const std::uint64_t cpBlock = le32(sb, 0x4C);
    const std::uint64_t natStart = le32(sb, 0x54);
    const std::uint64_t mainStart = le32(sb, 0x5C);
    auto checkpointFits = [](Bytes block) {
        const std::uint32_t crcAt = le32(block, 164);
        return crcAt >= 192 && crcAt <= BlockBytes - 4 &&
               checkpointCrc(block.first(crcAt)) == le32(block, crcAt);
    };
    // The current pack is the newer of the two. With large blocks both
    // packs' headers may lie at the same position of two members not yet
    // placed, each under its checksum: the newer one is still the current
    // one, though neither member can be placed by it.
    std::vector<Buffer> packs;
    fitting(cpBlock, checkpointFits, packs);
    fitting(cpBlock + blocksPerSegment, checkpointFits, packs);
    if (packs.empty())
        return;
    const Buffer& checkpoint =
        *std::max_element(packs.begin(), packs.end(),
                          [](const Buffer& x, const Buffer& y) { return le64(x, 0) < le64(y, 0); });
    constexpr std::uint32_t LargeNatBitmap = 0x400;
    const std::size_t sitBitmapBytes = le32(checkpoint, 156);
    const std::size_t natBitmapBytes = le32(checkpoint, 160);
    const std::size_t bitmapAt = 192 + sitBitmapBytes;
    if ((le32(checkpoint, 132) & LargeNatBitmap) == 0 && le32(sb, 0x680) == 0 &&
        bitmapAt + natBitmapBytes <= le32(checkpoint, 164)) {
        const std::uint64_t nodeCount = le32(checkpoint, 144);
        std::vector<NatEntry> listed;
        for (std::size_t k = 0;
             k < NatBlocksRead && k / 8 < natBitmapBytes && listed.size() < nodeCount; ++k) {
            const std::uint32_t firstNid = static_cast<std::uint32_t>(k * NatEntriesPerBlock);
            // A table block: every entry in use points into the main area,
            // and some inodes, whose node id is their inode number, show
            // that it is the table's block `k`.
            auto tableFits = [&](Bytes table) {
                int inodes = 0, inMain = 0, listedHere = 0;
                for (std::size_t e = 0; e < NatEntriesPerBlock; ++e) {
                    const std::uint32_t address = le32(table, e * NatEntryBytes + 5);
                    if (address == 0)
                        continue;
                    ++listedHere;
                    if (address < mainStart || address >= blockCount)
                        continue;
                    ++inMain;
                    inodes += le32(table, e * NatEntryBytes + 1) == firstNid + e ? 1 : 0;
                }
                return inodes >= MinTableInodes && 2 * inMain >= listedHere;
            };
            Buffer table;
            if (!find(natBlock(natStart, k, checkpoint[bitmapAt + k / 8], blocksPerSegment), table,
                      tableFits))
                break;
            for (std::size_t e = 0; e < NatEntriesPerBlock; ++e) {
                const std::uint32_t address = le32(table, e * NatEntryBytes + 5);
                if (address >= mainStart && address < blockCount)
                    listed.push_back(NatEntry{static_cast<std::uint32_t>(firstNid + e),
                                              le32(table, e * NatEntryBytes + 1), address});
            }
        }
        // Only the nodes on places not held yet are read.
        for (const NatEntry& entry : listed) {
            if (complete() || f.readBudget <= 0)
                break;
            if (!place(entry.address, slot, position) || order[slot] != n)
                continue;
            Buffer node;
            find(entry.address, node, [&](Bytes block) {
                return le32(block, FooterNid) == entry.nid &&
                       le32(block, FooterNid + 4) == entry.ino;
            });
        }
    }
    if (std::count(order.begin(), order.end(), n) + 1 < static_cast<std::ptrdiff_t>(n))
        found.push_back(order);
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (plausibleSuperblock(s))
        found.push_back({"F2FS superblock", SuperblockAt, 4});
}

bool check(Check& c, std::int64_t base)
{
    return F2fsCheck(c).run(base);
}

void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found)
{
    if (frame.blockSize < BlockBytes || frame.blockSize % BlockBytes != 0 ||
        frame.base % BlockBytes != 0 || frame.members.size() < 2)
        return;
    OrderSearch(frame).run(found);
}

} // namespace

extern const Format F2fsFormat{"F2FS", false, anchors, check, orders};

} // namespace quill::detect
