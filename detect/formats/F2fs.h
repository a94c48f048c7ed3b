#pragma once

#include "detect/Format.h"

#include <cstdint>
#include <vector>

// The on-disk fields of F2FS that its check (F2fs.cpp) and its order search
// (F2fsOrders.cpp) share.
namespace quill::detect::f2fs {

inline constexpr std::uint32_t Magic = 0xF2F52010;
inline constexpr std::int64_t BlockBytes = 4096;
inline constexpr std::size_t SuperblockAt = 1024;
// The superblock's fields up to the main area's start, all that the
// order search needs of it.
inline constexpr std::size_t SuperblockHead = 0x60;
// Node blocks end in a footer naming their node id and inode.
inline constexpr std::size_t FooterNid = BlockBytes - 24;
// Entries of a node address table block: version, inode, block address.
inline constexpr std::size_t NatEntryBytes = 9;
inline constexpr std::size_t NatEntriesPerBlock = BlockBytes / NatEntryBytes;
// Table blocks read, at most, for the nodes they list.
inline constexpr std::size_t NatBlocksRead = 64;
// The checkpoint flag of a node table bitmap kept outside the checkpoint
// block.
inline constexpr std::uint32_t LargeNatBitmap = 0x400;

// An inode's flags (its fourth byte) and its block addresses, which come
// after its extra attributes when it has them.
inline constexpr std::uint8_t InlineData = 0x02, ExtraAttributes = 0x20;
inline constexpr std::size_t InodeAddressesAt = 360;
inline constexpr std::size_t InodeAddresses = 923;

// Where the block addresses of the inode `node` (at least its first
// InodeAddressesAt + 4 bytes) start; 0 when it is no regular file's inode
// with its data in blocks of their own.
inline std::size_t fileAddressesAt(Bytes node)
{
    const std::size_t extra = (node[3] & ExtraAttributes) != 0 ? le16(node, InodeAddressesAt) : 0;
    if ((le16(node, 0) & 0xF000) != 0x8000 || (node[3] & InlineData) != 0 || extra % 4 != 0 ||
        extra > 256)
        return 0;
    return InodeAddressesAt + extra;
}

struct NatEntry {
    std::uint32_t nid, ino, address;
};

// The block of the node address table holding its `k`th block of entries:
// the table's segments come in pairs, a copy of each block in either;
// `second` (the checkpoint's bitmap bit for `k`) says which is current.
inline std::uint64_t natBlock(std::uint64_t natStart, std::size_t k, bool second,
                              std::uint32_t blocksPerSegment)
{
    return natStart + (k / blocksPerSegment) * 2 * blocksPerSegment + k % blocksPerSegment +
           (second ? blocksPerSegment : 0);
}

inline bool natBitSet(std::uint8_t bitmapByte, std::size_t k)
{
    return (bitmapByte & (0x80 >> (k % 8))) != 0;
}

// The checkpoint's own checksum: CRC-32 seeded with the magic, neither
// inverted in nor out.
inline std::uint32_t checkpointCrc(Bytes data)
{
    return ~crc32(data, ~Magic);
}

// Whether `block` is a checkpoint block under its checksum.
inline bool checkpointFits(Bytes block)
{
    const std::uint32_t crcAt = le32(block, 164);
    return crcAt >= 192 && crcAt <= BlockBytes - 4 &&
           checkpointCrc(block.first(crcAt)) == le32(block, crcAt);
}

// `s` from the superblock's start; its first SuperblockHead bytes are enough.
inline bool plausibleSuperblock(Bytes s)
{
    const std::uint32_t logSector = le32(s, 0x08);
    return le32(s, 0x00) == Magic && logSector >= 9 && logSector <= 12 && le32(s, 0x10) == 12 &&
           logSector + le32(s, 0x0C) == 12 && le32(s, 0x14) == 9 && le64(s, 0x24) > 0;
}

// The orders the checkpoint, the node address table and the node blocks
// lead to in `frame` (Format::orders).
void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found);

} // namespace quill::detect::f2fs
