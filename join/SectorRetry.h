#pragma once

#include "join/FileHandle.h"
#include "join/FileLayer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quill::join {

// The unit in which a failing read is tried again where the file cannot be
// read around the page cache: the smallest a disk reads.
inline constexpr std::int64_t SectorSize = 512;

// Reads a member again after a read of it failed, so that only the sectors
// that fail are lost. A read through the page cache takes a device a page
// or more at a time and fails all of it for one bad sector in it, so good
// sectors beside a bad one would fail with it; this one reads on a second
// descriptor of the same open file with O_DIRECT, in units of the
// device's logical sector (the file system's direct-I/O alignment for a
// file), where the system allows it, and through the page cache in
// 512-byte sectors where it does not. One object serves one thread.
class SectorRetry {
public:
    SectorRetry(FileLayer& files, int fd);
    ~SectorRetry();
    SectorRetry(const SectorRetry&) = delete;
    SectorRetry& operator=(const SectorRetry&) = delete;

    // Where the sector that holds byte `position` ends.
    std::int64_t sectorEnd(std::int64_t position) const
    {
        return (position / m_sector + 1) * m_sector;
    }

    // Reads `count` bytes at `position` into `buffer`. Stops at the first
    // sector that cannot be read, failed with its errno, the count being
    // the bytes before that sector (or 0 where `position` lies in it);
    // comes back short without failing only where the member ends.
    ReadResult read(std::byte* buffer, std::int64_t count, std::int64_t position);

private:
    struct Aligned {
        void operator()(std::byte* bytes) const;
    };

    // Reads one aligned run of the direct descriptor into the bounce buffer;
    // EINVAL when the alignment is not the file's.
    ReadResult readDirect(std::int64_t start, std::int64_t length);
    // Reads [position, position + count), whose first sector starts at
    // `start`, as one direct read, or where that fails sector by sector up
    // to the first that fails.
    ReadResult readRun(std::byte* buffer, std::int64_t count, std::int64_t position,
                       std::int64_t start);
    // The direct read of [start, start + length), aligned, copied to the
    // part of it that [position, position + count) wants.
    ReadResult readAligned(std::byte* buffer, std::int64_t count, std::int64_t position,
                           std::int64_t start, std::int64_t length);
    ReadResult readBuffered(std::byte* buffer, std::int64_t count, std::int64_t position);
    // Takes the next larger alignment after a direct read refused with
    // EINVAL; false when none is left and the page cache has to do.
    bool widenAlignment();

    FileLayer& m_files;
    const int m_fd;
    FileHandle m_direct; // not open: through the page cache
    std::int64_t m_sector = SectorSize;
    bool m_probing = false; // the alignment is a guess, widened on EINVAL
    std::unique_ptr<std::byte, Aligned> m_bounce;
    std::int64_t m_bounceBytes = 0;
};

} // namespace quill::join
