#include "cli/ConsoleProgress.h"

#include "cli/Text.h"

#include <cinttypes>
#include <string>

namespace quill::cli {
namespace {

// A terminal is redrawn about four times a second however fast checkpoints come.
constexpr auto RedrawInterval = std::chrono::milliseconds(250);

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

ConsoleProgress::ConsoleProgress(std::FILE* out, bool drawLine, std::int64_t bytesInAll,
                                 std::int64_t& stripesLeft,
                                 const volatile std::sig_atomic_t& cancelSignal)
    : m_out(out), m_drawLine(drawLine), m_bytesInAll(bytesInAll), m_stripesLeft(stripesLeft),
      m_cancelSignal(cancelSignal)
{
}

void ConsoleProgress::runStarted(std::int64_t /*stripeCount*/)
{
    m_start = Clock::now();
}

void ConsoleProgress::checkpoint(std::int64_t bytesTotal)
{
    if (const int signal = m_cancelSignal; signal != 0) {
        m_stripesLeft = 0;
        m_cancelledBy = signal;
        m_bytesAtCancel = bytesTotal;
        return;
    }
    const auto now = Clock::now();
    if (m_drawLine && (!m_lineShown || now - m_lastDraw >= RedrawInterval)) {
        m_lastDraw = now;
        drawLine(bytesTotal);
    }
}

void ConsoleProgress::runEnded()
{
    m_end = Clock::now();
    clearLine();
}

void ConsoleProgress::clearLine()
{
    if (!m_lineShown)
        return;
    std::fputs("\r\033[K", m_out);
    std::fflush(m_out);
    m_lineShown = false;
}

double ConsoleProgress::secondsSinceStart() const
{
    return std::chrono::duration<double>(Clock::now() - m_start).count();
}

void ConsoleProgress::drawLine(std::int64_t bytesTotal)
{
    const double seconds = secondsSinceStart();
    const double rate = seconds > 0 ? static_cast<double>(bytesTotal) / seconds : 0;
    const int percent = m_bytesInAll > 0 ? static_cast<int>(bytesTotal * 100 / m_bytesInAll) : 100;
    std::string line = "\r" + std::to_string(percent) + "%  " +
                       formatBytes(static_cast<double>(bytesTotal)) + " of " +
                       formatBytes(static_cast<double>(m_bytesInAll));
    if (rate > 0)
        line += "  " + formatBytes(rate) + "/s  " +
                formatDuration(static_cast<double>(m_bytesInAll - bytesTotal) / rate) + " left";
    line += "\033[K";
    std::fputs(line.c_str(), m_out);
    std::fflush(m_out);
    m_lineShown = true;
}

void ConsoleProgress::printSummary(std::int64_t bytesWritten) const
{
    const double seconds = std::chrono::duration<double>(m_end - m_start).count();
    std::string line = "quillomere-join: " + countOf(m_stripesDone, "stripe") + ", " +
                       std::to_string(bytesWritten) + " bytes (" +
                       formatBytes(static_cast<double>(bytesWritten)) + ") written in " +
                       formatDuration(seconds);
    if (seconds > 0)
        line += ", " + formatBytes(static_cast<double>(bytesWritten) / seconds) + "/s";
    std::fprintf(m_out, "%s\n", line.c_str());
}

} // namespace quill::cli
