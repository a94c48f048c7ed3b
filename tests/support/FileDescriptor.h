#pragma once

#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>

namespace quill::test {

// Owns a descriptor a test opened and closes it on every path out. Made from
// the result of open(), pipe() and the like: a negative one throws `what`.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd, const std::string& what = "cannot open a file") : m_fd(fd)
    {
        if (fd < 0) {
            throw std::runtime_error(what);
        }
    }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace quill::test
