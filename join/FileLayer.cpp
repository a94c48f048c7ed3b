#include "join/FileLayer.h"

#include "join/NbdMember.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef> // the kernel header below uses size_t unqualified
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace quill::join {

ssize_t FileLayer::readAt(int fd, void* buffer, std::size_t count, off_t offset)
{
    if (const auto remote = nbdMemberOf(fd)) {
        const iovec whole{buffer, count};
        return remote->readVectorAt(&whole, 1, offset);
    }
    return ::pread(fd, buffer, count, offset);
}

ssize_t FileLayer::readVectorAt(int fd, const iovec* parts, int partCount, off_t offset)
{
    if (const auto remote = nbdMemberOf(fd)) {
        return remote->readVectorAt(parts, partCount, offset);
    }
    return ::preadv(fd, parts, partCount, offset);
}

ssize_t FileLayer::write(int fd, const void* buffer, std::size_t count)
{
    return ::write(fd, buffer, count);
}

ssize_t FileLayer::writeVector(int fd, const iovec* parts, int partCount)
{
    return ::writev(fd, parts, partCount);
}

CachedReading FileLayer::cachedReading(int)
{
    return CachedReading::Never;
}

ssize_t FileLayer::readCachedVectorAt(int fd, const iovec* parts, int partCount, off_t offset)
{
    return ::preadv2(fd, parts, partCount, offset, RWF_NOWAIT);
}

int FileLayer::syncRange(int fd, std::int64_t offset, std::int64_t count, unsigned flags)
{
    return ::sync_file_range(fd, offset, count, flags);
}

int FileLayer::dataSync(int fd)
{
    return ::fdatasync(fd);
}

std::int64_t FileLayer::deviceCapacity(int fd)
{
    std::uint64_t capacity = 0;
    if (::ioctl(fd, BLKGETSIZE64, &capacity) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(capacity);
}

int FileLayer::cloneRange(int, std::int64_t, int, std::int64_t, std::int64_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

ssize_t FileLayer::copyRange(int, std::int64_t, int, std::int64_t, std::size_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

namespace {

// The system's calls, and what its files are.
class SystemFiles final : public FileLayer {
public:
    int cloneRange(int source, std::int64_t sourceOffset, int target, std::int64_t targetOffset,
                   std::int64_t count) override
    {
        file_clone_range range{};
        range.src_fd = source;
        range.src_offset = static_cast<std::uint64_t>(sourceOffset);
        range.src_length = static_cast<std::uint64_t>(count);
        range.dest_offset = static_cast<std::uint64_t>(targetOffset);
        return ::ioctl(target, FICLONERANGE, &range);
    }

    ssize_t copyRange(int source, std::int64_t sourceOffset, int target, std::int64_t targetOffset,
                      std::size_t count) override
    {
        auto from = static_cast<off_t>(sourceOffset);
        auto to = static_cast<off_t>(targetOffset);
        return ::copy_file_range(source, &from, target, &to, count, 0);
    }

    CachedReading cachedReading(int fd) override
    {
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            return CachedReading::Never;
        }
        // A device's node lies on devtmpfs, which says it is tmpfs: only a
        // regular file there is in memory. Whether any other file can be
        // read without waiting shows at its first cached read.
        struct statfs system {};
        if (S_ISREG(status.st_mode) && ::fstatfs(fd, &system) == 0 &&
            (system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC)) {
            return CachedReading::Always;
        }
        return S_ISREG(status.st_mode) || S_ISBLK(status.st_mode) ? CachedReading::Try
                                                                  : CachedReading::Never;
    }
};

} // namespace

const std::shared_ptr<FileLayer>& systemFileLayer()
{
    static const auto* const layer =
        new std::shared_ptr<FileLayer>(std::make_shared<SystemFiles>());
    return *layer;
}

bool outOfReach(int errorNumber)
{
    switch (errorNumber) {
    case ETIMEDOUT:
    case ENOTCONN:
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ESHUTDOWN:
    case EPIPE:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
        return true;
    default:
        return false;
    }
}

namespace {

// Steps over `done` bytes of the parts from `first` on; a part done only in
// part is shortened to what is left of it.
void stepOver(iovec* parts, std::size_t& first, std::size_t done)
{
    while (done > 0 && done >= parts[first].iov_len) {
        done -= parts[first].iov_len;
        ++first;
    }
    if (done > 0) {
        parts[first].iov_base = static_cast<std::byte*>(parts[first].iov_base) + done;
        parts[first].iov_len -= done;
    }
}

// Moves every byte of `parts` in order by calls of `call(first part, parts,
// bytes done so far)` on at most IOV_MAX parts, going on after short and
// interrupted calls, until all are done, a call moves nothing or one fails.
// The parts are advanced past what was moved.
template <typename Call> ReadResult moveAll(iovec* parts, std::size_t partCount, Call call)
{
    ReadResult result;
    std::size_t first = 0;
    while (first < partCount) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        const int count = static_cast<int>(std::min<std::size_t>(partCount - first, IOV_MAX));
        const ssize_t done = call(parts + first, count, result.count);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.failed = true;
            result.errorNumber = errno;
            break;
        }
        if (done == 0) {
            break;
        }
        result.count += done;
        stepOver(parts, first, static_cast<std::size_t>(done));
    }
    return result;
}

} // namespace

ReadResult readFully(FileLayer& files, int fd, std::byte* buffer, std::int64_t count,
                     std::int64_t offset)
{
    if (count <= 0) {
        return {};
    }
    // The system moves at most about 2 GiB a call and says so by coming back
    // short; the loop goes on from there.
    iovec whole{buffer, static_cast<std::size_t>(count)};
    return readFully(files, fd, &whole, 1, offset);
}

ReadResult readFully(FileLayer& files, int fd, iovec* parts, std::size_t partCount,
                     std::int64_t offset)
{
    return moveAll(parts, partCount, [&](iovec* from, int count, std::int64_t done) {
        const auto at = static_cast<off_t>(offset + done);
        return count == 1 ? files.readAt(fd, from->iov_base, from->iov_len, at)
                          : files.readVectorAt(fd, from, count, at);
    });
}

ReadResult readCachedFully(FileLayer& files, int fd, iovec* parts, std::size_t partCount,
                           std::int64_t offset)
{
    return moveAll(parts, partCount, [&](iovec* from, int count, std::int64_t done) {
        return files.readCachedVectorAt(fd, from, count, static_cast<off_t>(offset + done));
    });
}

WriteResult writeFully(FileLayer& files, int fd, iovec* parts, std::size_t partCount)
{
    const ReadResult moved = moveAll(parts, partCount, [&](iovec* from, int count, std::int64_t) {
        return count == 1 ? files.write(fd, from->iov_base, from->iov_len)
                          : files.writeVector(fd, from, count);
    });
    return WriteResult{moved.count, moved.errorNumber};
}

} // namespace quill::join
