#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class QDialog;
class QPushButton;

namespace quill::testing {

// Answers modal dialogs from inside their own event loop, the way a user
// would: each dialog that becomes the active modal widget is handed once to
// the action, which clicks, types or presses keys in it. A dialog shown again
// later (the window keeps its file dialogs) is handed over again.
class ModalAnswerer final : public QObject {
public:
    using Action = std::function<void(QDialog* dialog)>;

    explicit ModalAnswerer(Action action, QObject* parent = nullptr);

    int dialogsSeen() const { return m_seen; }

private:
    void poll();

    Action m_action;
    QTimer m_timer;
    QPointer<QDialog> m_current;
    int m_seen = 0;
};

// The push button of `dialog` whose text is `text`, or null.
QPushButton* buttonWithText(QDialog* dialog, const QString& text);

} // namespace quill::testing
