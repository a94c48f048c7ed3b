#pragma once

#include "detect/Format.h"

#include <cstdint>
#include <vector>

// What the squashfs check and the squashfs order search share: the
// superblock, the metadata blocks' framing, inflation under zlib's
// checksum and the files' data blocks the inode table lists.
namespace quill::detect::squashfs {

constexpr std::uint16_t Gzip = 1;
constexpr std::uint64_t NoTable = ~std::uint64_t{0};
// A metadata block: a 16-bit header (length, top bit set when stored
// uncompressed) and at most 8 KiB.
constexpr std::size_t MetadataBytes = 8192;
constexpr std::uint16_t Uncompressed = 0x8000;

struct Superblock {
    std::uint32_t inodes, blockSize;
    std::uint16_t compression, ids;
    std::uint64_t bytesUsed, idTable, xattrTable, inodeTable, directoryTable, fragmentTable,
        exportTable;
};

Superblock superblockOf(Bytes s);

// Version 4, a block size of its own logarithm, and the tables in the
// order the format writes them, inside the bytes used.
bool plausibleSuperblock(Bytes s);

// Where the directory table ends: at the next table the superblock lists.
std::uint64_t afterDirectories(const Superblock& sb);

// `data` inflated into at most `limit` bytes; empty when it is no zlib
// stream or fails its Adler-32 check.
Buffer inflated(Bytes data, std::size_t limit);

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
std::vector<DataBlock> dataBlocks(Bytes inodes, const Superblock& sb);

// The orders the squashfs metadata and data lead to in `frame`.
void orders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found);

} // namespace quill::detect::squashfs
