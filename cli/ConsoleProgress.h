#pragma once

#include "join/Join.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>

namespace quill::cli {

// Watches a join from the command line: counts stripes, draws one progress
// line on a terminal, and cancels at a checkpoint, or while the join waits for
// a slow member, once a signal asked for it.
class ConsoleProgress final : public join::JoinObserver {
public:
    // drawLine: whether `out` is a terminal that should show the progress line.
    // bytesInAll: what the whole join writes, the 100 % of that line.
    ConsoleProgress(std::FILE* out, bool drawLine, std::int64_t bytesInAll,
                    std::int64_t& stripesLeft, const volatile std::sig_atomic_t& cancelSignal);

    void sizesAnnounced(std::int64_t /*imageSize*/, std::int64_t /*finalSize*/) override {}
    void runStarted(std::int64_t stripeCount) override;
    void stripeDone() override { ++m_stripesDone; }
    void checkpoint(std::int64_t bytesTotal) override;
    void runEnded() override;
    // A member is slow to answer: a signal cancels here as at a checkpoint.
    void waiting(std::int64_t bytesTotal) override { cancelIfAsked(bytesTotal); }

    std::int64_t stripesDone() const { return m_stripesDone; }
    // The signal that cancelled the run at a checkpoint, 0 when none did.
    int cancelledBy() const { return m_cancelledBy; }
    // Bytes total of the checkpoint at which the run was cancelled.
    std::int64_t bytesAtCancel() const { return m_bytesAtCancel; }

    // Wipes the progress line so that a message can take its place.
    void clearLine();
    // Stripes, bytes, time and rate of the run, once it has ended.
    void printSummary(std::int64_t bytesWritten) const;

private:
    using Clock = std::chrono::steady_clock;

    // Sets stripesLeft to 0 once a signal asked for it; true then.
    bool cancelIfAsked(std::int64_t bytesTotal);
    double secondsSinceStart() const;
    void drawLine(std::int64_t bytesTotal);

    std::FILE* m_out;
    bool m_drawLine;
    std::int64_t m_bytesInAll;
    std::int64_t& m_stripesLeft;
    const volatile std::sig_atomic_t& m_cancelSignal;

    Clock::time_point m_start = Clock::now();
    Clock::time_point m_end = m_start;
    Clock::time_point m_lastDraw{};
    bool m_lineShown = false;
    std::int64_t m_stripesDone = 0;
    int m_cancelledBy = 0;
    std::int64_t m_bytesAtCancel = 0;
};

} // namespace quill::cli
