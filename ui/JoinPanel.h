#pragma once

#include "join/Join.h"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class QLabel;
class QLocale;
class QProgressBar;
class QWidget;

namespace quill::ui {

// The decimal separator for percentages: the locale's when it is one ASCII
// character, '.' otherwise.
char decimalSeparatorOf(const QLocale& locale);

// The user's decimal separator, read from the system locale on the first call
// and kept for the rest of the program.
char decimalSeparator();

// done / total * 100 with exactly two decimals and a trailing "%", e.g. "23.30%".
QString percentText(std::int64_t done, std::int64_t total, char separator);

struct PanelWidgets {
    QWidget* panel = nullptr; // covers the window's client area while shown
    QLabel* sizeOne = nullptr;
    QLabel* sizeMax = nullptr;
    QLabel* sizeCurrent = nullptr;
    QLabel* percent = nullptr;
    QProgressBar* bar = nullptr;
    QWidget* cancel = nullptr;
};

// Shows a running join on the progress panel. Per stripe it only counts; the
// bar and the texts change together at checkpoints alone, and events are
// processed there, while the join waits for a member that is slow to answer,
// and once at its end.
//
// While the panel is shown every other control of the window is disabled, so
// that keyboard input handled at a checkpoint (Space on a focused Start
// button, typing into a field) can neither start a second join nor change a
// field; the mouse cannot reach them anyway. They stay disabled until the
// input queued while the join last looked at its events has been handled, so
// that none of it reaches them. The destructor hides the panel and
// gives the controls back, so a run that ends with an exception leaves the
// window as usable as one that ends normally.
class JoinPanel final : public join::JoinObserver {
public:
    JoinPanel(const PanelWidgets& widgets, std::function<void()> processPendingEvents,
              char separator);
    ~JoinPanel() override;
    JoinPanel(const JoinPanel&) = delete;
    JoinPanel& operator=(const JoinPanel&) = delete;

    // `check` runs once the members are measured and before the output is
    // touched; what it throws refuses the join with nothing written.
    void checkPlan(std::function<void(const join::JoinPlan&)> check) { m_check = std::move(check); }

    void planned(const join::JoinPlan& plan) override;
    void sizesAnnounced(const join::JoinPlan& plan) override;
    void runStarted(const join::JoinPlan& plan) override;
    void stripeDone(const join::JoinProgress& progress) override;
    void checkpoint(const join::JoinProgress& progress) override;
    // Hides the panel, then handles the input still queued before the
    // controls beneath are given back.
    void runEnded(const join::JoinProgress& progress) override;
    // Lets the window handle Cancel while a member is slow to answer.
    void waiting(const join::JoinProgress& progress) override;

private:
    void showPanel();
    void showPercent(const QString& text);
    enum class DrainInput { No, Yes };
    void hidePanel(DrainInput drain);
    void giveControlsBack();
    int barValue(std::int64_t stripes) const { return static_cast<int>(stripes >> m_barShift); }

    PanelWidgets m_widgets;
    std::function<void(const join::JoinPlan&)> m_check;
    std::function<void()> m_processPendingEvents;
    char m_separator;
    // The bar holds int values: counts of 2^31 stripes and more are shown
    // scaled down by this many bits, while the percentage stays exact.
    int m_barShift = 0;
    std::int64_t m_stripesDone = 0;
    bool m_shown = false;
    std::vector<QPointer<QWidget>> m_disabled;
    QPointer<QWidget> m_focusBefore;
};

} // namespace quill::ui
