#include "ui/StartCheck.h"

#include "ui/LayoutDetection.h"

#include <QMessageBox>
#include <QPushButton>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace quill::ui {

namespace {

// Ranges shown per member; the rest is counted.
constexpr std::size_t RangesShown = 5;

struct DetectionGivenUp {};

QString listedText(const join::Layout& layout)
{
    return orderText(layout) +
           QStringLiteral("Размер блока: %1\n").arg(blockSizeText(layout.blockSize));
}

QString zerosText(const join::JoinPlan& plan)
{
    QString text;
    for (const std::size_t member : plan.shorterMembers) {
        std::int64_t total = 0;
        const std::vector<join::ByteRange> ranges =
            plan.stripes.zeroRanges(member, RangesShown, total);
        if (ranges.empty())
            continue;
        text += QStringLiteral("%1 (%2 байт нулей):\n")
                    .arg(QString::fromStdString(plan.layout.images[member]),
                         QString::number(plan.stripes.zeroBytes(member)));
        for (const join::ByteRange& range : ranges)
            text += QStringLiteral("  байты с %1 по %2\n")
                        .arg(QString::number(range.begin), QString::number(range.end - 1));
        if (total > static_cast<std::int64_t>(ranges.size()))
            text += QStringLiteral("  и ещё %1 участков\n")
                        .arg(QString::number(total - static_cast<std::int64_t>(ranges.size())));
    }
    // A shorter member whose lack only shortens the output leaves no zeros.
    if (text.isEmpty())
        return {};
    return QStringLiteral("Образы разной длины: там, где образу не хватает данных, в выходной "
                          "файл будут записаны нули.\n") +
           text;
}

} // namespace

std::optional<detect::Detection> detectWithin(const std::vector<std::string>& paths,
                                              std::chrono::milliseconds limit)
{
    // Shared with the thread, which may outlive this call: a member that is
    // slow to answer must not hold Start up.
    struct Run {
        std::atomic<bool> givenUp{false};
        std::promise<detect::Detection> result;
    };
    auto run = std::make_shared<Run>();
    std::future<detect::Detection> result = run->result.get_future();
    std::thread([run, paths] {
        try {
            run->result.set_value(detect::detectLayout(paths, [&run](const std::string&, double) {
                if (run->givenUp)
                    throw DetectionGivenUp{};
            }));
        } catch (...) {
            run->result.set_exception(std::current_exception());
        }
    }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        run->givenUp = true;
        return std::nullopt;
    }
    try {
        return result.get();
    } catch (...) {
        return std::nullopt; // the join meets an unreadable member itself
    }
}

bool contradicts(const join::JoinPlan& plan, const std::optional<detect::Detection>& found)
{
    if (!found || !found->found || found->confidence < ContradictionConfidence)
        return false;
    const join::Layout& listed = plan.layout;
    const join::Layout& layout = found->layout;
    // A layout with parity or a member missing is never the window's own,
    // whatever the order: joined as listed its parity blocks would land in
    // the image.
    return layout.images != listed.images || layout.blockSize != listed.blockSize ||
           layout.offset != listed.offset || layout.level != listed.level ||
           layout.missing.has_value();
}

QString startQuestion(const join::JoinPlan& plan, const std::optional<detect::Detection>& found)
{
    QString text;
    if (contradicts(plan, found)) {
        text += QStringLiteral("Данные образов говорят о другом порядке или размере блока "
                               "(уверенность %1 %).\n\nВ списке:\n%2\nПо данным:\n%3")
                    .arg(QString::number(std::lround(found->confidence * 100)),
                         listedText(plan.layout), listedText(found->layout));
        if (found->layout.offset != 0)
            text +=
                QStringLiteral("Смещение: %1 байт\n").arg(QString::number(found->layout.offset));
        text += levelText(found->layout);
        if (!found->evidence.empty()) {
            text += QStringLiteral("\nОснования:\n");
            for (const std::string& line : found->evidence)
                text += QStringLiteral("- %1\n").arg(QString::fromStdString(line));
        }
    }
    const QString zeros = zerosText(plan);
    if (!zeros.isEmpty())
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + zeros;
    return text;
}

void askBeforeJoin(QWidget* parent, const join::JoinPlan& plan, const Detector& detect)
{
    const std::optional<detect::Detection> found = detect(plan.layout.images);
    const QString text = startQuestion(plan, found);
    if (text.isEmpty())
        return;
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("Quillomere"));
    box.setIcon(QMessageBox::Warning);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    QPushButton* asListed =
        box.addButton(QStringLiteral("Объединить как в списке"), QMessageBox::AcceptRole);
    QPushButton* asFound = nullptr;
    if (contradicts(plan, found) && verdictOf(*found) == DetectionVerdict::Usable)
        asFound = box.addButton(QStringLiteral("Объединить в найденном порядке"),
                                QMessageBox::AcceptRole);
    QPushButton* back = box.addButton(QStringLiteral("Вернуться"), QMessageBox::RejectRole);
    box.setDefaultButton(back);
    box.setEscapeButton(back);
    box.exec();
    if (box.clickedButton() == asListed)
        return;
    if (asFound != nullptr && box.clickedButton() == asFound)
        throw StartWithLayout{found->layout};
    throw StartDeclined{};
}

} // namespace quill::ui
