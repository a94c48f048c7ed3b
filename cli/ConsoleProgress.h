#pragma once

#include "frontend/Mapfile.h"
#include "frontend/Unreadable.h"
#include "join/Join.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::cli {

// Watches a join from the command line: says before the run what the output
// will lack or leave out, refuses a plan with nothing to join, draws one
// progress line on a terminal by time, cancels after the stripe in which a
// signal asked for it (or while the run waits for a member that is slow to
// answer), and keeps the areas that could not be read, in the mapfile too
// when it is given one.
class ConsoleProgress final : public join::JoinObserver {
public:
    // drawLine: whether `out` is a terminal that should show the progress line.
    // names: the members as the user gave them, for messages.
    ConsoleProgress(std::FILE* out, bool drawLine, std::vector<std::string> names,
                    std::int64_t& stripesLeft, const volatile std::sig_atomic_t& cancelSignal);

    void planned(const join::JoinPlan& plan) override;
    void sizesAnnounced(const join::JoinPlan& /*plan*/) override {}
    void runStarted(const join::JoinPlan& plan) override;
    void stripeDone(const join::JoinProgress& progress) override;
    void checkpoint(const join::JoinProgress& /*progress*/) override {}
    void runEnded(const join::JoinProgress& progress) override;
    void copying(const join::JoinProgress& progress) override;
    void unreadable(const join::UnreadableArea& area) override;
    void rebuilt(const join::UnreadableArea& area) override { m_rebuilt.add(area); }
    void parityMismatch(const join::ParityMismatch& row) override;
    void memberLost(const join::LostMember& lost) override { m_lostMember = lost; }
    // The mapfile is rewritten now and then, once the output is on the disk
    // as far as it claims.
    bool wantsRecord(const join::JoinProgress& progress) override;
    void recordProgress(const join::JoinProgress& progress) override;
    // A member is slow to answer: a signal cancels here as after a stripe.
    void waiting(const join::JoinProgress& progress) override;

    // Keeps `record` current from the start of the run on.
    void keepMapfile(MapfileRecord record) { m_mapfile.emplace(std::move(record)); }
    // Writes the mapfile as the run stands; throws quill::Error when it
    // cannot. Nothing without one.
    void writeMapfile();

    // Where the run stood at its last stripe, or at its end.
    const join::JoinProgress& progress() const { return m_progress; }
    // The output's size once whole; 0 before the plan.
    std::int64_t outputSize() const { return m_outputSize; }
    // Whether the output was created and the reading began.
    bool started() const { return m_started; }
    // The signal that cancelled the run, 0 when none did.
    int cancelledBy() const { return m_cancelledBy; }
    const UnreadableLog& unreadableAreas() const { return m_unreadable; }
    // Areas that could not be read but were rebuilt from parity, exactly.
    const UnreadableLog& rebuiltAreas() const { return m_rebuilt; }
    // Rows whose parity does not match: how many, and the first few.
    static constexpr std::size_t MismatchesShown = 5;
    std::int64_t mismatchRows() const { return m_mismatchRows; }
    // By member: the rows whose mismatch P and Q lay on that member alone.
    const std::vector<std::int64_t>& blamedRows() const { return m_blamedRows; }
    const std::vector<join::ParityMismatch>& firstMismatches() const { return m_mismatches; }
    // A member out of reach since some byte, rebuilt from parity from there.
    const std::optional<join::LostMember>& lostMember() const { return m_lostMember; }

    // Wipes the progress line so that a message can take its place.
    void clearLine();
    // Stripes, bytes, time and rate of the run, once it has ended.
    void printSummary() const;

private:
    using Clock = std::chrono::steady_clock;

    // Sets stripesLeft to 0 once a signal asked for it; true then.
    bool cancelIfAsked();
    void redrawInTime(const join::JoinProgress& progress);
    void drawLine(std::int64_t bytesWritten);

    std::FILE* m_out;
    bool m_drawLine;
    std::vector<std::string> m_names;
    std::int64_t& m_stripesLeft;
    const volatile std::sig_atomic_t& m_cancelSignal;

    std::int64_t m_outputSize = 0;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_end = m_start;
    Clock::time_point m_lastDraw{};
    std::int64_t m_bytesAtClock = 0; // the output's length when the clock was last read
    bool m_lineShown = false;
    bool m_started = false;
    std::optional<MapfileRecord> m_mapfile;
    // The output's length when the mapfile's clock was last read.
    std::int64_t m_bytesAtRecordClock = 0;
    bool m_newUnreadable = false;
    join::JoinProgress m_progress;
    int m_cancelledBy = 0;
    UnreadableLog m_unreadable;
    UnreadableLog m_rebuilt;
    std::int64_t m_mismatchRows = 0;
    std::vector<std::int64_t> m_blamedRows;
    std::vector<join::ParityMismatch> m_mismatches;
    std::optional<join::LostMember> m_lostMember;
};

} // namespace quill::cli
