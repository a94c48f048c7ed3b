/*
 * Puts a layout found from the data into the terms of the window: whether its plain controls can
 * express it, how it reads in one line, and which list row stands for a lost member. That row is
 * recognised by a data role, not by its text, so the wording can change freely.
 */
#include "ui/FoundLayout.h"

#include "ui/LayoutDetection.h"

#include <QBrush>
#include <QFont>
#include <QListWidgetItem>
#include <QPalette>

namespace quill::ui {

namespace {

// Marks a row as no file at all, whatever its text.
constexpr int LostRole = Qt::UserRole + 1;

} // namespace

bool isPlainLayout(const join::Layout& layout)
{
    // The level is compared by address, so a copy of PlainStriping would not count as plain.
    return layout.level == &join::PlainStriping && blockIndexOf(layout.blockSize) >= 0 &&
           layout.offset == 0 && !layout.missing;
}

QString layoutSummary(const join::Layout& layout)
{
    QString text;
    if (layout.level->hasRedundancy()) {
        const std::string_view name = layout.level->layoutName;
        // An empty layout name leaves "RAID-n " with a trailing space, which trimmed() removes.
        text = QStringLiteral("RAID-%1 %2")
                   .arg(QString::number(layout.level->mdLevel),
                        QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())))
                   .trimmed();
    } else {
        text = QStringLiteral("RAID-0");
    }
    text += QStringLiteral(", блок %1, смещение %2 байт")
                .arg(blockSizeText(layout.blockSize), QString::number(layout.offset));
    return text;
}

QListWidgetItem* lostMemberItem(const QString& staleImage)
{
    // Created without a list, so the caller owns the item until it adds it to one.
    auto* item = new QListWidgetItem(
        staleImage.isEmpty()
            ? QStringLiteral("(отсутствующий образ)")
            : QStringLiteral("(отсутствующий образ: вместо устаревшего %1)").arg(staleImage));
    item->setData(LostRole, true);
    item->setToolTip(QStringLiteral("Образа нет: его блоки восстанавливаются из остальных"));
    QFont font = item->font();
    font.setItalic(true);
    item->setFont(font);
    item->setForeground(QPalette().brush(QPalette::Disabled, QPalette::Text));
    return item;
}

bool isLostMember(const QListWidgetItem* item)
{
    // Ordinary rows hold nothing under LostRole, and an invalid QVariant reads as false.
    return item != nullptr && item->data(LostRole).toBool();
}

} // namespace quill::ui
