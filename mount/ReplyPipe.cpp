#include "mount/ReplyPipe.h"

#include "common/Error.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

namespace quill::mount {

std::size_t pageSize()
{
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

namespace {

// Both ends never wait: a pipe too full for a member's bytes must fail the
// splice (the read is then answered through memory), not block the thread
// that alone could empty it.
std::pair<join::FileHandle, join::FileHandle> newPipe()
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        throw Error("Unable to make a pipe for the replies", {}, std::strerror(error), error);
    }
    return {join::FileHandle(ends[0]), join::FileHandle(ends[1])};
}

std::size_t pagesOf(int fd)
{
    const int bytes = ::fcntl(fd, F_GETPIPE_SZ);
    return bytes > 0 ? static_cast<std::size_t>(bytes) / pageSize() : 0;
}

} // namespace

ReplyPipe::ReplyPipe()
{
    std::tie(m_read, m_write) = newPipe();
    m_pages = pagesOf(m_write.get());
}

bool ReplyPipe::holds(std::size_t pages)
{
    if (pages <= m_pages) {
        return true;
    }
    // The system rounds the size up to a power of two pages; past
    // /proc/sys/fs/pipe-max-size only a privileged process may grow one.
    if (::fcntl(m_write.get(), F_SETPIPE_SZ, static_cast<int>(pages * pageSize())) < 0) {
        return false;
    }
    m_pages = pagesOf(m_write.get());
    return pages <= m_pages;
}

bool ReplyPipe::take(int fd, std::int64_t position, std::int64_t length)
{
    loff_t at = position;
    while (length > 0) {
        const ssize_t moved = ::splice(fd, &at, m_write.get(), nullptr,
                                       static_cast<std::size_t>(length), SPLICE_F_NONBLOCK);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        // 0: the file ended before the bytes its size promised.
        if (moved <= 0) {
            return false;
        }
        length -= moved;
    }
    return true;
}

bool ReplyPipe::holdsBytes() const
{
    int bytes = 0;
    return ::ioctl(m_read.get(), FIONREAD, &bytes) != 0 || bytes > 0;
}

} // namespace quill::mount
