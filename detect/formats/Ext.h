#pragma once

#include "detect/Format.h"

#include <cstdint>
#include <vector>

// What the ext check and the ext order search share: the checksums that
// tie a structure to its own number, and where the backups lie.
namespace quill::detect::ext {

// What a superblock says of the volume's layout.
struct Geometry {
    std::int64_t bs = 0, bpg = 0, ipg = 0, firstData = 0, blocks = 0;
    std::int64_t descSize = 32, inodeSize = 128, groups = 0;
    bool is64 = false, csum = false, gdtCsum = false, flex = false;
    std::uint32_t seed = 0;
};
// Reads `sb` (from its start, 512 bytes or more); false when it is no ext
// superblock or its counts cannot be a volume's.
bool readGeometry(Bytes sb, Geometry& g);

// The checksum seed extended by a little-endian 32-bit number.
std::uint32_t seeded(std::uint32_t seed, std::uint32_t number);
// Whether the inode numbered `number` (of `raw.size()` bytes) matches its
// checksum.
bool inodeMatches(Bytes raw, std::int64_t number, std::uint32_t seed);
// Whether group `g`'s descriptor `d` matches its checksum.
bool descriptorMatches(Bytes d, std::int64_t g, std::uint32_t seed);
// The groups after the first that keep a backup superblock, in order.
std::vector<std::int64_t> backupGroups(Bytes sb, std::int64_t groups, bool sparse, bool sparse2);
// How far the directory entries of `block` reach when their records chain
// from its start to its end exactly: the bytes up to the last entry's
// name. 0 when the chain breaks.
std::int64_t entryChain(Bytes block, std::uint32_t inodes);
// The first block of the directory inode `raw` holds its entries in, or -1
// when it is no live directory with entries in blocks of the volume.
std::int64_t directoryStart(Bytes raw, std::int64_t firstData, std::int64_t blocks);
// Whether `entries` (24 bytes or more) begin a directory numbered `number`:
// "." naming it, then "..".
bool namesDirectory(Bytes entries, std::int64_t number);
// Whether `s` (512 bytes or more) can be an ext superblock.
bool isSuperblockStart(Bytes s);

// The orders that the superblock, group descriptors, inodes and
// directories lead to in `frame`.
void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found);

} // namespace quill::detect::ext
