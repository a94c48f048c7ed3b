#pragma once

#include <QStyledItemDelegate>

namespace quill::ui {

// Draws the image list's entries, which hold the paths as given, one line
// each: control characters as their pictures (shownName()). The list cuts a
// name too long for it at its start, so that the end that tells members
// apart stays visible; the whole name is its tool tip.
class NameDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QString displayText(const QVariant& value, const QLocale& locale) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};

} // namespace quill::ui
