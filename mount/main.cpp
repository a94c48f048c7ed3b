#include "common/Error.h"
#include "frontend/CommandLine.h"
#include "frontend/DetectReport.h"
#include "frontend/Refusal.h"
#include "frontend/Sizes.h"
#include "frontend/Text.h"
#include "frontend/Usage.h"
#include "join/NbdMember.h"
#include "join/View.h"
#include "mount/FileSystem.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* ProgramName = "quillomere-mount";
constexpr const char* Usage =
    "Usage: quillomere-mount [-b SIZE|auto] [--offset BYTES] [-f] IMAGE IMAGE [IMAGE...] "
    "MOUNTPOINT\n";
using quill::frontend::FailureExit;

int usageError(const std::string& message)
{
    return quill::frontend::usageError(ProgramName, Usage, message);
}

int failure(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", ProgramName, quill::frontend::printable(message).c_str());
    return FailureExit;
}

// Why `path` cannot take the mount, or nothing when it is an empty folder.
// Mounting over files would hide them, so it is refused as mount(8) would not.
std::optional<std::string> mountPointProblem(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return "mount point \"" + path + "\": " + std::strerror(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return "mount point \"" + path + "\" is not a folder";
    }
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()), ::closedir);
    if (!folder) {
        return "mount point \"" + path + "\": " + std::strerror(errno);
    }
    errno = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            return "mount point \"" + path + "\" is not empty";
        }
    }
    if (errno != 0) {
        return "mount point \"" + path + "\": " + std::strerror(errno);
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Mounts the joined image of a striped (RAID-0) volume as one read-only file, "
                 "joined.img, without copying it.",
                 ProgramName};
    quill::frontend::useUsage(app, Usage);
    std::string blockText;
    std::string offsetText = "0";
    std::string timeoutText;
    bool foreground = false;
    std::vector<std::string> arguments;
    app.add_option("-b,--block", blockText,
                   "Block size of the array: bytes, or a number with K or KiB, M or MiB "
                   "(powers of 1024), up to 1 GiB")
        ->required()
        ->type_name("SIZE");
    app.add_option("--offset", offsetText,
                   "Bytes skipped at the start of every image, with the same suffixes as -b "
                   "(default 0)")
        ->type_name("BYTES");
    app.add_option("--timeout", timeoutText,
                   "Seconds an image given as an NBD address may leave every read unanswered "
                   "before the read fails with EIO; default 30")
        ->type_name("SECONDS");
    app.add_flag("-f,--foreground", foreground,
                 "Stay in the foreground; Ctrl-C unmounts (default: background once mounted)");
    app.add_option("arguments", arguments,
                   "Member images in reading order, at least two, then the mount point: an empty "
                   "folder")
        ->type_name("IMAGE... MOUNTPOINT");
    app.set_version_flag("--version", std::string(ProgramName) + " " + QUILL_VERSION);

    if (const auto exitCode = quill::frontend::parseCommandLine(app, argc, argv, usageError)) {
        return *exitCode;
    }
    if (!timeoutText.empty()) {
        const auto timeout = quill::frontend::parseTimeout(timeoutText);
        if (!timeout) {
            return usageError(quill::frontend::badTimeout(timeoutText));
        }
        quill::join::setNbdTimeout(*timeout);
    }
    auto offset = quill::frontend::parseOffset(offsetText);
    if (!offset) {
        return usageError(quill::frontend::badOffset(offsetText));
    }
    auto blockSize = blockText == "auto" ? std::optional<std::int64_t>(0)
                                         : quill::frontend::parseBlockSize(blockText);
    if (!blockSize) {
        return usageError(quill::frontend::badBlockSize(blockText));
    }
    if (arguments.size() < 3) {
        return usageError("at least two images and a mount point are needed");
    }
    std::string mountPoint = arguments.back();
    arguments.pop_back();
    if (blockText == "auto") {
        // The layout found is printed first, and the images come back in
        // reading order.
        int exitCode = 0;
        const auto layout = quill::frontend::detectForJoin(arguments, false, exitCode, ProgramName,
                                                           "nothing mounted");
        if (!layout) {
            return exitCode;
        }
        arguments = layout->images;
        blockSize = layout->blockSize;
        offset = layout->offset;
    }

    try {
        const quill::join::View view(quill::join::Layout{arguments, *blockSize, *offset});
        // An empty joined.img would look like a volume with nothing on it.
        if (const std::string reason =
                quill::frontend::nothingToJoin(view.map(), arguments.front());
            !reason.empty()) {
            return failure(reason);
        }
        if (const auto problem = mountPointProblem(mountPoint)) {
            return failure(*problem);
        }
        // The background process leaves the working folder, and the unmount
        // on the way out must still find the mount point.
        mountPoint = std::filesystem::canonical(mountPoint).string();
        quill::mount::FileSystem fileSystem(view, ProgramName, foreground);
        fileSystem.mount(mountPoint);
        // From here on the file system is mounted; the destructor unmounts
        // it on every way out, so a failure leaves nothing behind.
        if (fuse_daemonize(foreground ? 1 : 0) != 0) {
            return failure("Unable to go to the background");
        }
        return fileSystem.serve() ? 0 : FailureExit;
    } catch (const std::exception& e) {
        return failure(quill::frontend::messageAndReason(e));
    }
}
