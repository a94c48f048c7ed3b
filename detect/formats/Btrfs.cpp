#include "detect/Format.h"

#include <algorithm>
#include <deque>
#include <map>

namespace quill::detect {
namespace {

bool checksumOk(Bytes block)
{
    return ~crc32cRaw(~0u, block.subspan(0x20)) == le32(block, 0);
}

struct BtrfsCheck : Check {
    explicit BtrfsCheck(const Check& check) : Check(check) {}
    bool run(std::int64_t base);

    void checkMirror();
    void readChunkArray();
    void addChunk(std::uint64_t logical, Bytes item);
    // The volume position of a logical address, or -1 when no chunk maps it
    // or it maps past the volume's end.
    std::int64_t physical(std::uint64_t logical) const;
    void walkTrees();
    // Queues what a tree block points to, and maps the chunks it describes.
    void follow(Bytes node, std::deque<std::uint64_t>& queue);

    std::int64_t base = 0;
    Buffer sb;
    bool crcType = false;
    std::int64_t nodeSize = 0;
    // Logical to physical, from the chunks the superblock and the chunk tree
    // describe (first stripe: single and DUP profiles): logical -> length,
    // physical.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> chunks;
};

bool BtrfsCheck::run(std::int64_t at)
{
    base = at;
    sb = v.read(base + 65536, 4096);
    if (!hasText(sb, 64, "_BHRfS_M"))
        return false;
    out.evidence.push_back("btrfs superblock at " + v.placeText(base + 65536));
    crcType = le16(sb, 0xC4) == 0;
    if (crcType) {
        if (checksumOk(sb))
            good(base + 65536, 4096);
        else
            bad();
    }
    checkMirror();
    nodeSize = le32(sb, 0x94);
    if (!crcType || nodeSize < 4096 || nodeSize > 65536)
        return true;
    readChunkArray();
    walkTrees();
    return true;
}

void BtrfsCheck::checkMirror()
{
    const Bytes fsid = Bytes(sb).subspan(0x20, 16);
    const std::int64_t mirror = base + (std::int64_t{64} << 20);
    if (mirror + 4096 > v.size())
        return;
    const Buffer copy = v.read(mirror, 4096);
    if (hasText(copy, 64, "_BHRfS_M") && le64(copy, 48) == (64u << 20) &&
        std::equal(fsid.begin(), fsid.end(), copy.begin() + 0x20) &&
        (!crcType || checksumOk(copy))) {
        good(mirror, 4096);
        out.evidence.push_back("btrfs superblock copy at " + v.placeText(mirror));
    } else {
        bad();
    }
}

void BtrfsCheck::addChunk(std::uint64_t logical, Bytes item)
{
    if (item.size() < 48 + 32 || chunks.size() >= 4096)
        return;
    chunks[logical] = {le64(item, 0), le64(item, 48 + 8)};
}

// The chunks the superblock itself carries: those of the chunk tree.
void BtrfsCheck::readChunkArray()
{
    const std::size_t arraySize = std::min<std::size_t>(le32(sb, 0xA0), 2048);
    for (std::size_t at = 0x32B; at + 17 + 48 <= 0x32B + arraySize;) {
        const std::size_t stripes = le16(sb, at + 17 + 44);
        const std::size_t length = 48 + 32 * stripes;
        if (at + 17 + length > sb.size())
            break;
        addChunk(le64(sb, at + 9), Bytes(sb).subspan(at + 17, length));
        at += 17 + length;
    }
}

std::int64_t BtrfsCheck::physical(std::uint64_t logical) const
{
    auto it = chunks.upper_bound(logical);
    if (it == chunks.begin())
        return -1;
    --it;
    const std::uint64_t within = logical - it->first;
    if (within >= it->second.first)
        return -1;
    const std::int64_t start = positionOf(base, it->second.second, 1, v.size());
    return start < 0 ? -1 : positionOf(start, within, 1, v.size());
}

// Tree blocks record their own logical address and the file system's id,
// under a checksum: from the chunk tree and the root tree, up to 512.
void BtrfsCheck::walkTrees()
{
    const Bytes fsid = Bytes(sb).subspan(0x20, 16);
    std::deque<std::uint64_t> queue{le64(sb, 0x58), le64(sb, 0x50)};
    // Tree roots read before the chunk tree leaf that maps them wait once.
    std::deque<std::uint64_t> deferred;
    bool retried = false;
    int nodes = 0, goodNodes = 0;
    while (nodes < 512) {
        if (queue.empty()) {
            if (retried || deferred.empty())
                break;
            queue.swap(deferred);
            retried = true;
        }
        const std::uint64_t logical = queue.front();
        queue.pop_front();
        const std::int64_t at = physical(logical);
        if (at < 0) {
            if (!retried)
                deferred.push_back(logical);
            continue;
        }
        ++nodes;
        const Buffer node = v.read(at, nodeSize);
        if (!checksumOk(node) || le64(node, 0x30) != logical ||
            !std::equal(fsid.begin(), fsid.end(), node.begin() + 0x20)) {
            bad();
            continue;
        }
        ++goodNodes;
        good(at, nodeSize);
        follow(node, queue);
    }
    if (goodNodes > 0)
        out.evidence.push_back(std::to_string(goodNodes) +
                               " btrfs tree blocks found where their recorded address puts them");
}

void BtrfsCheck::follow(Bytes node, std::deque<std::uint64_t>& queue)
{
    const std::uint32_t items = le32(node, 0x60);
    const std::uint8_t level = node[0x64];
    for (std::uint32_t i = 0; i < items && i < 1024; ++i) {
        if (level > 0) {
            const std::size_t p = 101 + std::size_t{i} * 33;
            if (p + 33 <= node.size())
                queue.push_back(le64(node, p + 17));
            continue;
        }
        const std::size_t p = 101 + std::size_t{i} * 25;
        if (p + 25 > node.size())
            break;
        const std::uint8_t type = node[p + 8];
        const std::size_t dataAt = 101 + le32(node, p + 17);
        const std::size_t dataSize = le32(node, p + 21);
        if (dataAt + dataSize > node.size())
            continue;
        const Bytes data = node.subspan(dataAt, dataSize);
        if (type == 228) // chunk item
            addChunk(le64(node, p + 9), data);
        else if (type == 132 && dataSize >= 184) // root item
            queue.push_back(le64(data, 176));
    }
}

void anchors(Bytes s, std::vector<SectorAnchor>& found)
{
    if (hasText(s, 64, "_BHRfS_M") && le64(s, 48) == 65536)
        found.push_back({"btrfs superblock", 65536, 5});
}

bool check(Check& c, std::int64_t base)
{
    return BtrfsCheck(c).run(base);
}

} // namespace

extern const Format BtrfsFormat{"btrfs", false, anchors, check};

} // namespace quill::detect
