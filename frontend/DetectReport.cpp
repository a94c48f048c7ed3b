/*
 * Turns the result of a layout detection into text for people and into shell commands, and runs
 * the detection for programs that need its layout. Small helpers word one part each (order, level,
 * score), and the one-line form, the command and the full report are built from them, so a layout
 * reads alike in each. Names from the command line go through shellQuote, so that a printed
 * command can be pasted back. detectForJoin ties it together: it detects behind a progress line,
 * prints the report on stderr and gives back the layout or an exit code.
 */
#include "frontend/DetectReport.h"

#include "common/Error.h"
#include "frontend/LayoutOptions.h"
#include "frontend/Sizes.h"
#include "frontend/Text.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>

namespace quill::frontend {
namespace {

// `word` as one shell word that a terminal shows as it is: plain when it
// can be, in single quotes when it has no control characters, else in $'...'
// with escapes, which the shell turns back into the same bytes.
std::string shellQuote(const std::string& word)
{
    // An empty word is not plain: it must come out as '' or the shell would drop it and shift the
    // arguments after it.
    const bool plain = !word.empty() &&
                       word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789_-+=./:,@%") == std::string::npos;
    if (plain)
        return word;
    if (printable(word) != word) {
        // Backslashes and quotes are escaped before printable adds escapes of its own; in the
        // other order the backslashes it adds would be doubled, and the shell would no longer turn
        // them back into the bytes.
        std::string escaped;
        for (const char c : word) {
            if (c == '\\' || c == '\'')
                escaped += '\\';
            escaped += c;
        }
        return "$'" + printable(escaped) + "'";
    }
    // Nothing can be escaped within single quotes, so a quote in the word closes them, adds an
    // escaped one and opens them again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string orderText(const join::Layout& layout)
{
    std::string text;
    for (const std::string& image : layout.images)
        text += (text.empty() ? "" : " ") + shellQuote(image);
    return text;
}

// The first case that fits wins: copies, then parity, then plain stripes or zones. The layout's
// level must be set, as it is dereferenced unchecked.
std::string levelText(const join::Layout& layout)
{
    const join::Level& level = *layout.level;
    const std::string number = std::to_string(level.mdLevel);
    if (join::keepsCopies(level))
        return number + (level.layoutName.empty()
                             ? std::string(" (copies)")
                             : " (md's " + std::string(level.layoutName) + " copies)");
    if (level.hasRedundancy())
        return number + (level.layoutName.empty()
                             ? std::string(" (parity on the last member)")
                             : " (" + std::string(level.layoutName) + " parity)");
    if (level.layoutName.empty())
        return number + " (striped)";
    return number + " (md's " + std::string(level.layoutName) + " zones)";
}

std::string scoreText(double score)
{
    return std::to_string(std::llround(score));
}

// One line on a terminal, shown once the detection has taken a second.
class ProgressLine {
public:
    ProgressLine(std::FILE* out, bool enabled, const char* program)
        : m_out(out), m_enabled(enabled), m_program(program)
    {
    }
    // Also runs when the detection throws, so an error message starts on an empty line instead of
    // behind the progress text.
    ~ProgressLine() { clear(); }
    void update(const std::string& stage, double fraction)
    {
        if (!m_enabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Updates that come within 200 ms of the last one drawn are dropped, not kept for later,
        // so the line may lag a little behind the work.
        if (now - m_start < std::chrono::seconds(1) ||
            now - m_last < std::chrono::milliseconds(200))
            return;
        m_last = now;
        // The carriage return and the erase sequence wipe the old text first, or a shorter stage
        // name would leave the end of a longer one standing. A fraction of 0.456 shows as 46%, and
        // one beyond 1 as 100%.
        std::fprintf(m_out, "\r\033[K%s: %s, %d%%", m_program, printable(stage).c_str(),
                     static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 100)));
        std::fflush(m_out);
        m_shown = true;
    }
    void clear()
    {
        if (m_shown) {
            std::fprintf(m_out, "\r\033[K");
            std::fflush(m_out);
            m_shown = false;
        }
    }

private:
    std::FILE* m_out;
    bool m_enabled;
    const char* m_program;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last{};
};

} // namespace

std::string layoutLine(const join::Layout& layout)
{
    return "level " + levelText(layout) + ", block " + sizeText(layout.blockSize) + ", offset " +
           std::to_string(layout.offset) + ", order " + orderText(layout);
}

std::string layoutCommand(const join::Layout& layout, const CommandShape& shape)
{
    std::string command = shellQuote(shape.program);
    for (const std::string& word : layoutOptions(layout, CommandLineNames))
        command += " " + shellQuote(word);
    for (const std::string& word : shape.options)
        command += " " + shellQuote(word);
    // With a member missing, its blocks are rebuilt from the parity, which leaves nothing to check
    // the parity against.
    if (layout.level->hasRedundancy() && !layout.missing)
        for (const std::string& word : shape.parityOptions)
            command += " " + shellQuote(word);
    command += " " + orderText(layout);
    for (const std::string& word : shape.after)
        command += " " + shellQuote(word);
    return command;
}

std::string joinCommand(const join::Layout& layout)
{
    return layoutCommand(layout, CommandShape{"quillomere-join", {"-o", "OUTPUT"}, {}, {}});
}

std::string detectionText(const detect::Detection& d)
{
    std::string text;
    // Rests on the candidates, not on found, so that an undecided detection still shows its best
    // guess below.
    const bool haveLayout = !d.candidates.empty();
    char confidence[32];
    std::snprintf(confidence, sizeof confidence, "%.2f", d.confidence);
    if (d.level == detect::Mirrored) {
        text += "The images are copies of one volume (a mirror): either one is the volume, "
                "there is nothing to join\n";
    } else if (d.found) {
        text += "Layout found (confidence " + std::string(confidence) + ")\n";
    } else {
        text += "No layout could be decided (confidence " + std::string(confidence) +
                "): " + printable(d.reason) + "\n";
        if (haveLayout)
            text += "Best candidate, not to be trusted:\n";
    }
    if (haveLayout) {
        text += "  level:      " + levelText(d.layout) + "\n";
        text += "  block size: " + std::to_string(d.layout.blockSize) + " bytes (" +
                sizeText(d.layout.blockSize) + ")\n";
        text += "  offset:     " + std::to_string(d.layout.offset) + " bytes\n";
        text += "  order:      " + orderText(d.layout) + "\n";
        // Places are counted from 0 in the layout and from 1 in the text: a missing value of 0 is
        // printed as place 1.
        if (d.layout.missing)
            text += "  missing:    the member in place " + std::to_string(*d.layout.missing + 1) +
                    " of the order is lost; its blocks are rebuilt from the others\n";
        if (d.stale)
            text += "  stale:      " + shellQuote(d.layout.images.at(*d.stale)) + "\n";
    }
    if (!d.evidence.empty()) {
        text += "Evidence:\n";
        for (const std::string& line : d.evidence)
            text += "  - " + printable(line) + "\n";
    }
    // Candidate 0 is the layout already shown, so the list starts at 1: of eight candidates,
    // numbers 1 to 5 are printed, of three, numbers 1 and 2.
    if (d.candidates.size() > 1) {
        text += "Runner-ups (score; the layout above scores " + scoreText(d.candidates[0].score) +
                "):\n";
        for (std::size_t i = 1; i < d.candidates.size() && i <= RunnersUp; ++i)
            text += "  " + scoreText(d.candidates[i].score) + ": " +
                    layoutLine(d.candidates[i].layout) + "\n";
    }
    // The command is offered only for a decided layout, never for a mere best candidate.
    if (d.found)
        text += "Join with:\n  " + joinCommand(d.layout) + "\n";
    return text;
}

detect::Detection detectWithProgress(const std::vector<std::string>& images, std::FILE* progressOut,
                                     bool showProgress, const char* program)
{
    // Output sent to a file or a pipe gets no control sequences. The line is cleared when this
    // function returns, before the caller prints its report.
    ProgressLine line(progressOut, showProgress && isatty(fileno(progressOut)) == 1, program);
    return detect::detectLayout(
        images, [&](const std::string& stage, double fraction) { line.update(stage, fraction); });
}

std::optional<join::Layout> detectForJoin(const std::vector<std::string>& images, bool quiet,
                                          int& exitCode, const char* program,
                                          const char* nothingDone)
{
    detect::Detection detection;
    try {
        detection = detectWithProgress(images, stderr, !quiet, program);
    } catch (const Error& e) {
        // Only Error ends here as exit code 1; any other exception passes on to the caller, with
        // exitCode left as it was.
        std::fprintf(stderr, "%s: %s\n", program, failureText(e).c_str());
        exitCode = 1;
        return std::nullopt;
    }
    if (!detection.found) {
        // Printed even when quiet, since the report is what tells the user why nothing was
        // decided.
        std::fputs(detectionText(detection).c_str(), stderr);
        std::fprintf(stderr, "%s: no layout decided, %s\n", program, nothingDone);
        exitCode = UndecidedExit;
        return std::nullopt;
    }
    if (!quiet)
        std::fputs(detectionText(detection).c_str(), stderr);
    exitCode = 0;
    return detection.layout;
}

} // namespace quill::frontend
