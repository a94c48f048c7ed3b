#pragma once

#include "frontend/Mapfile.h"
#include "frontend/Unreadable.h"
#include "join/Join.h"

#include <QString>

class QWidget;

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a join from the window met besides its stripes: areas no read could
// give, areas rebuilt from parity, rows whose parity does not match; the
// question at the first area lost, the mapfile of the output and the words
// of the end dialog.
namespace quill::ui {

// The mapfile the window writes beside an output: its name and ".map".
std::string mapfileBeside(const std::string& output);

// Watches a run on behalf of `panel`, which sees every call as it comes.
// At the first area that could not be read even sector by sector (with
// parity: that the rest of its row could not rebuild either) it asks
// `fillAndGoOn`: true lets the run go on with zeros there, false stops it
// after that stripe, as Cancel does. The blocks of a member listed as lost
// (`lost`, striped alone) are zeros unasked: the user said so. From the
// first area on the mapfile `mapfile` (none when empty) is kept current,
// and written once more at the end.
class JoinRecord final : public join::JoinObserver {
public:
    using Question = std::function<bool(const join::UnreadableArea& area)>;

    JoinRecord(join::JoinObserver& panel, std::int64_t& stripesLeft, std::vector<std::string> names,
               std::optional<std::size_t> lost, Question fillAndGoOn, std::string mapfile);

    void planned(const join::JoinPlan& plan) override { m_panel.planned(plan); }
    void sizesAnnounced(const join::JoinPlan& plan) override;
    void runStarted(const join::JoinPlan& plan) override;
    void stripeDone(const join::JoinProgress& progress) override;
    void checkpoint(const join::JoinProgress& progress) override;
    void runEnded(const join::JoinProgress& progress) override;
    void copying(const join::JoinProgress& progress) override { m_panel.copying(progress); }
    void waiting(const join::JoinProgress& progress) override { m_panel.waiting(progress); }
    void unreadable(const join::UnreadableArea& area) override;
    void rebuilt(const join::UnreadableArea& area) override { m_rebuilt.add(area); }
    void parityMismatch(const join::ParityMismatch& row) override;

    // Writes the mapfile as the run stands, when areas were lost or a file
    // of its name is there (which would speak of an earlier output); never
    // for a run refused before it started, whose mapfile may be no such
    // file (a member). Throws quill::Error naming it when it cannot be
    // written.
    void writeMapfile();
    const std::string& mapfile() const { return m_mapfilePath; }
    // Whether any area was lost, and whether the user stopped the run there.
    bool anyLost() const { return !m_unreadable.empty(); }
    bool stoppedAtLost() const { return m_stopped; }

    // The end dialog's text, empty when there is nothing to say: what was
    // lost, what was rebuilt, and with parity what its check found or that
    // the lost member was rebuilt; `staleImage` is the image the lost member
    // stands for when its data were stale.
    QString endText(const join::JoinRequest& request, const std::string& staleImage) const;

    // Rows of a mismatch shown; the rest are counted.
    static constexpr std::size_t MismatchesShown = 5;

private:
    join::JoinObserver& m_panel;
    std::int64_t& m_stripesLeft;
    std::vector<std::string> m_names;
    std::optional<std::size_t> m_lost;
    Question m_fillAndGoOn;
    std::string m_mapfilePath;
    std::optional<cli::MapfileRecord> m_mapfile;
    std::int64_t m_outputSize = 0;
    join::JoinProgress m_progress;
    bool m_started = false;
    bool m_asked = false;
    bool m_stopped = false;
    cli::UnreadableLog m_unreadable;
    cli::UnreadableLog m_rebuilt;
    std::int64_t m_mismatchRows = 0;
    std::vector<join::ParityMismatch> m_mismatches;
};

// The question at the first area lost: "Записать нули и продолжить" (true)
// or "Остановить", the default.
bool askFillUnreadable(QWidget* parent, const join::UnreadableArea& area, const std::string& image,
                       const std::string& mapfile);

} // namespace quill::ui
