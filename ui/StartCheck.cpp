/*
 * Asks the user before a join when the images' data speak for another layout or when zeros will
 * stand in for missing data. askBeforeJoin() runs the detection, has startQuestion() word what
 * there is to ask, and shows it in a ReportDialog. The answer travels by control flow: a plain
 * return means join as listed, StartWithLayout carries the found layout, and StartDeclined means
 * no join.
 */
#include "ui/StartCheck.h"

#include "frontend/LayoutCheck.h"
#include "ui/DetectionText.h"
#include "ui/LayoutDetection.h"
#include "ui/ReportDialog.h"
#include "ui/Wording.h"

#include <QPushButton>

#include <cmath>

namespace quill::ui {

namespace {

// Ranges shown per member; the rest is counted.
constexpr std::size_t RangesShown = 5;

QString listedText(const join::Layout& layout)
{
    return orderText(layout) +
           QStringLiteral("Размер блока: %1\n").arg(blockSizeText(layout.blockSize));
}

// Works through plan.shorterMembers, whose entries index both memberSizes and layout.images;
// lengths are compared with the first image's.
QString zerosText(const join::JoinPlan& plan)
{
    QString text;
    for (const std::size_t member : plan.shorterMembers) {
        std::int64_t total = 0;
        const std::vector<join::ByteRange> ranges =
            plan.stripes.zeroRanges(member, RangesShown, total);
        if (ranges.empty())
            continue;
        // Why first: hundreds of ranges alone do not say that one member
        // simply ends early, which is what the user has to judge.
        text += QStringLiteral("%1 короче первого образа на %2: в конце ему не хватает "
                               "данных.\n  Вместо них в выходной файл будут записаны нули, "
                               "%3 в %4:\n")
                    .arg(shortName(plan.layout.images[member]),
                         amountText(plan.memberSizes.front() - plan.memberSizes[member]),
                         amountText(plan.stripes.zeroBytes(member)),
                         counted(total, QStringLiteral("участке"), QStringLiteral("участках"),
                                 QStringLiteral("участках")));
        // The end is exclusive: a range from 0 to 4096 is shown as bytes 0 to 4095.
        for (const join::ByteRange& range : ranges)
            text += QStringLiteral("  байты с %1 по %2\n")
                        .arg(QString::number(range.begin), QString::number(range.end - 1));
        // The total also counts the ranges that were not returned: of 12 with 5 shown, 7 are left
        // to mention.
        const std::int64_t rest = total - static_cast<std::int64_t>(ranges.size());
        if (rest > 0)
            text += QStringLiteral("  и ещё %1\n")
                        .arg(counted(rest, QStringLiteral("участок"), QStringLiteral("участка"),
                                     QStringLiteral("участков")));
    }
    // A shorter member whose lack only shortens the output leaves no zeros.
    if (text.isEmpty())
        return {};
    return QStringLiteral("Образы разной длины: там, где образу не хватает данных, в выходной "
                          "файл будут записаны нули.\n") +
           text;
}

} // namespace

// Empty when neither part applies, which askBeforeJoin() takes as leave to join without asking.
QString startQuestion(const join::JoinPlan& plan, const std::optional<detect::Detection>& found)
{
    QString text;
    // The detection is dereferenced below with no check of its own, so contradicts() must hold
    // only when one is present.
    if (frontend::contradicts(plan.layout, found)) {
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
                text += QStringLiteral("- %1\n").arg(russianEvidence(line));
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
    ReportDialog box(parent, QMessageBox::Warning, text);
    QPushButton* asListed =
        box.addButton(QStringLiteral("Объединить как в списке"), QDialogButtonBox::AcceptRole);
    QPushButton* asFound = nullptr;
    // A contradiction is reported even when the detection is undecided, but its layout is offered
    // only when usable.
    if (frontend::contradicts(plan.layout, found) && verdictOf(*found) == DetectionVerdict::Usable)
        asFound = box.addButton(QStringLiteral("Объединить в найденном порядке"),
                                QDialogButtonBox::AcceptRole);
    QPushButton* back = box.addButton(QStringLiteral("Вернуться"), QDialogButtonBox::RejectRole);
    // Return right after opening, or Escape, thus starts no join.
    box.setDefaultButton(back);
    box.setEscapeButton(back);
    box.exec();
    if (box.clickedButton() == asListed)
        return;
    // The null check matters: a dialog closed without a button has a null clickedButton(), which
    // would equal an asFound that was never created.
    if (asFound != nullptr && box.clickedButton() == asFound)
        throw StartWithLayout{found->layout};
    // Reached by the back button and by closing the window alike.
    throw StartDeclined{};
}

} // namespace quill::ui
