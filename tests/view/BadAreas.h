#pragma once

#include "join/FileLayer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quill::view::test {

// Reads of a member fail with EIO wherever they touch one of its areas
// given, as a disk with bad sectors there does; every other read is the
// system's.
class BadAreas : public join::FileLayer {
public:
    BadAreas() = default;
    BadAreas(const std::string& member, std::int64_t from, std::int64_t to)
    {
        add(member, from, to);
    }

    // Bytes [from, to) of the file `member` fail from now on.
    void add(const std::string& member, std::int64_t from, std::int64_t to)
    {
        struct stat status {};
        if (::stat(member.c_str(), &status) != 0) {
            throw std::runtime_error("cannot find " + member);
        }
        m_areas.push_back(Area{status.st_ino, from, to});
    }

    ssize_t readAt(int fd, void* buffer, std::size_t count, off_t offset) override
    {
        return touches(fd, offset, count) ? fail() : FileLayer::readAt(fd, buffer, count, offset);
    }
    ssize_t readVectorAt(int fd, const iovec* parts, int partCount, off_t offset) override
    {
        std::size_t count = 0;
        for (int i = 0; i < partCount; ++i) {
            count += parts[i].iov_len;
        }
        return touches(fd, offset, count) ? fail()
                                          : FileLayer::readVectorAt(fd, parts, partCount, offset);
    }

private:
    struct Area {
        ino_t inode = 0;
        std::int64_t from = 0;
        std::int64_t to = 0;
    };

    bool touches(int fd, off_t offset, std::size_t count) const
    {
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            return false;
        }
        for (const Area& area : m_areas) {
            if (status.st_ino == area.inode && offset < area.to &&
                offset + static_cast<off_t>(count) > area.from) {
                return true;
            }
        }
        return false;
    }
    static ssize_t fail()
    {
        errno = EIO;
        return -1;
    }

    std::vector<Area> m_areas;
};

} // namespace quill::view::test
