#include "join/KernelMoves.h"

#include "join/Messages.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace quill::join {

namespace {

// The answers by which a file system says it cannot move these files' bytes
// so, rather than that something went wrong: another file system, no
// support, ranges it cannot take.
bool refusal(int errorNumber)
{
    switch (errorNumber) {
    case EINVAL:
    case EXDEV:
    case EOPNOTSUPP:
    case ENOTTY:
    case ENOSYS:
        return true;
    default:
        return false;
    }
}

} // namespace

KernelMoves::KernelMoves(const std::vector<OpenImage>& images, int output,
                         const std::string& outputName, FileLayer& files, bool plainCopy,
                         JoinProgress& progress)
    : m_images(images), m_output(output), m_outputName(outputName), m_files(files),
      m_progress(progress), m_paths(images.size(), MovePath::Write)
{
    struct stat target {};
    struct statfs system {};
    if (plainCopy || ::fstat(output, &target) != 0 || !S_ISREG(target.st_mode) ||
        ::fstatfs(output, &system) != 0 || system.f_bsize <= 0) {
        return;
    }
    m_unit = static_cast<std::int64_t>(system.f_bsize);
    for (std::size_t image = 0; image < images.size(); ++image) {
        const OpenImage& member = images[image];
        if (member.remote != nullptr || !S_ISREG(member.status.st_mode)) {
            continue;
        }
        // A copy of nothing asks the kernel whether the pair can copy at
        // all: members on another file system than the output say so here,
        // before a byte is moved, and keep the batched loops' read-ahead.
        const int fd = member.file.get();
        if (m_files.copyRange(fd, 0, output, 0, 0) < 0) {
            if (refusal(errno)) {
                ++m_progress.kernelRefusals;
            }
            continue;
        }
        m_paths[image] = member.status.st_dev == target.st_dev ? MovePath::Share : MovePath::Copy;
    }
}

bool KernelMoves::any() const
{
    return std::any_of(m_paths.begin(), m_paths.end(),
                       [](MovePath path) { return path != MovePath::Write; });
}

bool KernelMoves::all() const
{
    return std::none_of(m_paths.begin(), m_paths.end(),
                        [](MovePath path) { return path == MovePath::Write; });
}

Moved KernelMoves::move(std::size_t image, std::int64_t memberPosition,
                        std::int64_t outputPosition, std::int64_t count, bool shareOnly)
{
    if (count <= 0) {
        return Moved::NotMoved;
    }
    if (m_paths[image] == MovePath::Share && memberPosition % m_unit == 0 &&
        outputPosition % m_unit == 0 && count % m_unit == 0) {
        const Moved shared = share(image, memberPosition, outputPosition, count);
        if (shared != Moved::NotMoved || m_paths[image] == MovePath::Write) {
            return shared;
        }
    }
    if (shareOnly || m_paths[image] == MovePath::Write) {
        return Moved::NotMoved;
    }
    return copy(image, memberPosition, outputPosition, count);
}

Moved KernelMoves::share(std::size_t image, std::int64_t memberPosition,
                         std::int64_t outputPosition, std::int64_t count)
{
    if (m_files.cloneRange(m_images[image].file.get(), memberPosition, m_output, outputPosition,
                           count) == 0) {
        return Moved::Shared;
    }
    const int error = errno;
    if (refusal(error)) {
        refused(image, MovePath::Copy);
        return Moved::NotMoved;
    }
    if (error == EIO) {
        // Maybe a member's sector that cannot be read: the read that takes
        // the range over finds it, rescues it or names it, as without
        // sharing; a failing output fails that write.
        return Moved::NotMoved;
    }
    throw messages::cannotWrite(m_outputName, error, outputPosition);
}

Moved KernelMoves::copy(std::size_t image, std::int64_t memberPosition,
                        std::int64_t outputPosition, std::int64_t count)
{
    for (std::int64_t done = 0; done < count;) {
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count - done, INT_MAX));
        const ssize_t copied = m_files.copyRange(m_images[image].file.get(), memberPosition + done,
                                                 m_output, outputPosition + done, piece);
        if (copied > 0) {
            done += copied;
            continue;
        }
        if (copied == 0) {
            // The member ended before its size at the start: the read says so.
            return Moved::NotMoved;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (refusal(error)) {
            refused(image, MovePath::Write);
            return Moved::NotMoved;
        }
        if (error == EIO) {
            return Moved::NotMoved; // as for a share
        }
        throw messages::cannotWrite(m_outputName, error, outputPosition + done);
    }
    return Moved::Copied;
}

void KernelMoves::refused(std::size_t image, MovePath to)
{
    m_paths[image] = to;
    ++m_progress.kernelRefusals;
}

} // namespace quill::join
