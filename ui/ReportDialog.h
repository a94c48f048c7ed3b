#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QList>
#include <QMessageBox>
#include <QString>

class QAbstractButton;
class QPushButton;
class QTextEdit;

namespace quill::ui {

// A message box for reports that can run long (fifty members, hundreds of
// ranges): the text scrolls inside the dialog, so that the dialog always fits
// the screen it opens on and its buttons stay where they can be clicked. A
// QMessageBox grows with its text instead, past the bottom of the screen.
//
// The text is plain and selectable (the command it may give is to be
// copied); Return presses the default button, Escape the escape button.
class ReportDialog final : public QDialog {
    Q_OBJECT

public:
    ReportDialog(QWidget* parent, QMessageBox::Icon icon, const QString& text);

    QPushButton* addButton(const QString& text, QDialogButtonBox::ButtonRole role);
    void setDefaultButton(QPushButton* button);
    void setEscapeButton(QPushButton* button);

    QString text() const;
    // In the order they stand, as the desktop's convention sorts them.
    QList<QAbstractButton*> buttons() const;
    // The button that closed the dialog; null when it was closed otherwise.
    QAbstractButton* clickedButton() const { return m_clicked; }

    // Sizes the dialog to its text within the screen it opens on, then runs
    // it.
    int exec() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void fitScreen();

    QTextEdit* m_text = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
    QPushButton* m_default = nullptr;
    QPushButton* m_escape = nullptr;
    QAbstractButton* m_clicked = nullptr;
};

} // namespace quill::ui
