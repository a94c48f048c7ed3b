/*
 * Runs the layout detection with a progress line on stderr and words its result for people, for
 * scripts and for the join itself. One caller prints the report and returns an exit code; the
 * other hands the decided layout on to a join and keeps its messages on stderr. Both go through
 * the same detection wrapper, whose progress line is wiped before it returns or throws, so that
 * reports and error messages start on a clean line. Small helpers format sizes, quote paths and
 * build the join command shown to the user.
 */
#include "cli/DetectReport.h"

#include "cli/Text.h"
#include "common/Error.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>

namespace quill::cli {
namespace {

// Counts the candidates after the first one, which is the reported layout itself.
constexpr std::size_t RunnersUp = 5;

// Picks the largest unit that divides the size exactly, so no digits are lost: 1048576 gives "1M",
// 1572864 gives "1536K" and 1000 stays "1000". Zero is kept out of the units and gives "0".
std::string sizeText(std::int64_t bytes)
{
    if (bytes > 0 && bytes % (1 << 20) == 0)
        return std::to_string(bytes >> 20) + "M";
    if (bytes > 0 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + "K";
    return std::to_string(bytes);
}

// Makes a word that can be pasted into a POSIX shell. Words made of listed characters alone stay
// bare; others, the empty word included, go in single quotes. A quote inside closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& word)
{
    const bool plain = !word.empty() &&
                       word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789_-+=./:,@%") == std::string::npos;
    if (plain)
        return word;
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

std::string layoutLine(const join::Layout& layout)
{
    return "block " + sizeText(layout.blockSize) + ", offset " + std::to_string(layout.offset) +
           ", order " + orderText(layout);
}

std::string scoreText(double score)
{
    return std::to_string(std::llround(score));
}

// One line on a terminal, shown once the detection has taken a second.
class ProgressLine {
public:
    ProgressLine(std::FILE* out, bool enabled) : m_out(out), m_enabled(enabled) {}
    // Wipes the line on every way out of the scope, an exception included.
    ~ProgressLine() { clear(); }
    void update(const std::string& stage, double fraction)
    {
        if (!m_enabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Nothing is drawn in the first second, so a quick detection shows no line at all; after
        // that, updates closer than 200 ms to the last drawn one are dropped.
        if (now - m_start < std::chrono::seconds(1) ||
            now - m_last < std::chrono::milliseconds(200))
            return;
        m_last = now;
        // Returns to the first column and erases the old text, so a shorter stage name leaves no
        // remains. The fraction is clamped first: 1.2 shows as 100%.
        std::fprintf(m_out, "\r\033[Kquillomere-join: %s, %d%%", stage.c_str(),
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
    // True while text stands on the terminal; without it clear() would send escape codes to an
    // output that never showed a line.
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last{};
};

} // namespace

// The sizes use suffixes that the option parser reads back, as in `-b 64K`. A zero offset is left
// out, and OUTPUT is a placeholder for the user to replace.
std::string joinCommand(const join::Layout& layout)
{
    std::string command = "quillomere-join -b " + sizeText(layout.blockSize);
    if (layout.offset != 0)
        command += " --offset " + sizeText(layout.offset);
    return command + " -o OUTPUT " + orderText(layout);
}

std::string detectionText(const detect::Detection& d)
{
    std::string text;
    // Candidates can exist without a decision; the layout is then still shown, but under a
    // warning, and no join command is offered.
    const bool haveLayout = !d.candidates.empty();
    char confidence[32];
    std::snprintf(confidence, sizeof confidence, "%.2f", d.confidence);
    if (d.found) {
        text += "Layout found (confidence " + std::string(confidence) + ")\n";
    } else {
        text += "No layout could be decided (confidence " + std::string(confidence) +
                "): " + d.reason + "\n";
        if (haveLayout)
            text += "Best candidate, not to be trusted:\n";
    }
    if (haveLayout) {
        text += "  block size: " + std::to_string(d.layout.blockSize) + " bytes (" +
                sizeText(d.layout.blockSize) + ")\n";
        text += "  offset:     " + std::to_string(d.layout.offset) + " bytes\n";
        text += "  order:      " + orderText(d.layout) + "\n";
    }
    if (!d.evidence.empty()) {
        text += "Evidence:\n";
        for (const std::string& line : d.evidence)
            text += "  - " + line + "\n";
    }
    if (d.candidates.size() > 1) {
        text += "Runner-ups (score; the layout above scores " + scoreText(d.candidates[0].score) +
                "):\n";
        // Starts at 1 because candidate 0 is the layout already printed above.
        for (std::size_t i = 1; i < d.candidates.size() && i <= RunnersUp; ++i)
            text += "  " + scoreText(d.candidates[i].score) + ": " +
                    layoutLine(d.candidates[i].layout) + "\n";
    }
    if (d.found)
        text += "Join with:\n  " + joinCommand(d.layout) + "\n";
    return text;
}

std::string detectionJson(const detect::Detection& d)
{
    nlohmann::json out;
    out["found"] = d.found;
    const bool haveLayout = !d.candidates.empty();
    out["block_size"] = haveLayout ? nlohmann::json(d.layout.blockSize) : nlohmann::json(nullptr);
    out["offset"] = haveLayout ? nlohmann::json(d.layout.offset) : nlohmann::json(nullptr);
    out["order"] = haveLayout ? nlohmann::json(d.layout.images) : nlohmann::json::array();
    out["confidence"] = d.confidence;
    out["evidence"] = d.evidence;
    out["reason"] = d.reason;
    out["command"] = d.found ? nlohmann::json(joinCommand(d.layout)) : nlohmann::json(nullptr);
    nlohmann::json candidates = nlohmann::json::array();
    // Starts at 0, unlike the text report, so the array holds the reported layout as well as up to
    // RunnersUp others.
    for (std::size_t i = 0; i < d.candidates.size() && i <= RunnersUp; ++i) {
        const detect::Candidate& c = d.candidates[i];
        candidates.push_back({{"block_size", c.layout.blockSize},
                              {"offset", c.layout.offset},
                              {"order", c.layout.images},
                              {"score", c.score}});
    }
    out["candidates"] = std::move(candidates);
    // Paths that are not UTF-8 must not stop the report.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

detect::Detection detectWithProgress(const std::vector<std::string>& images, std::FILE* progressOut,
                                     bool showProgress)
{
    // The line is drawn only when asked for and when the stream is a terminal, which keeps escape
    // codes out of redirected output.
    ProgressLine line(progressOut, showProgress && isatty(fileno(progressOut)) == 1);
    // The callback holds `line` by reference, so it must not be called once this function has
    // returned.
    return detect::detectLayout(
        images, [&](const std::string& stage, double fraction) { line.update(stage, fraction); });
}

int runDetect(const std::vector<std::string>& images, bool json)
{
    detect::Detection detection;
    try {
        detection = detectWithProgress(images, stderr, true);
    } catch (const Error& e) {
        std::fprintf(stderr, "quillomere-join: %s\n", messageAndReason(e).c_str());
        return 1;
    }
    const std::string report = json ? detectionJson(detection) : detectionText(detection);
    std::fputs(report.c_str(), stdout);
    return detection.found ? 0 : UndecidedExit;
}

// Returns a layout only when one was decided, and sets exitCode on each path: 0 with a layout, 1
// when the detection throws, UndecidedExit otherwise. A caller that gets nothing back can exit
// with that code.
std::optional<join::Layout> detectForJoin(const std::vector<std::string>& images, bool quiet,
                                          int& exitCode, const char* program,
                                          const char* nothingDone)
{
    detect::Detection detection;
    try {
        detection = detectWithProgress(images, stderr, !quiet);
    } catch (const Error& e) {
        std::fprintf(stderr, "%s: %s\n", program, messageAndReason(e).c_str());
        exitCode = 1;
        return std::nullopt;
    }
    // An undecided result is explained even when quiet, since the join stops because of it; quiet
    // only drops the report of a success.
    if (!detection.found) {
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

} // namespace quill::cli
