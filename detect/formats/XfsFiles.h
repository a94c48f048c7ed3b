#pragma once

#include "detect/Format.h"

#include <cstdint>
#include <vector>

// The small files of an XFS volume, checked by what they hold: those of
// gzip data inflate whole where their inodes' extents put them.
namespace quill::detect {

// What the superblock gives to find a file system block on the volume.
struct XfsGeometry {
    std::int64_t base, blockSize, agBlocks, agCount;
    int agBlockLog;
};

// Adds the file that `inode` (a version 5 inode that checked out, its bytes
// from its place, as many as were read) describes, when it is a small
// regular file whose data fork lists its extents and they cover it whole.
void noteXfsFile(Bytes inode, const XfsGeometry& g, std::int64_t volumeSize,
                 std::vector<FileExtents>& files);

// Checks those of `files` that open as gzip data, spread over them all.
void checkXfsFiles(Check& c, const std::vector<FileExtents>& files);

} // namespace quill::detect
