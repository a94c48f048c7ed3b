#include "join/SectorRetry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <new>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace quill::join {

namespace {

// Read directly, the sectors around a bad one come in runs of this many
// bytes, so that a disk is not read a sector per turn of the platter; only a
// run that fails is read again sector by sector.
constexpr std::int64_t DirectRun = 64 * 1024;

// The smallest alignment a file system that does not say its own may want,
// and the largest tried before the page cache has to do.
constexpr std::int64_t LargestGuess = 4096;

// The alignment direct reads of `fd` need: the logical sector of a device,
// what the file system says for a file; 0 where it cannot tell.
std::int64_t directAlignment(int fd, const struct stat& status)
{
    if (S_ISBLK(status.st_mode)) {
        int sector = 0;
        return ::ioctl(fd, BLKSSZGET, &sector) == 0 ? sector : 0;
    }
    struct statx about {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &about) == 0 &&
        (about.stx_mask & STATX_DIOALIGN) != 0) {
        return about.stx_dio_offset_align;
    }
    return 0;
}

} // namespace

void SectorRetry::Aligned::operator()(std::byte* bytes) const
{
    ::operator delete[](bytes, std::align_val_t{LargestGuess});
}

SectorRetry::SectorRetry(FileLayer& files, int fd) : m_files(files), m_fd(fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
        return;
    }
    const std::int64_t alignment = directAlignment(fd, status);
    m_probing = alignment == 0 && S_ISREG(status.st_mode);
    if (alignment == 0 && !m_probing) {
        return;
    }
    // The same open file once more, not the path, which may name another
    // file by now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    m_direct = FileHandle(::open(self.c_str(), O_RDONLY | O_DIRECT | O_NOCTTY | O_CLOEXEC));
    if (!m_direct.isOpen()) {
        return;
    }
    m_sector = std::max(SectorSize, alignment);
    if (m_sector > LargestGuess && S_ISREG(status.st_mode)) {
        m_direct = FileHandle();
        m_sector = SectorSize;
    }
}

SectorRetry::~SectorRetry() = default;

ReadResult SectorRetry::read(std::byte* buffer, std::int64_t count, std::int64_t position)
{
    const std::int64_t end = position + count;
    std::int64_t at = position;
    while (at < end && m_direct.isOpen()) {
        const std::int64_t start = at - at % m_sector;
        const std::int64_t stop = std::min(start + std::max(DirectRun, m_sector), end);
        const ReadResult run = readRun(buffer + (at - position), stop - at, at, start);
        if (run.failed && run.errorNumber == EINVAL) {
            if (!widenAlignment()) {
                break;
            }
            continue;
        }
        at += run.count;
        if (run.failed) {
            return ReadResult{at - position, true, run.errorNumber};
        }
        if (at < stop) {
            return ReadResult{at - position, false, 0}; // the member's end
        }
    }
    if (at == end) {
        return ReadResult{count, false, 0};
    }
    const ReadResult rest = readBuffered(buffer + (at - position), end - at, at);
    return ReadResult{at - position + rest.count, rest.failed, rest.errorNumber};
}

ReadResult SectorRetry::readRun(std::byte* buffer, std::int64_t count, std::int64_t position,
                                std::int64_t start)
{
    const std::int64_t length = (position + count - start + m_sector - 1) / m_sector * m_sector;
    const ReadResult whole = readAligned(buffer, count, position, start, length);
    if (!whole.failed || whole.errorNumber == EINVAL) {
        return whole;
    }
    std::int64_t done = 0;
    for (std::int64_t sector = start; done < count; sector += m_sector) {
        const std::int64_t from = position + done;
        const std::int64_t wanted = std::min(sector + m_sector - from, count - done);
        const ReadResult one = readAligned(buffer + done, wanted, from, sector, m_sector);
        if (one.failed) {
            return ReadResult{done, true, one.errorNumber};
        }
        done += one.count;
        if (one.count < wanted) {
            break; // the member's end
        }
    }
    return ReadResult{done, false, 0};
}

ReadResult SectorRetry::readAligned(std::byte* buffer, std::int64_t count, std::int64_t position,
                                    std::int64_t start, std::int64_t length)
{
    const ReadResult got = readDirect(start, length);
    const std::int64_t wanted =
        std::min(count, std::max<std::int64_t>(0, start + got.count - position));
    std::memcpy(buffer, m_bounce.get() + (position - start), static_cast<std::size_t>(wanted));
    // Bytes of the run before a failure are of no use: a run that fails is
    // read again sector by sector.
    return got.failed ? ReadResult{0, true, got.errorNumber} : ReadResult{wanted, false, 0};
}

ReadResult SectorRetry::readDirect(std::int64_t start, std::int64_t length)
{
    if (m_bounceBytes < length) {
        m_bounce.reset(static_cast<std::byte*>(
            ::operator new[](static_cast<std::size_t>(length), std::align_val_t{LargestGuess})));
        m_bounceBytes = length;
    }
    std::int64_t done = 0;
    while (done < length) {
        const ssize_t got = m_files.readAt(m_direct.get(), m_bounce.get() + done,
                                           static_cast<std::size_t>(length - done),
                                           static_cast<off_t>(start + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return ReadResult{done, true, errno};
        }
        if (got == 0) {
            return ReadResult{done, false, 0}; // the member's end
        }
        done += got;
        if (done < length && done % m_sector != 0) {
            // Direct reads go on only from an aligned place; a read cut
            // short elsewhere (a signal) is finished through the page cache.
            const ReadResult rest =
                readFully(m_files, m_fd, m_bounce.get() + done, length - done, start + done);
            return ReadResult{done + rest.count, rest.failed, rest.errorNumber};
        }
    }
    return ReadResult{done, false, 0};
}

bool SectorRetry::widenAlignment()
{
    if (m_probing && m_sector < LargestGuess) {
        m_sector = LargestGuess;
        return true;
    }
    m_direct = FileHandle();
    m_sector = SectorSize;
    return false;
}

ReadResult SectorRetry::readBuffered(std::byte* buffer, std::int64_t count, std::int64_t position)
{
    const std::int64_t end = position + count;
    for (std::int64_t at = position; at < end;) {
        const std::int64_t stop = std::min(sectorEnd(at), end);
        const ReadResult sector = readFully(m_files, m_fd, buffer + (at - position), stop - at, at);
        if (sector.failed) {
            return ReadResult{at - position, true, sector.errorNumber};
        }
        if (sector.count < stop - at) {
            return ReadResult{at - position + sector.count, false, 0};
        }
        at = stop;
    }
    return ReadResult{count, false, 0};
}

} // namespace quill::join
