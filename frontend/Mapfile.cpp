#include "frontend/Mapfile.h"

#include "common/Error.h"
#include "join/FileHandle.h"
#include "join/Messages.h"
#include "join/NbdMember.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace quill::cli {
namespace {

// Often enough that a killed run loses little, seldom enough that the flush
// of every rewrite costs the join nothing it would notice.
constexpr auto RewriteInterval = std::chrono::seconds(10);

Error mapfileError(const std::string& path, const std::string& what, int errorNumber)
{
    return Error("Unable to write the mapfile \"" + path + "\"", path,
                 what + ": " + join::messages::systemReason(errorNumber), errorNumber);
}

// Where the mapfile's bytes go: a symbolic link is followed, so that the
// rename replaces the file it names rather than the link.
std::string target(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr)
        return resolved;
    return path;
}

// A new, empty file beside `target`, named `target` and six random characters.
std::pair<join::FileHandle, std::string> createBeside(const std::string& target)
{
    std::string name = target + ".XXXXXX";
    join::FileHandle file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file.isOpen())
        return {join::FileHandle(), std::string()};
    return {std::move(file), name};
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes `text` into the new file and flushes it to the disk: 0, or the
// errno of the step that failed.
int writeFlushed(int fd, const std::string& text, mode_t mode)
{
    if (::fchmod(fd, mode) != 0)
        return errno;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return errno;
        // A regular file that takes no bytes has run out of room.
        if (count == 0)
            return ENOSPC;
        done += static_cast<std::size_t>(count);
    }
    // Flushed before the rename, so that after a crash the name holds either
    // the old record or the whole new one, never an empty file.
    return ::fsync(fd) == 0 ? 0 : errno;
}

} // namespace

void checkMapfilePath(const std::string& path)
{
    if (join::isNbdAddress(path))
        throw Error("Unable to write the mapfile \"" + path + "\"", path,
                    join::messages::IsNbdAddress);
    const std::string file = target(path);
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            throw Error("Unable to write the mapfile \"" + path + "\"", path,
                        join::messages::IsDirectory, EISDIR);
        if (!S_ISREG(status.st_mode))
            throw Error("Unable to write the mapfile \"" + path + "\"", path,
                        "is not a regular file (a mapfile is replaced whole while the join runs)");
    }
    // The rewrites create a file beside it. Asked, not tried: nothing may be
    // created before the join has checked that the mapfile's folder does not
    // lie on a file system inside one of the images.
    if (::access(folderOf(file).c_str(), W_OK | X_OK) != 0)
        throw mapfileError(path, "cannot write the mapfile there", errno);
}

MapfileRecord::MapfileRecord(std::string path, std::string version)
    : m_path(std::move(path)), m_version(std::move(version))
{
    // A new file gets the permissions any other file made here would get,
    // rather than the owner-only ones of a temporary file. The mask can only
    // be read by setting it, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    m_mode = 0666 & ~mask;
}

void MapfileRecord::write(const UnreadableLog& log, std::int64_t written, std::int64_t size)
{
    std::ostringstream text;
    log.writeMapfile(text, written, size, m_version);
    const std::string file = target(m_path);
    auto [out, name] = createBeside(file);
    if (!out.isOpen())
        throw mapfileError(m_path, "the mapfile could not be written", errno);
    int error = writeFlushed(out.get(), text.str(), m_mode);
    if (error == 0 && !out.close())
        error = errno;
    if (error == 0 && ::rename(name.c_str(), file.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(name.c_str());
        throw mapfileError(m_path, "the mapfile could not be written", error);
    }
    // The rename itself is on the disk once the folder is.
    const join::FileHandle folder(
        ::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.isOpen() && ::fsync(folder.get()) != 0 && errno != EINVAL)
        throw mapfileError(m_path, "the mapfile could not be flushed to the disk", errno);
    m_lastWrite = Clock::now();
}

bool MapfileRecord::due() const
{
    // A mapfile of millions of areas (a RAID-0 member lost: one per stripe)
    // takes a while to write: it is then written less often, so that the
    // join spends no more than a twentieth of its time on it.
    const auto interval = std::max<Clock::duration>(RewriteInterval, 20 * m_lastDuration);
    return !m_lastWrite || Clock::now() - *m_lastWrite >= interval;
}

void MapfileRecord::writeMeanwhile(const UnreadableLog& log, std::int64_t written,
                                   std::int64_t size)
{
    const Clock::time_point start = Clock::now();
    try {
        write(log, written, size);
        m_lastDuration = Clock::now() - start;
    } catch (const Error&) {
        // Tried again at the next interval and at the end.
        m_lastWrite = Clock::now();
    }
}

} // namespace quill::cli
