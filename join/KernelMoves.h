#pragma once

#include "join/FileLayer.h"
#include "join/Join.h"
#include "join/OpenFiles.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quill::join {

// How a member's bytes reach the output.
enum class MovePath {
    Share, // the file system's blocks shared (FICLONERANGE), copied in the kernel where unaligned
    Copy,  // copied in the kernel (copy_file_range)
    Write  // read into the process and written, as every byte once was
};

// What moving a range in the kernel came to.
enum class Moved {
    Shared,
    Copied,
    // Nothing to show for it: the range is to be read and written. The
    // file system refused (the pair then falls back for good), or the range
    // met a read error or ended early, which the read finds and names.
    NotMoved
};

// Which member and output pairs move their bytes in the kernel, decided once
// for the run and given up on for good at the first refusal of the file
// system (counted in the progress, no error). Only a regular file member and
// a regular file output do; a device, a member on another machine, a pipe or
// a device output, and a plain copy asked for, read and write.
class KernelMoves {
public:
    // `images` are the members that are there, indexed as in the copy job.
    KernelMoves(const std::vector<OpenImage>& images, int output, const std::string& outputName,
                FileLayer& files, bool plainCopy, JoinProgress& progress);

    MovePath path(std::size_t image) const { return m_paths[image]; }
    bool any() const;
    bool all() const;

    // Moves `count` bytes of `image` from `memberPosition` to the output at
    // `outputPosition`: shared where the pair shares and both ranges and the
    // count lie on the file system's blocks, else (unless `shareOnly`)
    // copied in the kernel. Throws the output's TransferError for a failure
    // that is no refusal (ENOSPC), with the system's reason.
    Moved move(std::size_t image, std::int64_t memberPosition, std::int64_t outputPosition,
               std::int64_t count, bool shareOnly = false);

private:
    Moved share(std::size_t image, std::int64_t memberPosition, std::int64_t outputPosition,
                std::int64_t count);
    Moved copy(std::size_t image, std::int64_t memberPosition, std::int64_t outputPosition,
               std::int64_t count);
    void refused(std::size_t image, MovePath to);

    const std::vector<OpenImage>& m_images;
    const int m_output;
    const std::string& m_outputName;
    FileLayer& m_files;
    JoinProgress& m_progress;
    std::vector<MovePath> m_paths;
    // The output's file system block: a range shares only on whole ones.
    std::int64_t m_unit = 0;
};

} // namespace quill::join
