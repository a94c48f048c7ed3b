#include "join/FileLayer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unistd.h>

namespace quill::join {

ssize_t FileLayer::readAt(int fd, void* buffer, std::size_t count, off_t offset)
{
    return ::pread(fd, buffer, count, offset);
}

ssize_t FileLayer::write(int fd, const void* buffer, std::size_t count)
{
    return ::write(fd, buffer, count);
}

ssize_t FileLayer::writeVector(int fd, const iovec* parts, int partCount)
{
    return ::writev(fd, parts, partCount);
}

FileLayer& systemFileLayer()
{
    static FileLayer layer;
    return layer;
}

namespace {

// Linux moves at most this much in one call, whatever is asked.
constexpr std::int64_t MaxTransfer = 0x7ffff000;

} // namespace

ReadResult readFully(FileLayer& files, int fd, std::byte* buffer, std::int64_t count,
                     std::int64_t offset)
{
    ReadResult result;
    while (result.count < count) {
        const auto want = static_cast<std::size_t>(std::min(count - result.count, MaxTransfer));
        const ssize_t got =
            files.readAt(fd, buffer + result.count, want, static_cast<off_t>(offset + result.count));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        result.count += got;
    }
    return result;
}

std::int64_t writeFully(FileLayer& files, int fd, iovec* parts, std::size_t partCount)
{
    std::int64_t written = 0;
    std::size_t first = 0;
    while (first < partCount) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        const int batch = static_cast<int>(std::min<std::size_t>(partCount - first, IOV_MAX));
        const ssize_t done = batch == 1 ? files.write(fd, parts[first].iov_base, parts[first].iov_len)
                                        : files.writeVector(fd, parts + first, batch);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            break;
        }
        written += done;
        // Step over what went out; a part written only in part is resumed.
        auto left = static_cast<std::size_t>(done);
        while (left > 0 && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (left > 0) {
            parts[first].iov_base = static_cast<std::byte*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return written;
}

} // namespace quill::join
