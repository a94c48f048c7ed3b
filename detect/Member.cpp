/*
 * Wraps the join's open images as members with positioned, zero-padded reads. The size is measured
 * once, in the constructor, and read goes by it from then on: a file that has grown since is read
 * only up to the old size, and one that has shrunk gives zeros. openMembers hands over the whole
 * list of paths in one call, then gives each image to a FileMember that owns its handles.
 */
#include "detect/Member.h"

#include "join/FileSize.h"
#include "join/Messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quill::detect {

// The name is copied before the body moves the image away, so it does not depend on how long the
// string behind image.name lives.
FileMember::FileMember(join::OpenImage image) : m_path(*image.name)
{
    // Measured as the join measures its images: a device by its capacity.
    std::vector<join::OpenImage> one;
    one.push_back(std::move(image));
    m_size = join::measure(one, *join::systemFileLayer()).front();
    m_file = std::move(one.front().file);
    m_remote = std::move(one.front().remote);
}

FileMember::FileMember(const std::string& path)
    : FileMember(std::move(join::openImages({path}).front()))
{
}

std::vector<std::unique_ptr<FileMember>> openMembers(const std::vector<std::string>& paths)
{
    std::vector<join::OpenImage> images = join::openImages(paths);
    std::vector<std::unique_ptr<FileMember>> members;
    for (join::OpenImage& image : images)
        members.push_back(std::make_unique<FileMember>(std::move(image)));
    return members;
}

void FileMember::read(std::int64_t position, std::span<std::uint8_t> buffer) const
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::int64_t at = position + static_cast<std::int64_t>(done);
        if (at >= m_size)
            break;
        // Never asks past the measured end: with a size of 1000, 512 bytes at 600 become a read of
        // 400, and the last 112 are zeroed below.
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size() - done), m_size - at));
        const ssize_t got =
            join::systemFileLayer()->readAt(m_file.get(), buffer.data() + done, want, at);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw join::messages::cannotRead(m_path, errno, at);
        }
        if (got == 0)
            break; // the file shrank under us: the rest reads as zeros
        done += static_cast<std::size_t>(got);
    }
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(done), buffer.end(), 0);
}

std::int64_t FileMember::dataFrom(std::int64_t position) const
{
    const off_t data = ::lseek(m_file.get(), position, SEEK_DATA);
    if (data >= 0)
        return data;
    // No data after `position` (ENXIO), or holes not reported here: read on.
    return errno == ENXIO ? m_size : position;
}

} // namespace quill::detect
