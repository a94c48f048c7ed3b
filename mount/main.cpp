/*
 * Turns a command line into a joined image mounted as a read-only file, and serves it until it is
 * unmounted or interrupted. The words typed are kept as text first, then become one Layout, either
 * from the options or by detection with -b auto. A View opened on that layout supplies the bytes,
 * and a FileSystem built on the View answers the requests. Mistakes in the words end through
 * usageError(), trouble with the view or the mount through failure(), and both hand back the exit
 * code for main() to return. Opening, checking, mounting, going to the background and serving must
 * keep that order.
 */
#include "common/Error.h"
#include "frontend/CommandLine.h"
#include "frontend/DetectReport.h"
#include "frontend/LayoutCheck.h"
#include "frontend/LayoutOptions.h"
#include "frontend/Members.h"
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
#include <utility>
#include <vector>

namespace {

constexpr const char* ProgramName = "quillomere-mount";
constexpr const char* Usage =
    "Usage: quillomere-mount [-b SIZE|auto] [--offset BYTES] [-f [--statistics]] IMAGE IMAGE "
    "[IMAGE...] MOUNTPOINT\n"
    "       quillomere-mount -l 5 [--layout NAME] -b SIZE [--offset BYTES] "
    "[--member-mapfile IMAGE=MAPFILE]... [-f] IMAGE|missing IMAGE IMAGE [IMAGE...] MOUNTPOINT\n";
using quill::frontend::FailureExit;

// Binds the shared usage message to this program's name and text. It has the signature
// parseCommandLine() takes as its callback, so the parser's own complaints and the checks in
// main() come out alike.
int usageError(const std::string& message)
{
    return quill::frontend::usageError(ProgramName, Usage, message);
}

// The message may hold file names, so it goes through printable() before it reaches the terminal.
// Returning the exit code lets a caller report and leave in one statement.
int failure(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", ProgramName, quill::frontend::printable(message).c_str());
    return FailureExit;
}

// Why `path` cannot take the mount, or nothing when it is an empty folder.
// Mounting over files would hide them, so it is refused as mount(8) would not.
std::optional<std::string> mountPointProblem(const std::string& path)
{
    // stat() follows symbolic links, so a link that leads to a folder is accepted as a mount
    // point.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return "mount point \"" + path + "\": " + std::strerror(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return "mount point \"" + path + "\" is not a folder";
    }
    // The unique_ptr closes the folder on each of the returns below; it does not call closedir()
    // for a null pointer, so a failed opendir() needs no care.
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()), ::closedir);
    if (!folder) {
        return "mount point \"" + path + "\": " + std::strerror(errno);
    }
    // readdir() returns null both at the end of the folder and on an error, and leaves errno alone
    // at the end. Cleared here, errno tells the two apart after the loop; without this, a value
    // left from an earlier call could make an empty folder look unreadable.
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
    CLI::App app{"Mounts the joined image of a striped (RAID-0) or parity (RAID-5) volume as one "
                 "read-only file, joined.img, without copying it.",
                 ProgramName};
    quill::frontend::useUsage(app, Usage);
    // The options are taken as plain text, not as numbers, because sizes carry suffixes and the
    // layout's words are read together by parseLayoutWords() further down.
    std::string blockText;
    std::string offsetText = "0";
    std::string levelText = "0";
    std::string layoutText;
    std::string memberSizeText;
    std::vector<std::string> memberOffsetTexts;
    std::vector<std::string> mapfileTexts;
    std::string timeoutText;
    bool foreground = false;
    bool asGiven = false;
    bool statistics = false;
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
    app.add_option("-l,--level", levelText,
                   "0: striped (default); 4: a parity block on the last member; 5: a parity "
                   "block that rotates. With parity a member's lost bytes are rebuilt from the "
                   "others as they are read")
        ->type_name("0|4|5");
    app.add_option("--layout", layoutText,
                   "With --level 5, where the parity lies: left-symmetric (default), "
                   "left-asymmetric, right-symmetric, right-asymmetric, parity-first, "
                   "parity-last, or ls, la, rs, ra")
        ->type_name("NAME");
    app.add_option("--member-size", memberSizeText,
                   "The length of the data area on every member after the offset, with the "
                   "suffixes of -b (md's Used Dev Size): what follows it is no part of the "
                   "array; default all of the shortest member")
        ->type_name("BYTES");
    app.add_option("--member-offset", memberOffsetTexts,
                   "IMAGE=BYTES: where that member's data area starts, over --offset, with the "
                   "suffixes of -b (repeatable)")
        ->type_name("IMAGE=BYTES")
        // One a time: the members follow.
        ->allow_extra_args(false);
    app.add_option("--member-mapfile", mapfileTexts,
                   "GNU ddrescue's mapfile of how a member image was made: the bytes it does not "
                   "mark finished are no data; rebuilt with --level 5, else a read of them fails "
                   "(repeatable)")
        ->type_name("IMAGE=MAPFILE")
        // One mapfile a time: the members follow.
        ->allow_extra_args(false);
    app.add_option("--timeout", timeoutText,
                   "Seconds an image given as an NBD address may leave every read unanswered "
                   "before the read fails with EIO; default 30")
        ->type_name("SECONDS");
    app.add_flag("--as-given", asGiven,
                 "Mount in the layout given even where the volume's structures in the images "
                 "show another with high confidence (by default nothing is mounted then, exit "
                 "3, with the layout found and its command)");
    app.add_flag("-f,--foreground", foreground,
                 "Stay in the foreground; Ctrl-C unmounts (default: background once mounted)");
    app.add_flag("--statistics", statistics,
                 "With -f: once unmounted, say how the reads were answered (moved from the "
                 "members' files, copied, failed)");
    // The images and the mount point arrive in one list, since the parser cannot tell where the
    // images end; the last word is split off below.
    app.add_option("arguments", arguments,
                   "Member images in reading order, at least two (three with --level 5), then the "
                   "mount point: an empty folder. One member may be the word missing in its "
                   "place (a file of that name is ./missing)")
        ->type_name("IMAGE... MOUNTPOINT");
    app.set_version_flag("--version", std::string(ProgramName) + " " + QUILL_VERSION);

    if (const auto exitCode = quill::frontend::parseCommandLine(app, argc, argv, usageError)) {
        return *exitCode;
    }
    // Given empty, it is refused as any other value that is no number.
    if (app.count("--timeout") > 0) {
        // The timeout is set before the view is opened below, so it is already in place when
        // members given as NBD addresses are first used.
        const auto timeout = quill::frontend::parseTimeout(timeoutText);
        if (!timeout) {
            return usageError(quill::frontend::badTimeout(timeoutText));
        }
        quill::join::setNbdTimeout(*timeout);
    }
    // --as-given skips the comparison of the layout typed with the one found in the images. With
    // auto the layout is itself the one found, so there would be nothing to overrule.
    if (blockText == "auto" && asGiven) {
        return usageError("--as-given goes with a layout given, not with -b auto");
    }
    // Counts the mount point too: "a.img b.img /mnt" makes 3 and passes, "a.img /mnt" makes 2 and
    // is refused. The level is not looked at here.
    if (arguments.size() < 3) {
        return usageError("at least two images and a mount point are needed");
    }
    std::string mountPoint = arguments.back();
    arguments.pop_back();
    // Reads of a missing member's blocks fail without redundancy rather
    // than show zeros, so a striped mount may lack one too.
    const auto optionGiven = [&](const char* option, const std::string& text) {
        // Tells an option typed from its default: levelText is "0" both without --level and with
        // "--level 0", but the first gives nothing and the second gives "0".
        return app.count(option) > 0 ? std::optional<std::string>(text) : std::nullopt;
    };
    quill::frontend::LayoutGiven given;
    try {
        given = quill::frontend::parseLayoutWords(
            quill::frontend::LayoutWords{blockText, offsetText, optionGiven("--level", levelText),
                                         optionGiven("--layout", layoutText), arguments,
                                         optionGiven("--member-size", memberSizeText),
                                         memberOffsetTexts},
            quill::frontend::CommandLineNames, true);
    } catch (const quill::Error& e) {
        return usageError(e.what());
    }
    quill::join::Layout layout = std::move(given.layout);
    if (given.autoBlock) {
        // The layout found is printed first, and the images come back in
        // reading order; it is taken whole, with whatever level it has.
        int exitCode = 0;
        // When nothing is returned, exitCode has been set to what the program is to end with, so
        // no further message is printed here.
        auto detected = quill::frontend::detectForJoin(arguments, false, exitCode, ProgramName,
                                                       "nothing mounted");
        if (!detected) {
            return exitCode;
        }
        // The assignment below replaces the whole layout, so the member size read from the command
        // line is put aside and set again afterwards. Without --member-size this carries over
        // whatever parseLayoutWords() left there.
        const std::optional<std::int64_t> memberSize = layout.memberSize;
        layout = std::move(*detected);
        layout.memberSize = memberSize;
    }
    // Read after detection, because each IMAGE=MAPFILE is matched against the members of the final
    // layout, which detection may have replaced.
    std::vector<quill::join::MemberMapfile> mapfiles;
    try {
        for (const std::string& typed : mapfileTexts) {
            mapfiles.push_back(quill::frontend::parseMemberMapfile(
                typed, quill::frontend::MemberList{layout.images, layout.missing, layout.alsoMissing}));
        }
    } catch (const quill::Error& e) {
        return usageError(e.what());
    }

    try {
        // Declared before the FileSystem, which is built on a reference to it: locals are
        // destroyed in reverse order, so the unmount comes before the members are closed. The
        // mapfiles are moved in, and the code below uses the texts typed instead.
        const quill::join::View view(layout, *quill::join::systemFileLayer(), std::move(mapfiles));
        for (const std::string& warning : view.warnings())
            std::fprintf(stderr, "%s: warning: %s\n", ProgramName,
                         quill::frontend::printable(warning).c_str());
        // An empty joined.img would look like a volume with nothing on it.
        if (const std::string reason =
                quill::frontend::nothingToJoin(view.map(), view.layout().images.front());
            !reason.empty()) {
            return failure(reason);
        }
        // With the members open, so that one whose reads hang holds only
        // the check's reads.
        if (blockText != "auto" && !asGiven) {
            // Gathers the rest of this command, the mount point and options that are not part of
            // the layout, so that a refusal can show a command to run with the layout found.
            quill::frontend::CommandShape shape{ProgramName, {}, {mountPoint}, {}};
            // An empty value was refused earlier, so empty here means that --timeout was not
            // given.
            if (!timeoutText.empty()) {
                shape.options.insert(shape.options.end(), {"--timeout", timeoutText});
            }
            for (const std::string& typed : mapfileTexts) {
                shape.options.insert(shape.options.end(), {"--member-mapfile", typed});
            }
            if (foreground) {
                shape.options.push_back("-f");
            }
            if (const auto refused =
                    quill::frontend::refuseContradictedLayout(layout, shape, "mount")) {
                return *refused;
            }
        }
        if (const auto problem = mountPointProblem(mountPoint)) {
            return failure(*problem);
        }
        // The background process leaves the working folder, and the unmount
        // on the way out must still find the mount point.
        mountPoint = std::filesystem::canonical(mountPoint).string();
        quill::mount::FileSystem fileSystem(view, ProgramName, foreground);
        // Mounted before going to the background, so a refusal by the system still reaches the
        // terminal and the exit code.
        fileSystem.mount(mountPoint);
        // From here on the file system is mounted; the destructor unmounts
        // it on every way out, so a failure leaves nothing behind.
        if (fuse_daemonize(foreground ? 1 : 0) != 0) {
            return failure("Unable to go to the background");
        }
        const bool served = fileSystem.serve();
        if (statistics) {
            // Taken once serve() has returned, so the numbers cover the whole time the image was
            // mounted.
            const quill::mount::ReadCounts counts = fileSystem.counts();
            std::fprintf(stderr,
                         "%s: reads: %llu spliced, %llu copied (%llu after a failed splice), "
                         "%llu failed; bytes spliced: %llu, made in memory beside them: %llu\n",
                         ProgramName, static_cast<unsigned long long>(counts.spliced),
                         static_cast<unsigned long long>(counts.copied),
                         static_cast<unsigned long long>(counts.copiedAfterSplice),
                         static_cast<unsigned long long>(counts.failed),
                         static_cast<unsigned long long>(counts.splicedBytes),
                         static_cast<unsigned long long>(counts.madeBytes));
        }
        return served ? 0 : FailureExit;
    } catch (const std::exception& e) {
        // By the time this runs, leaving the block above has destroyed the FileSystem and the
        // View, so a mount made there is already detached when the message is printed.
        return failure(quill::frontend::messageAndReason(e));
    }
}
