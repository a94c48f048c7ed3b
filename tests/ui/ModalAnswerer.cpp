/*
 * Catches modal dialogs by timer: a tick looks at the active modal widget and passes a newly found
 * visible QDialog to the action, remembering it in m_current until it finishes so later ticks skip
 * it.
 */
#include "ModalAnswerer.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>

namespace quill::testing {

ModalAnswerer::ModalAnswerer(Action action, QObject* parent)
    : QObject(parent), m_action(std::move(action))
{
    // Polling, because a modal dialog's exec() gives its caller no hook.
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_timer.start();
}

void ModalAnswerer::poll()
{
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog == m_current || !dialog->isVisible()) {
        return;
    }
    m_current = dialog;
    // Comes before m_action, which may finish the dialog at once; connected later, m_current would
    // stay set.
    connect(
        dialog, &QDialog::finished, this, [this] { m_current = nullptr; },
        Qt::SingleShotConnection);
    ++m_seen;
    m_action(dialog);
}

QPushButton* buttonWithText(QDialog* dialog, const QString& text)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

} // namespace quill::testing
