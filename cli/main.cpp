#include "cli/BlockSize.h"
#include "cli/ConsoleProgress.h"
#include "cli/DetectReport.h"
#include "cli/Members.h"
#include "common/Error.h"
#include "join/Join.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* ProgramName = "quillomere-join";
constexpr const char* Usage = "Usage: quillomere-join -b SIZE -o OUTPUT IMAGE IMAGE [IMAGE...]\n"
                              "       quillomere-join --detect [--json] IMAGE IMAGE [IMAGE...]\n";
constexpr int FailureExit = 1;
constexpr int UsageExit = 2;

volatile std::sig_atomic_t g_cancelSignal = 0;

extern "C" void requestCancel(int signal)
{
    g_cancelSignal = signal;
    // The cancel waits for the next checkpoint, which with large blocks can be
    // far away: a second signal ends the program at once, as it does by
    // default.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGINT, &fallback, nullptr);
    sigaction(SIGTERM, &fallback, nullptr);
}

void installCancelHandlers()
{
    struct sigaction action {};
    action.sa_handler = requestCancel;
    sigemptyset(&action.sa_mask);
    // The join stops at its next checkpoint, so a read or write that the
    // signal lands in must carry on rather than fail.
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0)
        throw quill::Error(std::string("Unable to catch SIGINT and SIGTERM: ") +
                           std::strerror(errno));
}

// The one usage line, in the help text as well as after a usage error.
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* /*app*/, std::string /*name*/) const override
    {
        return Usage;
    }
};

int usageError(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more information.\n", ProgramName,
                 message.c_str(), Usage, ProgramName);
    return UsageExit;
}

// The message of an error that ends the run; what was written stays.
int failure(const char* message)
{
    std::fprintf(stderr, "%s: %s\n", ProgramName, message);
    return FailureExit;
}

// The engine composes its output path as directory + "/" + file name; split
// at the last "/" so that it names the text given, character for character
// (a bare file name comes back as "./name", the same file).
void setOutput(quill::join::JoinRequest& request, const std::string& output)
{
    const auto slash = output.rfind('/');
    if (slash == std::string::npos) {
        request.directory = ".";
        request.fileName = output;
    } else {
        request.directory = output.substr(0, slash);
        request.fileName = output.substr(slash + 1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Joins the member images of a striped (RAID-0) volume into one image.",
                 ProgramName};
    app.formatter(std::make_shared<UsageFormatter>());
    std::string blockText;
    std::string output;
    std::vector<std::string> images;
    bool quiet = false;
    bool detectOnly = false;
    bool json = false;
    std::string offsetText = "0";
    app.add_option("-b,--block", blockText,
                   "Block size of the array: bytes, or a number with K or KiB, M or MiB "
                   "(powers of 1024), up to 1 GiB; or auto to find it, the reading order "
                   "and the offset as --detect does, then join (the images in any order)")
        ->type_name("SIZE");
    app.add_option("-o,--output", output, "Output image, created or truncated")
        ->type_name("OUTPUT");
    app.add_option("--offset", offsetText,
                   "Bytes skipped at the start of every image (a metadata area), with the "
                   "units of -b; default 0")
        ->type_name("BYTES");
    app.add_flag("--detect", detectOnly,
                 "Find the block size, the reading order and the offset from the images "
                 "(given in any order), print them with the evidence and join nothing. Reads "
                 "at most the first 320 MiB of each image, a few sectors at its end and a "
                 "few MiB where the volume's structures point. Exit 0 found, 3 nothing "
                 "decided");
    app.add_flag("--json", json, "With --detect: print the result as one JSON object");
    app.add_option("images", images, "Member images in reading order, at least two")
        ->type_name("IMAGE");
    app.add_flag("-q,--quiet", quiet, "Show no progress line and no summary");
    app.set_version_flag("--version", std::string(ProgramName) + " " + QUILL_VERSION);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usageError(e.what());
    }
    if (detectOnly) {
        if (images.size() < 2)
            return usageError("at least two images are needed");
        if (!blockText.empty() || !output.empty())
            return usageError("--detect joins nothing: no -b or -o with it");
        return quill::cli::runDetect(images, json);
    }
    if (json)
        return usageError("--json goes with --detect");
    if (blockText.empty())
        return usageError("--block is required");
    if (output.empty())
        return usageError("--output is required");
    auto offset = quill::cli::parseOffset(offsetText);
    if (!offset)
        return usageError("offset \"" + offsetText + "\" is not a byte count (for example 0, 63K, 1M)");
    auto blockSize = blockText == "auto" ? std::optional<std::int64_t>(0)
                                         : quill::cli::parseBlockSize(blockText);
    if (!blockSize)
        return usageError("block size \"" + blockText +
                          "\" is not a size from 1 byte to 1 GiB (for example 512, 64K, 1M)");
    if (images.size() < 2)
        return usageError("at least two images are needed");
    if (blockText == "auto") {
        int exitCode = 0;
        const auto layout = quill::cli::detectForJoin(images, quiet, exitCode);
        if (!layout)
            return exitCode;
        images = layout->images;
        blockSize = layout->blockSize;
        offset = layout->offset;
    }
    if (*offset != 0)
        return failure("joining from an offset needs the engine's offset support");

    try {
        installCancelHandlers();
    } catch (const quill::Error& e) {
        return failure(e.what());
    }
    const quill::cli::Members members(images, *blockSize);
    for (const std::string& warning : members.lengthWarnings())
        std::fprintf(stderr, "%s: warning: %s\n", ProgramName, warning.c_str());

    quill::join::JoinRequest request;
    request.images = std::move(images);
    setOutput(request, output);
    request.blockSize = *blockSize;
    std::int64_t stripesLeft = 0;
    quill::cli::ConsoleProgress progress(stderr, !quiet && isatty(STDERR_FILENO) == 1,
                                         members.bytesInAll(), stripesLeft, g_cancelSignal);
    try {
        quill::join::runJoin(request, stripesLeft, progress);
    } catch (const std::exception& e) {
        progress.clearLine();
        return failure(e.what());
    }

    if (const int signal = progress.cancelledBy(); signal != 0) {
        std::fprintf(stderr, "%s: cancelled after %" PRId64 " stripes, %" PRId64 " bytes written\n",
                     ProgramName, progress.stripesDone(), progress.bytesAtCancel());
        return 128 + signal;
    }
    if (!quiet)
        progress.printSummary(members.bytesAfter(progress.stripesDone()));
    return 0;
}
