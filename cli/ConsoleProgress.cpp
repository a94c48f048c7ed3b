#include "cli/ConsoleProgress.h"

#include "frontend/PlanReport.h"
#include "common/Error.h"
#include "frontend/Text.h"

#include <cinttypes>
#include <string>
#include <utility>

namespace quill::cli {
namespace {

// A terminal is redrawn about four times a second however fast stripes come.
constexpr auto RedrawInterval = std::chrono::milliseconds(250);
constexpr std::int64_t ClockEveryBytes = std::int64_t{1} << 20;

std::string formatBytes(double bytes)
{
    static constexpr const char* Units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return std::to_string(static_cast<std::int64_t>(bytes)) + " B";
    int unit = -1;
    while (bytes >= 1024 && unit + 1 < static_cast<int>(std::size(Units))) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", bytes, Units[unit]);
    return text;
}

std::string formatDuration(double seconds)
{
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        return text;
    }
    const auto whole = static_cast<std::int64_t>(seconds + 0.5);
    if (whole < 3600)
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, whole / 3600,
                      whole / 60 % 60, whole % 60);
    return text;
}

} // namespace

ConsoleProgress::ConsoleProgress(std::FILE* out, bool drawLine, std::vector<std::string> names,
                                 std::int64_t& stripesLeft,
                                 const volatile std::sig_atomic_t& cancelSignal)
    : m_out(out), m_drawLine(drawLine), m_names(std::move(names)), m_stripesLeft(stripesLeft),
      m_cancelSignal(cancelSignal), m_unreadable(m_names.size()), m_rebuilt(m_names.size())
{
}

void ConsoleProgress::planned(const join::JoinPlan& plan)
{
    // Warnings, not progress: said also when quiet.
    std::vector<std::string> warnings = lengthWarnings(plan, m_names);
    warnings.insert(warnings.end(), plan.warnings.begin(), plan.warnings.end());
    for (const std::string& warning : warnings)
        std::fprintf(m_out, "quillomere-join: warning: %s\n", frontend::printable(warning).c_str());
    if (const std::string reason = refusal(plan, m_names.front()); !reason.empty())
        throw Error(reason);
    m_outputSize = plan.outputSize();
}

void ConsoleProgress::runStarted(const join::JoinPlan& plan)
{
    m_start = Clock::now();
    m_progress = join::JoinProgress{0, plan.stripeCount(), 0};
    m_started = true;
    // A record from the start: everything not tried yet.
    if (m_mapfile)
        m_mapfile->writeMeanwhile(m_unreadable, 0, m_outputSize);
}

bool ConsoleProgress::cancelIfAsked()
{
    const int signal = m_cancelSignal;
    if (signal == 0 || m_cancelledBy != 0)
        return false;
    m_stripesLeft = 0;
    m_cancelledBy = signal;
    return true;
}

void ConsoleProgress::stripeDone(const join::JoinProgress& progress)
{
    m_progress = progress;
    // Seen at every stripe, so that a run of a few huge stripes stops too.
    if (cancelIfAsked())
        return;
    redrawInTime(progress);
}

// Not while waiting: the output may be being flushed then, and the record
// would claim what the disk may not hold yet.
void ConsoleProgress::waiting(const join::JoinProgress& /*progress*/)
{
    cancelIfAsked();
}

bool ConsoleProgress::wantsRecord(const join::JoinProgress& progress)
{
    if (!m_mapfile || m_cancelledBy != 0)
        return false;
    // As for the progress line, the clock is read about once a MiB, and at
    // once when something could not be read.
    const std::int64_t since = progress.bytesWritten - m_bytesAtRecordClock;
    if (!m_newUnreadable && since >= 0 && since < ClockEveryBytes)
        return false;
    m_bytesAtRecordClock = progress.bytesWritten;
    m_newUnreadable = false;
    return m_mapfile->due();
}

void ConsoleProgress::recordProgress(const join::JoinProgress& progress)
{
    m_mapfile->writeMeanwhile(m_unreadable, progress.bytesWritten, m_outputSize);
}

void ConsoleProgress::writeMapfile()
{
    if (m_mapfile)
        m_mapfile->write(m_unreadable, m_progress.bytesWritten, m_outputSize);
}

void ConsoleProgress::copying(const join::JoinProgress& progress)
{
    if (m_cancelledBy == 0)
        redrawInTime(progress);
}

void ConsoleProgress::unreadable(const join::UnreadableArea& area)
{
    m_unreadable.add(area);
    m_newUnreadable = true;
}

void ConsoleProgress::parityMismatch(const join::ParityMismatch& row)
{
    ++m_mismatchRows;
    if (row.member) {
        m_blamedRows.resize(std::max(m_blamedRows.size(), *row.member + 1), 0);
        ++m_blamedRows[*row.member];
    }
    if (m_mismatches.size() < MismatchesShown)
        m_mismatches.push_back(row);
}

void ConsoleProgress::runEnded(const join::JoinProgress& progress)
{
    m_progress = progress;
    m_end = Clock::now();
    clearLine();
}

void ConsoleProgress::redrawInTime(const join::JoinProgress& progress)
{
    if (!m_drawLine) {
        return;
    }
    // Small stripes come a million to the GiB: the clock is read once a
    // MiB of output or so, not at every one of them.
    const std::int64_t since = progress.bytesWritten - m_bytesAtClock;
    if (m_lineShown && since >= 0 && since < ClockEveryBytes) {
        return;
    }
    m_bytesAtClock = progress.bytesWritten;
    const auto now = Clock::now();
    if (!m_lineShown || now - m_lastDraw >= RedrawInterval) {
        m_lastDraw = now;
        drawLine(progress.bytesWritten);
    }
}

void ConsoleProgress::clearLine()
{
    if (!m_lineShown)
        return;
    std::fputs("\r\033[K", m_out);
    std::fflush(m_out);
    m_lineShown = false;
}

void ConsoleProgress::drawLine(std::int64_t bytesWritten)
{
    const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    const double rate = seconds > 0 ? static_cast<double>(bytesWritten) / seconds : 0;
    const int percent =
        m_outputSize > 0 ? static_cast<int>(bytesWritten * 100 / m_outputSize) : 100;
    std::string line = "\r" + std::to_string(percent) + "%  " +
                       formatBytes(static_cast<double>(bytesWritten)) + " of " +
                       formatBytes(static_cast<double>(m_outputSize));
    if (rate > 0)
        line += "  " + formatBytes(rate) + "/s  " +
                formatDuration(static_cast<double>(m_outputSize - bytesWritten) / rate) + " left";
    line += "\033[K";
    std::fputs(line.c_str(), m_out);
    std::fflush(m_out);
    m_lineShown = true;
}

void ConsoleProgress::printSummary() const
{
    const std::int64_t bytesWritten = m_progress.bytesWritten;
    const double seconds = std::chrono::duration<double>(m_end - m_start).count();
    std::string line = "quillomere-join: " + frontend::countOf(m_progress.stripesDone, "stripe") +
                       ", " + std::to_string(bytesWritten) + " bytes (" +
                       formatBytes(static_cast<double>(bytesWritten)) + ") written in " +
                       formatDuration(seconds);
    if (seconds > 0)
        line += ", " + formatBytes(static_cast<double>(bytesWritten) / seconds) + "/s";
    // A shared byte was never read: said, so that nobody takes the join for
    // a read of every sector.
    line += "; " + std::to_string(m_progress.bytesShared) + " shared with the images' files (not read), " +
            std::to_string(m_progress.bytesCopied) + " copied by the kernel, " +
            std::to_string(bytesWritten - m_progress.bytesShared - m_progress.bytesCopied) +
            " read and written";
    std::fprintf(m_out, "%s\n", line.c_str());
}

} // namespace quill::cli
