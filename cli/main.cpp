/*
 * Turns the command line into one join, or with --detect one detection, and the outcome into
 * messages and an exit code. main parses and checks the options and passes join a LayoutChoice;
 * join builds a JoinRequest from it and runs the engine with a ConsoleProgress as observer,
 * wrapped in LayoutChecked when a typed layout is to be held against the data. finish then reports
 * what the progress gathered and settles the exit code. The signal handler only raises
 * g_cancelSignal and speaks once; stopping is left to the code that is handed the flag.
 */
#include "cli/ConsoleProgress.h"
#include "cli/DetectCommand.h"
#include "frontend/Mapfile.h"
#include "common/Error.h"
#include "frontend/CommandLine.h"
#include "frontend/DetectReport.h"
#include "frontend/LayoutCheck.h"
#include "frontend/LayoutOptions.h"
#include "frontend/Members.h"
#include "frontend/Sizes.h"
#include "frontend/Text.h"
#include "frontend/Usage.h"
#include "join/Join.h"
#include "join/NbdMember.h"
#include "join/TransferError.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* ProgramName = "quillomere-join";
constexpr const char* Usage =
    "Usage: quillomere-join -b SIZE -o OUTPUT IMAGE IMAGE [IMAGE...]\n"
    "       quillomere-join -l 5 [--layout NAME] -b SIZE -o OUTPUT IMAGE IMAGE IMAGE [IMAGE...]\n"
    "       quillomere-join --detect [--json] IMAGE IMAGE [IMAGE...]\n";
using quill::frontend::FailureExit;
// The join ran to its end but left zeros where data could not be read. finish sets it only over a
// code of 0, so a failure or a cancel keeps its own.
constexpr int UnreadableExit = 4;
// Goes over 0 and over UnreadableExit, but not over a failure or a cancel; see the end of finish.
constexpr int ParityMismatchExit = 5;

// 0 until a signal comes, then its number. volatile sig_atomic_t is the type that a handler may
// write while the interrupted code reads it.
volatile std::sig_atomic_t g_cancelSignal = 0;
// Whether the acknowledgement first wipes a progress line on the terminal.
volatile std::sig_atomic_t g_wipeLine = 0;

// Runs between any two instructions of the join, so it may call only what POSIX allows in a
// handler: write() rather than fprintf, whose buffer or lock the interrupted code may be holding.
extern "C" void requestCancel(int signal)
{
    g_cancelSignal = signal;
    // Said at once: the current stripe may take a while with large blocks.
    static const char Wiped[] = "\r\033[Kquillomere-join: cancelling after the current stripe...\n";
    // Skipping 4 characters drops the carriage return and the three of the erase sequence (escape,
    // bracket, K), which would show up as rubbish in a log file.
    const char* message = g_wipeLine != 0 ? Wiped : Wiped + 4;
    if (::write(STDERR_FILENO, message, std::strlen(message)) < 0) {
        // Nothing to do: the cancel goes on without its message.
    }
    // The stripe may be far from done: a second signal ends the program at
    // once, as it does by default.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    // Both signals go back to their default, whichever came first, so a SIGINT followed by a
    // SIGTERM ends the program too.
    sigaction(SIGINT, &fallback, nullptr);
    sigaction(SIGTERM, &fallback, nullptr);
}

// Has to run before the engine starts; until then either signal ends the program by its default
// action, with no report from finish. Throws quill::Error when a handler cannot be set, which join
// turns into a plain failure before anything is created.
void installCancelHandlers()
{
    struct sigaction action {};
    action.sa_handler = requestCancel;
    sigemptyset(&action.sa_mask);
    // The join stops after its current stripe, so a read or write that the
    // signal lands in must carry on rather than fail.
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0)
        throw quill::Error(std::string("Unable to catch SIGINT and SIGTERM: ") +
                           std::strerror(errno));
}

// Binds the program's name and usage text, which leaves the one-argument form that main hands to
// parseCommandLine as its callback for errors.
int usageError(const std::string& message)
{
    return quill::frontend::usageError(ProgramName, Usage, message);
}

// The message of an error that ends the run; what was written stays.
int failure(const std::exception& error)
{
    std::fprintf(stderr, "%s: %s\n", ProgramName, quill::frontend::failureText(error).c_str());
    return FailureExit;
}

// A failure while the join ran says where, with the system's reason.
int transferFailure(const quill::join::TransferError& e)
{
    const bool reading = e.direction() == quill::join::TransferError::Direction::Read;
    std::string where;
    // A negative position means that the error belongs to no single byte: the data was handed over
    // and the flush failed. Position 0 is a real one, the first byte, hence >= and not >.
    if (e.position() >= 0)
        where = std::string(reading ? "read" : "write") + " error at byte " +
                std::to_string(e.position());
    else
        where = "flushing it to the disk failed";
    std::fprintf(stderr, "%s: \"%s\": %s: %s\n", ProgramName,
                 quill::frontend::printable(e.file()).c_str(), where.c_str(),
                 quill::frontend::printable(e.reason()).c_str());
    return FailureExit;
}

// Once the reading began, every way out says what could not be read and
// leaves the mapfile: after a failure (a full disk), a cancel or success
// alike. `exitCode` is the run's own; a mapfile that cannot be written makes
// it a failure, for the record of which zeros are fake is lost.
int finish(quill::cli::ConsoleProgress& progress, const quill::join::JoinRequest& request,
           bool quiet, bool json, int exitCode)
{
    // Row and area reports carry member indexes, which are looked up in this list. It must
    // therefore be the request's own, in the order the engine joined, and not the order typed,
    // which -b auto may have changed.
    const std::vector<std::string>& images = request.images;
    // Levels that keep copies and levels that keep parity share the code below; this picks the
    // wording and, for mismatches, the branch that gives the advice.
    const bool copies = quill::join::keepsCopies(*request.level);
    const char* const from = copies ? "read from another copy" : "rebuilt from parity";
    const quill::join::JoinProgress& done = progress.progress();
    const quill::cli::UnreadableLog& unreadable = progress.unreadableAreas();
    const int signal = progress.cancelledBy();
    // A run that already failed keeps its failure code even if a signal came as well. Otherwise
    // the code follows the shell's convention of 128 plus the signal: 130 for SIGINT (2), 143 for
    // SIGTERM (15).
    if (exitCode == 0 && signal != 0) {
        std::fprintf(stderr, "%s: cancelled after %s, %" PRId64 " bytes written\n", ProgramName,
                     quill::frontend::countOf(done.stripesDone, "stripe").c_str(),
                     done.bytesWritten);
        exitCode = 128 + signal;
    } else if (exitCode == 0 && !quiet) {
        progress.printSummary();
    }
    // Said whatever the exit code, and without changing it: the lost member's bytes were made up
    // from the others, so the loss alone does not spoil the output.
    if (const auto& lost = progress.lostMember())
        std::fprintf(stderr,
                     "%s: \"%s\" was lost at byte %" PRId64 " (%s): its bytes from there on were "
                     "%s, as a missing member's\n",
                     ProgramName, quill::frontend::printable(images[lost->member]).c_str(),
                     lost->memberPosition, quill::frontend::printable(lost->reason).c_str(), from);
    // These are the bytes that nothing could make good. The list is printed even with --quiet,
    // since the zeros look like data in the output and nothing else on the terminal tells them
    // apart.
    if (!unreadable.empty()) {
        std::fprintf(stderr,
                     "%s: %" PRId64 " bytes could not be read and are zeros in the output:\n",
                     ProgramName, unreadable.bytes());
        for (const std::string& line : unreadable.lines(images))
            std::fprintf(stderr, "  %s\n", quill::frontend::printable(line).c_str());
        if (exitCode == 0)
            exitCode = UnreadableExit;
    }
    // Unlike the areas above, these hold the right data in the output, so they are listed but
    // leave the exit code alone.
    const quill::cli::UnreadableLog& rebuilt = progress.rebuiltAreas();
    if (!rebuilt.empty()) {
        std::fprintf(stderr,
                     "%s: %" PRId64 " bytes could not be read and were %s, exactly:\n",
                     ProgramName, rebuilt.bytes(), from);
        for (const std::string& line : rebuilt.lines(images, "the output, rebuilt"))
            std::fprintf(stderr, "  %s\n", quill::frontend::printable(line).c_str());
    }
    // Copies that differ show only that some member is stale, not which, so this branch lists the
    // members that differ and leaves the choice to a trial join. The parity branch below can
    // sometimes name the member.
    if (progress.mismatchRows() > 0 && copies) {
        std::fprintf(stderr,
                     "%s: the copies do not match in %s of %" PRId64
                     ": a member holds other data than its copies (most often one that dropped "
                     "out of the array long ago and is stale). The output holds the first "
                     "copy's data as read. First rows:\n",
                     ProgramName, quill::frontend::countOf(progress.mismatchRows(), "row").c_str(),
                     done.stripesDone);
        for (const quill::join::ParityMismatch& row : progress.firstMismatches()) {
            std::string members;
            for (const std::size_t member : row.members)
                members += std::string(members.empty() ? "" : ", ") + "\"" +
                           quill::frontend::printable(images[member]) + "\"";
            // Ranges are printed with both ends included, hence the - 1: a row at output position
            // 4096 with a length of 4096 shows as 4096-8191.
            std::fprintf(stderr,
                         "  row %" PRId64 ": output bytes %" PRId64 "-%" PRId64 ", bytes %" PRId64
                         "-%" PRId64 " of %s differ\n",
                         row.stripe, row.outputPosition, row.outputPosition + row.length - 1,
                         row.memberPosition, row.memberPosition + row.memberLength - 1,
                         members.c_str());
        }
        std::fprintf(stderr,
                     "%s: to find the stale member, join again with each suspect given as the "
                     "word missing in its place and compare the outputs (a file system check "
                     "tells the right one)\n",
                     ProgramName);
    } else if (progress.mismatchRows() > 0) {
        std::fprintf(stderr,
                     "%s: parity does not match in %s of %" PRId64
                     ": a member holds other data than when the parity was written (most often "
                     "one that dropped out of the array long ago and is stale). The output holds "
                     "the data as read. First rows:\n",
                     ProgramName, quill::frontend::countOf(progress.mismatchRows(), "row").c_str(),
                     done.stripesDone);
        // row.member is set only when the check could pin the row on one member. The string built
        // for it is a temporary, but it lives until the end of the full expression, so the pointer
        // from c_str() holds throughout the fprintf call.
        for (const quill::join::ParityMismatch& row : progress.firstMismatches())
            std::fprintf(stderr,
                         "  row %" PRId64 ": output bytes %" PRId64 "-%" PRId64
                         ", bytes %" PRId64 "-%" PRId64 " of every member%s\n",
                         row.stripe, row.outputPosition, row.outputPosition + row.length - 1,
                         row.memberPosition, row.memberPosition + row.memberLength - 1,
                         row.member ? (", P and Q lay it on \"" +
                                       quill::frontend::printable(images[*row.member]) + "\" alone")
                                          .c_str()
                                    : "");
        // Q weighs each data block by where it lies: with P and Q a wrong
        // order, layout or block size fails the check in every row, which a
        // stale member does only where it was written since.
        if (request.level->canLoseMembers(2))
            std::fprintf(stderr,
                         "%s: with P and Q the check also tests which member holds which block: "
                         "a wrong order, layout or block size fails it in (nearly) every row\n",
                         ProgramName);
        // One count per member, by its index in images: the number of rows in which P and Q
        // pointed at that member alone.
        const std::vector<std::int64_t>& blamed = progress.blamedRows();
        const auto most = std::max_element(blamed.begin(), blamed.end());
        // Names a member only when it is blamed in at least 2 rows and in at least half of those
        // that mismatch. Of 10 such rows, 5 are enough (2 * 5 >= 10) and 4 are not; a single row
        // blamed on one member is not enough either. The test against end() comes first because
        // max_element returns end() for an empty list, which must not be dereferenced.
        if (most != blamed.end() && *most >= 2 && 2 * *most >= progress.mismatchRows()) {
            const auto stale = static_cast<std::size_t>(most - blamed.begin());
            quill::join::Layout again{images, request.blockSize, request.offset, request.level,
                                      stale, request.memberSize};
            // The member is left out in both places that say so: its index went into the layout
            // above, and here its name gives way to the word for a missing member, which is what
            // the printed command must show. The message below still takes the real name from
            // images, which is untouched because `again` holds its own copy.
            again.images[stale] = std::string(quill::join::MissingMember);
            std::fprintf(stderr,
                         "%s: P and Q name \"%s\" as the one member other than the rest of its "
                         "row in %s: it is stale. Joined again with it missing, the image is "
                         "right:\n  %s\n",
                         ProgramName, quill::frontend::printable(images[stale]).c_str(),
                         quill::frontend::countOf(*most, "row").c_str(),
                         quill::frontend::joinCommand(again).c_str());
        } else {
            std::fprintf(stderr,
                         "%s: to find the stale member, join again with each suspect given as the "
                         "word missing in its place and compare the outputs (a file system check "
                         "tells the right one); --detect names it when it can\n",
                         ProgramName);
        }
    }
    // Comes after the reports so that it sees the code they settled on: 0 and 4 become 5, while 1
    // and 130 stay. Unreadable areas are still listed above when the mismatch takes over the code.
    if (progress.mismatchRows() > 0 && (exitCode == 0 || exitCode == UnreadableExit))
        exitCode = ParityMismatchExit;
    // Stands before the JSON so that exit_code there equals the code returned. A failure here
    // replaces any earlier code, a cancel's or a mismatch's included.
    try {
        progress.writeMapfile();
    } catch (const quill::Error& e) {
        failure(e);
        exitCode = FailureExit;
    }
    // The object goes to standard output and the messages above to standard error, so a program
    // reading the output gets nothing but JSON.
    if (json) {
        nlohmann::json out;
        out["exit_code"] = exitCode;
        out["stripes_done"] = done.stripesDone;
        out["bytes"] = done.bytesWritten;
        out["bytes_shared"] = done.bytesShared;
        out["bytes_copied_in_kernel"] = done.bytesCopied;
        // bytes counts everything that reached the output by whatever way; this is the part that
        // was neither shared nor copied by the kernel. With 1000 in all, 600 shared and 300
        // copied, it is 100.
        out["bytes_written"] = done.bytesWritten - done.bytesShared - done.bytesCopied;
        out["kernel_refusals"] = done.kernelRefusals;
        out["unreadable_bytes"] = unreadable.bytes();
        out["rebuilt_bytes"] = rebuilt.bytes();
        out["parity_mismatch_rows"] = progress.mismatchRows();
        std::printf("%s\n", out.dump().c_str());
    }
    return exitCode;
}

// What the command line says, as parsed.
struct Options {
    // Sizes stay text until main parses them, so that an error can quote what was typed and the
    // word auto can stand in for a number.
    std::string blockText;
    std::string output;
    std::vector<std::string> images;
    bool quiet = false;
    bool fillUnreadable = false;
    std::string mapfile;
    bool detectOnly = false;
    bool json = false;
    bool plainCopy = false;
    bool asGiven = false;
    // The defaults are ordinary texts, so the text alone cannot tell a typed 0 from none given.
    // Where that matters, the Option pointers below answer it through count().
    std::string offsetText = "0";
    std::string levelText = "0";
    std::string layoutText;
    std::string memberSizeText;
    std::vector<std::string> memberOffsetTexts;
    bool noParityCheck = false;
    std::vector<std::string> memberMapfiles;
    std::string timeoutText;
    // Set by defineOptions and owned by the CLI::App, so they are valid only while the app in main
    // lives.
    CLI::Option* outputOption = nullptr;
    CLI::Option* levelOption = nullptr;
    CLI::Option* layoutOption = nullptr;
    CLI::Option* memberSizeOption = nullptr;
};

// Binds each option to a field of `o` by reference: parsing writes through those references later,
// so `o` must not be moved or destroyed before the parse is done. Checks that depend on several
// options are left to main, apart from --mapfile, which is tied to --fill-unreadable here.
void defineOptions(CLI::App& app, Options& o)
{
    app.add_option("-b,--block", o.blockText,
                   "Block size of the array: bytes, or a number with K or KiB, M or MiB, G "
                   "or GiB (powers of 1024, in any case), up to 1 GiB; or auto to find it, "
                   "the reading order and the offset as --detect does, then join (the "
                   "images in any order)")
        ->type_name("SIZE");
    o.outputOption = app.add_option("-o,--output", o.output, "Output image, created or truncated")
                         ->type_name("OUTPUT");
    app.add_option("--offset", o.offsetText,
                   "Bytes skipped at the start of every image (a metadata area), with the "
                   "units of -b; default 0")
        ->type_name("BYTES");
    app.add_flag("--detect", o.detectOnly,
                 "Find the block size, the reading order and the offset from the images "
                 "(given in any order), print them with the evidence and join nothing. Reads "
                 "at most the first 320 MiB of each image, a few sectors at its end and a "
                 "few MiB where the volume's structures point. Exit 0 found, 3 nothing "
                 "decided");
    app.add_flag("--json", o.json,
                 "Print the result as one JSON object: with --detect the layout found; with a "
                 "join, once it ends, its bytes shared, copied by the kernel and written");
    app.add_flag("--copy", o.plainCopy,
                 "Read every byte and write it: share no blocks of the output with the images' "
                 "files and copy nothing in the kernel (by default, where the output and an "
                 "image lie on one file system, their blocks are shared, which reads nothing)");
    app.add_flag("--as-given", o.asGiven,
                 "Join in the layout given even where the volume's structures in the images "
                 "show another with high confidence (by default the join is then refused with "
                 "exit 3, the layout found and its command)");
    o.levelOption = app.add_option("-l,--level", o.levelText,
                                   "RAID level: 0 (striped, the default), 1 (copies on every "
                                   "member), 4 (a parity block on the last member), 5 (a parity "
                                   "block that rotates), 6 (two, P and Q; any two members "
                                   "missing) or 10 (striped copies); 4 and 5 take three members "
                                   "at least, 6 four")
                        ->type_name("LEVEL");
    o.layoutOption =
        app.add_option("--layout", o.layoutText,
                       "With --level 5: where the parity lies, by the Linux md driver's names: "
                       "left-symmetric (the default), left-asymmetric, right-symmetric, "
                       "right-asymmetric, parity-first, parity-last, or ls, la, rs, ra; with "
                       "--level 6 also left-asymmetric-6, right-asymmetric-6, "
                       "left-symmetric-6, right-symmetric-6, parity-first-6 (Q on the last "
                       "member) and DDF's ddf-zero-restart, ddf-N-restart, ddf-N-continue; with "
                       "--level 10: md's n2 (the default), n3, f2, f3, o2 or o3")
            ->type_name("NAME");
    o.memberSizeOption =
        app.add_option("--member-size", o.memberSizeText,
                       "The length of the data area on every member after the offset, with the "
                       "units of -b (md's Used Dev Size): what follows it, metadata as a rule, "
                       "is no part of the array; default all of the shortest member")
            ->type_name("BYTES");
    app.add_option("--member-offset", o.memberOffsetTexts,
                   "IMAGE=BYTES: where that member's data area starts, over --offset (metadata "
                   "of another length ahead of it), with the units of -b. Repeatable")
        ->type_name("IMAGE=BYTES")
        // One a time: the members follow.
        ->allow_extra_args(false);
    app.add_flag("--no-parity-check", o.noParityCheck,
                 "With --level 5 and every member there: do not check that every row's parity "
                 "matches, nor with --level 1 or 10 that the copies do (by default a mismatch "
                 "is reported and the exit is 5)");
    app.add_option("--member-mapfile", o.memberMapfiles,
                   "IMAGE=MAPFILE: GNU ddrescue's mapfile of how that member image was made; "
                   "what it does not mark finished (+) counts as unreadable, though the image "
                   "holds zeros there: rebuilt from parity with --level 5, else lost. Repeatable")
        ->type_name("IMAGE=MAPFILE")
        // One mapfile a time: the members follow.
        ->allow_extra_args(false);
    app.add_option("images", o.images,
                   "Member images in reading order, at least two (three with --level 5); the "
                   "word missing stands for a lost member in its place (a file of that name is "
                   "./missing): rebuilt from parity with --level 5, zeros with "
                   "--fill-unreadable at level 0")
        ->type_name("IMAGE");
    app.add_flag("-q,--quiet", o.quiet, "Show no progress line and no summary");
    // Kept in a variable because --mapfile names it in needs(): the parser then refuses --mapfile
    // without --fill-unreadable by itself.
    CLI::Option* fill = app.add_flag(
        "--fill-unreadable", o.fillUnreadable,
        "Read a block that fails again sector by sector, write what still fails as zeros and go "
        "on; list the unreadable areas at the end (exit 4)");
    app.add_option("--mapfile", o.mapfile,
                   "With --fill-unreadable: write a GNU ddrescue mapfile of the output, the "
                   "unreadable areas bad (-), the rest rescued (+)")
        ->type_name("FILE")
        ->needs(fill);
    app.add_option("--timeout", o.timeoutText,
                   "Seconds an image given as an NBD address (nbd://HOST/EXPORT, "
                   "nbd+unix:///EXPORT?socket=PATH) may leave every read unanswered before the "
                   "read fails; default 30")
        ->type_name("SECONDS");
    app.set_version_flag("--version", std::string(ProgramName) + " " + QUILL_VERSION);
}

// What the command line says of the layout beyond block size and offset.
struct LayoutChoice {
    // Points at a level object that is not owned here, so copying a LayoutChoice copies only the
    // pointer.
    const quill::join::Level* level = &quill::join::PlainStriping;
    std::optional<std::int64_t> memberSize;
    std::vector<std::int64_t> memberOffsets;
    quill::frontend::MemberList members;
    std::vector<quill::join::MemberMapfile> mapfiles;
};

// The join command for another layout, with the options given that are not
// the layout's.
quill::frontend::CommandShape commandKeepingOptions(const Options& o)
{
    // Starts with the program name and three empty parts; the lines below fill options and
    // parityOptions. --as-given has no line here because join builds this command only when that
    // option was not typed.
    quill::frontend::CommandShape shape{ProgramName, {}, {}, {}};
    if (o.quiet)
        shape.options.push_back("-q");
    if (o.fillUnreadable)
        shape.options.push_back("--fill-unreadable");
    if (o.plainCopy)
        shape.options.push_back("--copy");
    if (o.json)
        shape.options.push_back("--json");
    // Option and value go in as two separate words, so a file name with spaces stays one argument.
    if (!o.mapfile.empty())
        shape.options.insert(shape.options.end(), {"--mapfile", o.mapfile});
    if (!o.timeoutText.empty())
        shape.options.insert(shape.options.end(), {"--timeout", o.timeoutText});
    for (const std::string& typed : o.memberMapfiles)
        shape.options.insert(shape.options.end(), {"--member-mapfile", typed});
    // Not conditional like the others: main has refused a join without an output before this can
    // run.
    shape.options.insert(shape.options.end(), {"-o", o.output});
    // Kept apart from the other options because it does not suit every layout: main refuses it at
    // a level without redundancy, and the command may be for another level than the one typed.
    if (o.noParityCheck)
        shape.parityOptions.push_back("--no-parity-check");
    return shape;
}

// Thrown out of the observer's planned() to leave runJoin, and caught in join. It is no
// std::exception, so the general handler there does not take it and print a second message; it
// carries only the exit code, as the refusal has been printed by then.
struct LayoutContradicted {
    int exitCode;
};

// The progress, with the layout checked against the data once the members
// are open and before the output is created: opened first, a member whose
// reads hang holds only the check's reads, not the join's open. A cancel
// ends the check; the join then stops before its first stripe. The refusal
// is said also when quiet.
class LayoutChecked final : public quill::join::JoinObserver {
public:
    LayoutChecked(quill::cli::ConsoleProgress& progress, quill::frontend::CommandShape command)
        : m_progress(progress), m_command(std::move(command))
    {
    }
    // The progress hears of the plan first, then the check runs. Throwing here is what stops the
    // join, since planned() returns nothing that could refuse.
    void planned(const quill::join::JoinPlan& plan) override
    {
        m_progress.planned(plan);
        // The layout checked is the plan's, not the one in the request. The address of the cancel
        // flag goes along so that a signal can end the check before its time is up.
        if (const auto refused = quill::frontend::refuseContradictedLayout(
                plan.layout, m_command, "join", quill::frontend::GivenLayoutCheckTime,
                &g_cancelSignal))
            throw LayoutContradicted{*refused};
    }
    // This and the calls below pass on unchanged. finish reads its figures, areas and mismatches
    // from the wrapped progress, so an event dropped here would be missing from the report and
    // could leave the exit code at 0.
    void sizesAnnounced(const quill::join::JoinPlan& plan) override
    {
        m_progress.sizesAnnounced(plan);
    }
    void runStarted(const quill::join::JoinPlan& plan) override { m_progress.runStarted(plan); }
    void stripeDone(const quill::join::JoinProgress& p) override { m_progress.stripeDone(p); }
    void checkpoint(const quill::join::JoinProgress& p) override { m_progress.checkpoint(p); }
    void runEnded(const quill::join::JoinProgress& p) override { m_progress.runEnded(p); }
    void copying(const quill::join::JoinProgress& p) override { m_progress.copying(p); }
    void unreadable(const quill::join::UnreadableArea& a) override { m_progress.unreadable(a); }
    void rebuilt(const quill::join::UnreadableArea& a) override { m_progress.rebuilt(a); }
    void parityMismatch(const quill::join::ParityMismatch& row) override
    {
        m_progress.parityMismatch(row);
    }
    void waiting(const quill::join::JoinProgress& p) override { m_progress.waiting(p); }

private:
    // A reference, not a copy: join goes on using the same progress after this wrapper is gone, so
    // it must outlive the wrapper.
    quill::cli::ConsoleProgress& m_progress;
    quill::frontend::CommandShape m_command;
};

// Runs the join the options ask for, block size and offset already read
// (a block size of 0 with -b auto), and says how it went.
int join(Options& o, std::int64_t blockSize, std::int64_t offset, LayoutChoice choice)
{
    // Refused before anything is detected, created or written, as an output
    // that cannot be created is.
    if (!o.mapfile.empty()) {
        try {
            quill::cli::checkMapfilePath(o.mapfile);
        } catch (const quill::Error& e) {
            return failure(e);
        }
    }
    // The detection supplies what was not typed: reading order, block size, offset, level, missing
    // member and member size all replace what the caller passed. It runs before the cancel
    // handlers are installed, so a signal during it is not turned into an orderly cancel.
    if (o.blockText == "auto") {
        int exitCode = 0;
        const auto layout = quill::frontend::detectForJoin(o.images, o.quiet, exitCode);
        if (!layout)
            return exitCode;
        // o.images is replaced as well as choice.members, because both the request and the
        // progress below take their names from it. With the typed order left in place, the images
        // would be joined in the wrong order.
        o.images = layout->images;
        blockSize = layout->blockSize;
        offset = layout->offset;
        choice.level = layout->level;
        choice.members.images = layout->images;
        choice.members.missing = layout->missing;
        choice.memberSize = layout->memberSize;
    }

    try {
        installCancelHandlers();
    } catch (const quill::Error& e) {
        return failure(e);
    }
    // Standard error is the one tested, since the progress line goes there; standard output may be
    // redirected without changing anything.
    const bool onTerminal = !o.quiet && isatty(STDERR_FILENO) == 1;
    // Set only after the handlers are in place, which does no harm: a signal in between finds 0
    // and prints without wiping, and no progress line has been drawn yet.
    g_wipeLine = onTerminal ? 1 : 0;

    quill::join::JoinRequest request;
    request.images = o.images;
    request.output = o.output;
    request.blockSize = blockSize;
    request.offset = offset;
    request.fillUnreadable = o.fillUnreadable;
    request.level = choice.level;
    request.memberSize = choice.memberSize;
    request.memberOffsets = choice.memberOffsets;
    request.missing = choice.members.missing;
    request.alsoMissing = choice.members.alsoMissing;
    request.checkParity = !o.noParityCheck;
    request.plainCopy = o.plainCopy;
    request.memberMapfiles = choice.mapfiles;
    // Only tells the engine of the path. The mapfile itself is kept by the progress below and
    // written in finish.
    if (!o.mapfile.empty())
        request.otherOutputs.push_back({o.mapfile, "mapfile"});
    std::int64_t stripesLeft = 0;
    quill::cli::ConsoleProgress progress(stderr, onTerminal, o.images, stripesLeft, g_cancelSignal);
    if (!o.mapfile.empty())
        progress.keepMapfile(
            quill::cli::MapfileRecord(o.mapfile, std::string(ProgramName) + " " + QUILL_VERSION));
    int exitCode = 0;
    try {
        // With -b auto the layout has just come from the images, so holding it against them again
        // would add nothing; with --as-given the user has asked for no check. Both run with the
        // bare progress.
        if (o.blockText != "auto" && !o.asGiven) {
            LayoutChecked checked(progress, commandKeepingOptions(o));
            quill::join::runJoin(request, stripesLeft, checked);
        } else {
            quill::join::runJoin(request, stripesLeft, progress);
        }
    } catch (const LayoutContradicted& refused) {
        return refused.exitCode;
    } catch (const quill::join::TransferError& e) {
        // The progress line has no newline of its own, so it is cleared before a message is
        // printed. The code is stored rather than returned: a join that fails halfway still has
        // unreadable areas to list and a mapfile to write.
        progress.clearLine();
        exitCode = transferFailure(e);
    } catch (const std::exception& e) {
        progress.clearLine();
        exitCode = failure(e);
    }
    // A run that ended before it started has nothing to report, so finish is skipped: no mapfile
    // is written and, even with --json, no object is printed.
    if (!progress.started())
        return exitCode;
    return finish(progress, request, o.quiet, o.json, exitCode);
}

} // namespace

int main(int argc, char** argv)
{
    // With standard error a pipe whose reader has gone, a message must not
    // kill the join: the write fails, is ignored, and the join goes on.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Joins the member images of a striped (RAID-0) or RAID-5 volume into one image, "
                 "rebuilding a missing member or unreadable areas from parity.",
                 ProgramName};
    quill::frontend::useUsage(app, Usage);
    Options o;
    defineOptions(app, o);
    // A value means that the run is over, with that exit code; an empty result means go on.
    if (const auto exitCode = quill::frontend::parseCommandLine(app, argc, argv, usageError))
        return *exitCode;
    // Given empty, it is refused as any other value that is no number.
    if (app.count("--timeout") > 0) {
        const auto timeout = quill::frontend::parseTimeout(o.timeoutText);
        if (!timeout)
            return usageError(quill::frontend::badTimeout(o.timeoutText));
        // Set before the branch for --detect, so that the timeout holds for a detection as well as
        // for a join.
        quill::join::setNbdTimeout(*timeout);
    }
    if (o.asGiven && (o.detectOnly || o.blockText == "auto"))
        return usageError("--as-given goes with a layout given, not with --detect or -b auto");
    if (o.detectOnly) {
        if (o.images.size() < 2)
            return usageError("at least two images are needed");
        // Any text after -b is refused here, the word auto included, since --detect already does
        // that search.
        if (!o.blockText.empty() || o.outputOption->count() > 0 || o.plainCopy)
            return usageError("--detect joins nothing: no -b, -o or --copy with it");
        try {
            // Any level, any order: only the count of missing members is checked here.
            quill::frontend::parseMembers(o.images, quill::join::PlainStriping, true);
        } catch (const quill::Error& e) {
            return usageError(e.what());
        }
        // Leaves before the checks below, which ask for options that a detection does not take.
        return quill::cli::runDetect(o.images, o.json);
    }
    // Checked by hand, as is --output below, because marking them required in the parser would
    // also demand them with --detect.
    if (o.blockText.empty())
        return usageError("--block is required");
    if (o.outputOption->count() == 0)
        return usageError("--output is required");
    // Differs from the test above: -o "" counts as given once but names no file.
    if (o.output.empty())
        return usageError("the output file name is empty");
    if (o.images.size() < 2)
        return usageError("at least two images are needed");
    LayoutChoice choice;
    quill::frontend::LayoutGiven given;
    try {
        // Turns an option's text into an optional, so that parseLayoutWords can tell a default
        // from a typed value: without -l it gets nullopt, although levelText holds 0.
        const auto typed = [&](CLI::Option* option, const std::string& text) {
            return option->count() > 0 ? std::optional<std::string>(text) : std::nullopt;
        };
        given = quill::frontend::parseLayoutWords(
            quill::frontend::LayoutWords{o.blockText, o.offsetText, typed(o.levelOption, o.levelText),
                                         typed(o.layoutOption, o.layoutText), o.images,
                                         typed(o.memberSizeOption, o.memberSizeText),
                                         o.memberOffsetTexts},
            quill::frontend::CommandLineNames, o.fillUnreadable);
    } catch (const quill::Error& e) {
        return usageError(e.what());
    }
    choice.level = given.layout.level;
    choice.memberSize = given.layout.memberSize;
    choice.memberOffsets = given.layout.memberOffsets;
    if (o.noParityCheck && !choice.level->hasRedundancy())
        return usageError("--no-parity-check goes with --level 5");
    try {
        // The members must be filled in first, because each mapfile is given as IMAGE=MAPFILE and
        // its image is looked up among them.
        choice.members = quill::frontend::MemberList{given.layout.images, given.layout.missing,
                                                     given.layout.alsoMissing};
        for (const std::string& typed : o.memberMapfiles)
            choice.mapfiles.push_back(quill::frontend::parseMemberMapfile(typed, choice.members));
    } catch (const quill::Error& e) {
        return usageError(e.what());
    }
    // A row short of as many members as the level can lose is rebuilt from
    // the rest, which leaves nothing to check it against: the option would
    // seem to skip what never happens. RAID-6 short of one still checks.
    const std::size_t missingCount =
        (choice.members.missing ? 1 : 0) + (choice.members.alsoMissing ? 1 : 0);
    // With RAID-6, which can lose 2, one missing member passes (1 >= 2 is false) and two are
    // refused; with RAID-5, which can lose 1, one is already refused.
    if (o.noParityCheck && missingCount > 0 && missingCount >= choice.level->canLose)
        return usageError("--no-parity-check goes with fewer members missing than the level "
                          "can lose: with " +
                          std::to_string(missingCount) + " missing there is nothing left to check");
    // For -b auto the block size passed is 0 and only holds the place until join has run the
    // detection.
    return join(o, given.layout.blockSize, given.layout.offset, std::move(choice));
}
