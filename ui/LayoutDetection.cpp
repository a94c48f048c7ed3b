#include "ui/LayoutDetection.h"

#include "app/Application.h"
#include "frontend/LostMember.h"
#include "join/BlockSizes.h"
#include "ui/DetectionText.h"
#include "ui/FoundLayout.h"
#include "ui/Wording.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>

namespace quill::ui {

namespace {

// Thrown from the detection's progress report on its thread once the user
// has cancelled; caught where the result is fetched.
struct DetectionCancelled {};

QString evidenceText(const detect::Detection& detection)
{
    if (detection.evidence.empty())
        return {};
    QString text = QStringLiteral("\nОснования:\n");
    for (const std::string& line : detection.evidence)
        text += QStringLiteral("- %1\n").arg(russianEvidence(line));
    return text;
}

// Keeps the user's input from the window while a detection runs, also in
// the second before its progress dialog shows (and from a key sent to the
// window directly once it shows); an Escape there cancels.
class InputBlocker final : public QObject {
public:
    InputBlocker(const QWidget& dialog, std::function<void()> cancel)
        : m_dialog(dialog), m_cancel(std::move(cancel))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Widgets only: the native windows pass input on to them. The
        // dialog takes its own keys, Escape as its Cancel.
        const auto* widget = qobject_cast<const QWidget*>(watched);
        if (widget == nullptr || widget == &m_dialog || m_dialog.isAncestorOf(widget))
            return false;
        switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Taken as the widget's own key, so that no shortcut (Ctrl+D
            // again) fires; the key press that follows is then blocked.
            event->accept();
            return true;
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                m_cancel();
            return true;
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::Shortcut:
        case QEvent::InputMethod:
            return true;
        default:
            return false;
        }
    }

private:
    const QWidget& m_dialog;
    std::function<void()> m_cancel;
};

} // namespace

std::optional<detect::Detection> detectWithProgress(QWidget* parent,
                                                    const std::vector<std::string>& paths,
                                                    const LayoutDetector& detector)
{
    std::atomic<bool> cancelled{false};
    std::atomic<int> permille{0};
    const detect::Progress progress = [&](const std::string& /*stage*/, double fraction) {
        if (cancelled)
            throw DetectionCancelled{};
        permille = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000));
    };
    std::future<detect::Detection> result = std::async(std::launch::async, [&] {
        return detector ? detector(paths, progress)
                        : frontend::detectLayoutOrWithOneLost(paths, progress);
    });

    QProgressDialog dialog(QStringLiteral("Определение порядка и размера блока…"),
                           QStringLiteral("Отменить"), 0, 1000, parent);
    // A title of its own: the report that follows is "Quillomere", and
    // whoever drives the window (a person, a script) must tell them apart.
    dialog.setWindowTitle(QStringLiteral("Quillomere — определение раскладки"));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(1000);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    dialog.setValue(0);
    // Busy from the first moment, before the dialog shows.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const auto restoreCursor = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
    // The window takes no input but an Escape, which cancels as the dialog's
    // Cancel does; window events (a close among them) are handled as usual.
    InputBlocker blocker(dialog, [&] { cancelled = true; });
    qApp->installEventFilter(&blocker);
    const auto removeBlocker = qScopeGuard([&] { qApp->removeEventFilter(&blocker); });
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        dialog.setValue(permille);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // A close of the main window ends the program once control is back
        // in the event loop: no result is to open after it.
        const app::Application* application = app::Application::current();
        if (dialog.wasCanceled() || (application != nullptr && application->terminateRequested()))
            cancelled = true;
    }
    if (cancelled) {
        // Also when the detection ended on its own as the user cancelled:
        // what it found or met is no longer asked for.
        try {
            result.get();
        } catch (...) {
        }
        return std::nullopt;
    }
    try {
        return result.get();
    } catch (const DetectionCancelled&) {
        return std::nullopt;
    }
}

QString orderText(const join::Layout& layout)
{
    QString text;
    for (std::size_t i = 0; i < layout.images.size(); ++i)
        text += QStringLiteral("%1. %2\n").arg(QString::number(i + 1), shortName(layout.images[i]));
    return text;
}

// Gives the position in join::BlockSizes, or -1 for a size not listed there, which verdictOf()
// answers with NeedsCommand.
int blockIndexOf(std::int64_t blockSize)
{
    for (std::size_t i = 0; i < join::BlockSizes.size(); ++i) {
        if (join::BlockSizes[i] == blockSize)
            return static_cast<int>(i);
    }
    return -1;
}

QString blockSizeText(std::int64_t blockSize)
{
    // 4096 reads "4 кб", while 1536 is no whole multiple of 1024 and reads "1536 байт".
    if (blockSize >= 1024 && blockSize % 1024 == 0)
        return QStringLiteral("%1 кб").arg(blockSize / 1024);
    return QStringLiteral("%1 байт").arg(blockSize);
}

QString levelText(const join::Layout& layout)
{
    QString text;
    if (layout.level->hasRedundancy()) {
        const std::string_view name = layout.level->layoutName;
        // With a member lost its parity is what rebuilds it, and checks nothing.
        text +=
            QStringLiteral("Это массив RAID-%1 (чётность, раскладка %2): окно объединит его%3.\n")
                .arg(QString::number(layout.level->mdLevel),
                     QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                     layout.missing ? QString()
                                    : QStringLiteral(", проверяя чётность каждой строки"));
    }
    if (layout.missing)
        text += QStringLiteral("Одного образа нет (его место отмечено в списке): его блоки "
                               "восстанавливаются из чётности.\n");
    return text;
}

DetectionVerdict verdictOf(const detect::Detection& detection)
{
    return detection.found ? DetectionVerdict::Usable : DetectionVerdict::Undecided;
}

QString describeDetection(const detect::Detection& detection)
{
    const join::Layout& layout = detection.layout;
    const int confidence = static_cast<int>(std::lround(detection.confidence * 100));
    QString text;
    switch (verdictOf(detection)) {
    case DetectionVerdict::Usable: {
        QString details;
        if (layout.offset != 0)
            details += QStringLiteral("Смещение: %1 байт (данные каждого образа начинаются после "
                                      "служебной области)\n")
                           .arg(QString::number(layout.offset));
        details += levelText(layout);
        if (detection.stale)
            details += QStringLiteral("Образ %1 расходится с чётностью остальных (устарел): он "
                                      "не читается, его блоки восстанавливаются из остальных.\n")
                           .arg(QString::fromStdString(detection.staleImage));
        const QString what =
            isPlainLayout(layout)
                ? QStringLiteral("Нажмите OK, чтобы расположить образы в этом порядке и выбрать "
                                 "этот размер блока.")
                : QStringLiteral("Нажмите OK, чтобы объединить образы по этой раскладке: %1.")
                      .arg(layoutSummary(layout));
        text = QStringLiteral("Порядок образов и размер блока найдены по данным (уверенность "
                              "%1 %).\n\nПорядок чтения:\n%2\nРазмер блока: %3\n%4%5\n%6")
                   .arg(QString::number(confidence), orderText(layout),
                        blockSizeText(layout.blockSize), details, evidenceText(detection), what);
        break;
    }
    case DetectionVerdict::Undecided:
        text = QStringLiteral("Порядок образов и размер блока по данным определить не удалось: "
                              "%1.\n")
                   .arg(russianReason(detection.reason));
        if (!detection.candidates.empty()) {
            text += QStringLiteral("\nЛучший из рассмотренных вариантов (доверять ему нельзя):\n"
                                   "%1Размер блока: %2, смещение: %3 байт\n")
                        .arg(orderText(layout), blockSizeText(layout.blockSize),
                             QString::number(layout.offset));
        }
        text += evidenceText(detection);
        break;
    }
    return text;
}

QString detectionErrorText(const Error& error)
{
    QString text = QStringLiteral("Определить порядок и размер блока не удалось: ");
    if (!error.file().empty() && !error.reason().empty())
        text += QStringLiteral("образ не читается.\n\n%1\n%2\n")
                    .arg(shownName(QString::fromStdString(error.file())),
                         QString::fromStdString(error.reason()));
    else
        text += QStringLiteral("ошибка при чтении образов.\n\n%1\n")
                    .arg(QString::fromUtf8(error.what()));
    return text + QStringLiteral("\nОпределение только читает образы: ничего не записано, "
                                 "список и размер блока не изменены.");
}

} // namespace quill::ui
