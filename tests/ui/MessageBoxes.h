#pragma once

#include "ModalAnswerer.h"

#include "ui/ReportDialog.h"

#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <functional>

namespace quill::testing {

// Every message box and report dialog shown while this lives, in order,
// with its default button, answered with the button `answer` names for its text (the default
// button when it names none or there is no `answer`); other dialogs (a
// progress dialog) are left alone.
struct MessageBoxes {
    explicit MessageBoxes(std::function<QString(const QString& text)> answer = {})
        : answerer([this, answer](QDialog* dialog) {
              QString text;
              QList<QAbstractButton*> buttons;
              if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                  text = box->text();
                  buttons = box->buttons();
              } else if (auto* report = qobject_cast<quill::ui::ReportDialog*>(dialog)) {
                  text = report->text();
                  buttons = report->buttons();
              } else {
                  return;
              }
              texts << text;
              QPushButton* fallback = nullptr;
              for (QAbstractButton* button : buttons)
                  if (auto* push = qobject_cast<QPushButton*>(button); push && push->isDefault())
                      fallback = push;
              defaults << (fallback != nullptr ? fallback->text() : QString());
              const QString button = answer ? answer(text) : QString();
              if (QPushButton* chosen =
                      button.isEmpty() ? fallback : buttonWithText(dialog, button))
                  chosen->click();
              else
                  dialog->reject();
          })
    {
    }
    // The first text that starts with `start`; empty when none does.
    QString startingWith(const QString& start) const
    {
        for (const QString& text : texts)
            if (text.startsWith(start))
                return text;
        return {};
    }
    QStringList texts;
    QStringList defaults;
    ModalAnswerer answerer;
};

// The list's entries as shown, in order.
inline QStringList entriesOf(const QListWidget* list)
{
    QStringList entries;
    for (int row = 0; row < list->count(); ++row)
        entries << list->item(row)->text();
    return entries;
}

} // namespace quill::testing
