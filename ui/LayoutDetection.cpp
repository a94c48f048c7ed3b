#include "ui/LayoutDetection.h"

#include "frontend/LostMember.h"
#include "join/BlockSizes.h"
#include "ui/FoundLayout.h"

#include <QCoreApplication>
#include <QProgressDialog>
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
        text += QStringLiteral("- %1\n").arg(QString::fromStdString(line));
    return text;
}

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
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        dialog.setValue(permille);
        // Until the dialog shows, the window must take no input either.
        QCoreApplication::processEvents(dialog.isVisible() ? QEventLoop::AllEvents
                                                           : QEventLoop::ExcludeUserInputEvents);
        if (dialog.wasCanceled())
            cancelled = true;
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
        text += QStringLiteral("%1. %2\n")
                    .arg(QString::number(i + 1), QString::fromStdString(layout.images[i]));
    return text;
}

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
    if (blockSize >= 1024 && blockSize % 1024 == 0)
        return QStringLiteral("%1 кб").arg(blockSize / 1024);
    return QStringLiteral("%1 байт").arg(blockSize);
}

QString levelText(const join::Layout& layout)
{
    QString text;
    if (layout.level == join::StripedWithParity) {
        const std::string_view name = join::parityLayoutName(layout.parity);
        // With a member lost its parity is what rebuilds it, and checks nothing.
        text +=
            QStringLiteral("Это массив RAID-5 (чётность, раскладка %1): окно объединит его%2.\n")
                .arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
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
                   .arg(QString::fromStdString(detection.reason));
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

} // namespace quill::ui
