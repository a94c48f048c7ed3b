/*
 * Finds and runs external programs for tests, and tracks FUSE mounts. A program that is to finish
 * writes into unlinked scratch files, which are read after it has ended; one that stays is started
 * with its output in a log. Names without a slash are looked up on PATH first, and a name not
 * found there throws. Mount state is read from /proc/self/mounts, which both the wait for a mount
 * and its undoing poll.
 */
#include "Programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quill::view::test {

namespace {

// A scratch file that goes away with its descriptor.
class CaptureFile {
public:
    CaptureFile()
    {
        char name[] = "/tmp/quill-capture-XXXXXX";
        m_fd = ::mkstemp(name);
        if (m_fd < 0) {
            throw std::runtime_error("cannot make a capture file");
        }
        ::unlink(name);
    }
    ~CaptureFile() { ::close(m_fd); }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    int fd() const { return m_fd; }
    std::string text() const
    {
        std::string text;
        char buffer[4096];
        off_t at = 0;
        ssize_t got = 0;
        // pread() takes its own position, so the text is read from the start although writes
        // through the same open file have moved its offset.
        while ((got = ::pread(m_fd, buffer, sizeof buffer, at)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            at += got;
        }
        return text;
    }

private:
    int m_fd = -1;
};

std::string resolve(const std::string& program)
{
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const std::string found = findProgram(program);
    if (found.empty()) {
        throw std::runtime_error(program + " is not on PATH");
    }
    return found;
}

// Mount points as /proc lists them, with "\040" and the like for spaces.
std::string escapedMountPoint(const std::string& path)
{
    std::string escaped;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            // A space becomes \040, the form the mount table uses. Five bytes hold the backslash,
            // three digits and the closing null.
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            escaped += octal;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

} // namespace

std::string findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

Finished run(std::vector<std::string> args)
{
    args[0] = resolve(args[0]);
    // Files and not pipes: reading starts only after wait(), and by then an unread pipe could have
    // filled and stalled a program with much output.
    CaptureFile out;
    CaptureFile err;
    Finished finished;
    {
        cli::test::Process process(args, out.fd(), err.fd());
        finished.exitCode = process.wait();
    }
    finished.out = out.text();
    finished.err = err.text();
    return finished;
}

Finished runJoin(const std::string& program, const std::vector<std::string>& images,
                 std::int64_t blockSize, std::int64_t offset, const std::string& output)
{
    std::vector<std::string> args{program, "-q", "-b", std::to_string(blockSize), "-o", output};
    if (offset != 0) {
        args.insert(args.end(), {"--offset", std::to_string(offset)});
    }
    args.insert(args.end(), images.begin(), images.end());
    return run(args);
}

std::optional<std::string> fuseUnavailable()
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return "/dev/fuse is missing or not usable by this user";
    }
    return missingProgram({"fusermount3"});
}

std::optional<std::string> missingProgram(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        if (findProgram(name).empty()) {
            return name + " is not installed";
        }
    }
    return std::nullopt;
}

bool isMounted(const std::string& path)
{
    std::error_code ignored;
    // The mount table lists absolute paths, so a relative one would not match.
    const std::string wanted = escapedMountPoint(std::filesystem::absolute(path, ignored).string());
    std::ifstream mounts("/proc/self/mounts");
    std::string device;
    std::string point;
    std::string rest;
    // The first two fields are the device and the mount point; getline() takes the rest, so that
    // the next round starts on a new line.
    while (mounts >> device >> point && std::getline(mounts, rest)) {
        if (point == wanted) {
            return true;
        }
    }
    return false;
}

Unmount::~Unmount()
{
    // Up to 50 tries with pauses of 100 ms, the first 20 plain and the others lazy. The loop ends
    // as soon as the path is no longer mounted, and does nothing if it never was.
    for (int attempt = 0; attempt < 50 && isMounted(m_path); ++attempt) {
        // A reader that has just closed the file can keep the mount busy for
        // a moment; after a few tries the mount is detached lazily.
        run({"fusermount3", attempt < 20 ? "-u" : "-uz", m_path});
        if (isMounted(m_path)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

bool waitForMount(const std::string& path, cli::test::Process* process)
{
    for (int i = 0; i < 200; ++i) {
        // The mount is checked before the process, so a program that ends after mounting still
        // counts as a success.
        if (isMounted(path)) {
            return true;
        }
        if (process != nullptr && process->hasExited()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

Background::Background(std::vector<std::string> args, const std::string& log)
{
    args[0] = resolve(args[0]);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + log);
    }
    // The descriptor is needed only to start the process, so it is closed here whether the start
    // succeeds or throws.
    try {
        m_process = std::make_unique<cli::test::Process>(args, fd, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

} // namespace quill::view::test
