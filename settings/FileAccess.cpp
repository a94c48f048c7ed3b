#include "settings/FileAccess.h"

#include "common/Error.h"
#include "join/FileHandle.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::settings {

namespace {

using join::FileHandle;

Error fileError(std::string_view what, std::string_view name)
{
    std::string message(what);
    message += " \"";
    message += name;
    message += '"';
    return Error(message);
}

Error unableToCreate(const std::string& path)
{
    return fileError("Unable to create file", path);
}

bool isDirectory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A new file beside `target`, removed again unless it has been renamed over
// the target, so no failure leaves it behind.
class TemporaryFile {
public:
    TemporaryFile(const std::string& target, const std::string& shownPath)
    {
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::array<char, 16> suffix{};
            std::snprintf(suffix.data(), suffix.size(), ".%08x.tmp", random());
            m_path = target + suffix.data();
            // 0666 lets the umask decide, as for any file the user creates.
            m_file =
                FileHandle(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (m_file.isOpen()) {
                return;
            }
            if (errno != EEXIST) {
                break;
            }
        }
        throw unableToCreate(shownPath);
    }
    ~TemporaryFile()
    {
        m_file = FileHandle();
        if (!m_renamed) {
            ::unlink(m_path.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return m_file.get(); }

    // Durable before the rename, so a crash cannot swap a complete old file
    // for an empty new one.
    void writeAndClose(std::string_view content)
    {
        while (!content.empty()) {
            const ssize_t written = ::write(m_file.get(), content.data(), content.size());
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                throw Error("Stream write error");
            }
            content.remove_prefix(static_cast<std::size_t>(written));
        }
        // Some file systems report a failed write only at the sync or close.
        const bool synced = ::fsync(m_file.get()) == 0;
        const bool closed = m_file.close();
        if (!synced || !closed) {
            throw Error("Stream write error");
        }
    }

    void renameOver(const std::string& target, const std::string& shownPath)
    {
        if (::rename(m_path.c_str(), target.c_str()) != 0) {
            throw unableToCreate(shownPath);
        }
        m_renamed = true;
    }

private:
    std::string m_path;
    FileHandle m_file;
    bool m_renamed = false;
};

// The file a symbolic link leads to, so the rename replaces that file and not
// the link; any other path as it is.
std::string resolvedTarget(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path;
    }
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}

void syncFolder(const std::string& folder)
{
    const FileHandle dir(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.isOpen()) {
        // The rename is done; a folder that cannot be synced is no reason to
        // report the save as failed.
        ::fsync(dir.get());
    }
}

} // namespace

std::optional<std::string> readFileIfExists(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.isOpen()) {
        throw fileError("Unable to open file", path);
    }
    std::string content;
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw Error("Stream read error");
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

void replaceFileContent(const std::string& path, std::string_view content)
{
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (!folder.empty() && !isDirectory(folder)) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        if (!isDirectory(folder)) {
            throw fileError("Could not create directory", folder);
        }
    }

    const std::string target = resolvedTarget(path);
    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    // The rename needs no right on the file itself and would replace a
    // read-only one without complaint. A file that is not to be written stays
    // as it is, also for root, whom the system lets write anything.
    if (replacing && (S_ISDIR(old.st_mode) || (old.st_mode & 0222) == 0 ||
                      ::access(target.c_str(), W_OK) != 0)) {
        throw unableToCreate(path);
    }

    TemporaryFile temporary(target, path);
    if (replacing) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            // Only root may give a file away; for anyone else the new file is
            // theirs, as a file they had written afresh would be.
            [[maybe_unused]] const int ignored = ::fchown(temporary.fd(), old.st_uid, old.st_gid);
        }
        if (::fchmod(temporary.fd(), old.st_mode & 07777) != 0) {
            throw unableToCreate(path);
        }
    }
    temporary.writeAndClose(content);
    temporary.renameOver(target, path);
    syncFolder(target.substr(0, target.rfind('/') + 1));
}

} // namespace quill::settings
