/*
 * Shows each list entry through shownName(), in its row and in its tool tip alike, while the model
 * keeps the string as given.
 */
#include "ui/NameDelegate.h"

#include "ui/Wording.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QToolTip>

namespace quill::ui {

QString NameDelegate::displayText(const QVariant& value, const QLocale& /*locale*/) const
{
    return shownName(value.toString());
}

bool NameDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                             const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // Over the blank area of the list the index is invalid, and the base class takes the event.
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        QToolTip::showText(event->globalPos(), shownName(index.data(Qt::DisplayRole).toString()),
                           view, view->visualRect(index));
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

} // namespace quill::ui
