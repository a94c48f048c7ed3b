#include "detect/Member.h"

#include "common/Error.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quill::detect {
namespace {

[[noreturn]] void fail(const std::string& path, const char* what, int errorNumber)
{
    const std::string reason = std::strerror(errorNumber);
    throw Error(std::string(what) + " " + path + ": " + reason, path, reason, errorNumber);
}

} // namespace

FileMember::FileMember(std::string path) : m_path(std::move(path))
{
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        fail(m_path, "Cannot open", errno);
    struct stat status {};
    if (::fstat(m_fd, &status) != 0) {
        const int error = errno;
        ::close(m_fd);
        fail(m_path, "Cannot measure", error);
    }
    if (S_ISDIR(status.st_mode)) {
        ::close(m_fd);
        throw Error("Cannot read " + m_path + ": is a directory", m_path, "is a directory", EISDIR);
    }
    if (S_ISBLK(status.st_mode)) {
        std::uint64_t bytes = 0;
        if (::ioctl(m_fd, BLKGETSIZE64, &bytes) != 0) {
            const int error = errno;
            ::close(m_fd);
            fail(m_path, "Cannot measure", error);
        }
        m_size = static_cast<std::int64_t>(bytes);
    } else {
        m_size = status.st_size;
    }
}

FileMember::~FileMember()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void FileMember::read(std::int64_t position, std::span<std::uint8_t> buffer) const
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::int64_t at = position + static_cast<std::int64_t>(done);
        if (at >= m_size)
            break;
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size() - done), m_size - at));
        const ssize_t got = ::pread(m_fd, buffer.data() + done, want, at);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(m_path, "Cannot read", errno);
        }
        if (got == 0)
            break; // the file shrank under us: the rest reads as zeros
        done += static_cast<std::size_t>(got);
    }
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(done), buffer.end(), 0);
}

std::int64_t FileMember::dataFrom(std::int64_t position) const
{
    const off_t data = ::lseek(m_fd, position, SEEK_DATA);
    if (data >= 0)
        return data;
    // No data after `position` (ENXIO), or holes not reported here: read on.
    return errno == ENXIO ? m_size : position;
}

} // namespace quill::detect
