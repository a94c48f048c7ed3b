#include "ui/JoinPanel.h"

#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QScopeGuard>
#include <QWidget>

#include <charconv>
#include <climits>
#include <utility>

namespace quill::ui {

char decimalSeparatorOf(const QLocale& locale)
{
    const QString point = locale.decimalPoint();
    if (point.size() == 1 && point.at(0).unicode() < 0x80)
        return static_cast<char>(point.at(0).unicode());
    return '.';
}

char decimalSeparator()
{
    static const char separator = decimalSeparatorOf(QLocale::system());
    return separator;
}

QString percentText(std::int64_t done, std::int64_t total, char separator)
{
    // Extended precision, so that the two decimals are rounded from the exact
    // quotient also for counts far beyond what a double holds exactly.
    const long double percent =
        total > 0 ? static_cast<long double>(done) / static_cast<long double>(total) * 100.0L
                  : 0.0L;
    char text[64];
    // to_chars ignores the C locale, which Qt sets from the environment.
    const auto result =
        std::to_chars(std::begin(text), std::end(text), percent, std::chars_format::fixed, 2);
    QString formatted = QString::fromLatin1(text, result.ptr - text);
    formatted.replace(QLatin1Char('.'), QLatin1Char(separator));
    return formatted + QLatin1Char('%');
}

JoinPanel::JoinPanel(const PanelWidgets& widgets, std::function<void()> processPendingEvents,
                     char separator)
    : m_widgets(widgets), m_processPendingEvents(std::move(processPendingEvents)),
      m_separator(separator)
{
}

JoinPanel::~JoinPanel()
{
    // Reached with the panel still shown only when the run throws: no event
    // is processed while that unwinds.
    hidePanel(DrainInput::No);
}

void JoinPanel::planned(const join::JoinPlan& plan)
{
    if (m_check)
        m_check(plan);
}

void JoinPanel::sizesAnnounced(const join::JoinPlan& plan)
{
    m_widgets.sizeOne->setText(QString::number(plan.imageSize));
    m_widgets.sizeMax->setText(QString::number(plan.finalSize));
    m_widgets.sizeCurrent->setText(QStringLiteral("0"));
    showPercent(QStringLiteral("0%"));
}

void JoinPanel::runStarted(const join::JoinPlan& plan)
{
    showPanel();
    const std::int64_t stripeCount = plan.stripeCount();
    m_barShift = 0;
    while ((stripeCount >> m_barShift) > INT_MAX)
        ++m_barShift;
    m_widgets.bar->setMaximum(barValue(stripeCount));
    m_widgets.bar->setValue(0);
    m_stripesDone = 0;
}

void JoinPanel::stripeDone(const join::JoinProgress& progress)
{
    // Only counted: the bar moves with the percentage, at checkpoints. Moved
    // here it would be painted whenever the join waits for a slow member or
    // for the flush, and run ahead of the percentage beside it (a full bar
    // next to "68.12%").
    m_stripesDone = progress.stripesDone;
}

void JoinPanel::checkpoint(const join::JoinProgress& progress)
{
    m_widgets.bar->setValue(barValue(progress.stripesDone));
    showPercent(percentText(progress.stripesDone, progress.stripeCount, m_separator));
    m_widgets.sizeCurrent->setText(QString::number(progress.bytesWritten));
    m_processPendingEvents();
}

void JoinPanel::showPercent(const QString& text)
{
    m_widgets.percent->setText(text);
    // The bar's own text would round the bar's scaled position to whole
    // percents; it says what the label says.
    m_widgets.bar->setFormat(text);
}

void JoinPanel::waiting(const join::JoinProgress& /*progress*/)
{
    m_processPendingEvents();
}

void JoinPanel::runEnded(const join::JoinProgress& /*progress*/)
{
    hidePanel(DrainInput::Yes);
    // Set once the panel no longer shows it: the bar keeps the count of
    // stripes done, the labels the last checkpoint's texts.
    m_widgets.bar->setValue(barValue(m_stripesDone));
}

void JoinPanel::showPanel()
{
    QWidget* panel = m_widgets.panel;
    m_focusBefore = QApplication::focusWidget();
    if (QWidget* window = panel->parentWidget()) {
        const auto siblings = window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        for (QWidget* sibling : siblings) {
            if (sibling != panel && sibling->isEnabled()) {
                sibling->setEnabled(false);
                m_disabled.emplace_back(sibling);
            }
        }
    }
    panel->raise();
    panel->show();
    m_shown = true;
    m_widgets.cancel->setFocus(Qt::OtherFocusReason);
    // Space now cancels the join, also after a Start from the mouse, which
    // leaves the window marked as not driven by the keyboard and so draws no
    // focus frame: Cancel shows its frame as a button reached by Tab does.
    panel->window()->setAttribute(Qt::WA_KeyboardFocusChange);
    m_widgets.cancel->update();
}

void JoinPanel::hidePanel(DrainInput drain)
{
    if (!m_shown)
        return;
    m_shown = false;
    m_widgets.panel->hide();
    // Given back on every way out, ProgramEnding from the drain included.
    const auto giveBack = qScopeGuard([this] { giveControlsBack(); });
    // Clicks and keys given while the join did not look at its events (the
    // stripes after the last checkpoint, the flush) are still queued. Handled
    // with the controls beneath usable they would act on them: a click aimed
    // at Cancel would open the Add dialog lying under it, a click or a key on
    // Start would begin a second join that truncates this output. Handled
    // now, with those controls still disabled, they come to nothing, and a
    // close among them is remembered before the window is usable again.
    if (drain == DrainInput::Yes)
        m_processPendingEvents();
}

void JoinPanel::giveControlsBack()
{
    for (const QPointer<QWidget>& widget : m_disabled) {
        if (widget)
            widget->setEnabled(true);
    }
    m_disabled.clear();
    if (m_focusBefore)
        m_focusBefore->setFocus(Qt::OtherFocusReason);
}

} // namespace quill::ui
