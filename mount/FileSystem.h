#pragma once

#include "join/View.h"

// 3.12: the loop configuration of fuse_session_loop_mt.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cstdint>
#include <memory>
#include <string>

namespace quill::mount {

// The name of the one file in the mounted folder.
inline constexpr const char* ImageName = "joined.img";

// What the FUSE callbacks see of a mounted view.
struct ServedImage;

// How the reads of the image were answered, so far.
struct ReadCounts {
    // Replies moved from the members' descriptors (splice), with the bytes
    // moved so and those made in memory among them (zeros, parity).
    std::uint64_t spliced = 0;
    std::uint64_t splicedBytes = 0;
    std::uint64_t madeBytes = 0;
    // Replies read into memory whole: small reads, small blocks, members
    // that cannot be spliced; among them those whose splice failed first.
    std::uint64_t copied = 0;
    std::uint64_t copiedAfterSplice = 0;
    // Failed with EIO.
    std::uint64_t failed = 0;
};

// A read-only FUSE file system on a view: the root folder holding one file,
// ImageName, with the view's size and bytes. Owns the FUSE session and,
// from its construction on, SIGINT, SIGTERM and SIGHUP, which end serve();
// mount() attaches it and the destructor detaches it on every path.
class FileSystem {
public:
    // `program` names the process in FUSE's own messages; `logReadErrors`
    // prints every failed read to standard error (the background process
    // has none).
    FileSystem(const join::View& view, const std::string& program, bool logReadErrors);
    ~FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // Mounts at `mountPoint`; throws quill::Error when the system refuses.
    void mount(const std::string& mountPoint);
    // Serves requests on several threads until unmounted from outside
    // (fusermount3 -u) or interrupted by SIGINT, SIGTERM or SIGHUP.
    // Returns false when the loop ended on an error rather than by an
    // unmount or a signal.
    bool serve();
    ReadCounts counts() const;

private:
    std::unique_ptr<ServedImage> m_image;
    fuse_session* m_session = nullptr;
    bool m_mounted = false;
};

} // namespace quill::mount
