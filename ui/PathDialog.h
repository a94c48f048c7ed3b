#pragma once

#include <QFileDialog>

class QLineEdit;
class QShowEvent;

// Qt's own (non-native) file dialog as the window's two dialogs use it, with
// three habits of a native dialog that Qt's lacks:
// - the name field's text is selected each time the dialog is shown, so that
//   typing replaces the remembered name instead of running on after it;
// - the name completer's list closes with the dialog, so that it does not
//   stay on the screen and swallow the next click in the window;
// - with acceptMissingFiles(), names of files that do not exist are returned
//   like any other instead of being refused with "File not found".
class PathDialog : public QFileDialog {
public:
    explicit PathDialog(QWidget* parent = nullptr);

    // Lets the dialog confirm names that exist nowhere; a folder named among
    // them is still opened rather than returned. Call after the dialog's
    // widgets exist (after DontUseNativeDialog is set).
    void acceptMissingFiles();

    // What the user confirmed: the selected files, or every name typed when
    // a missing one was among them (selectedFiles() leaves such names out).
    QStringList chosenFiles() const;

    void accept() override;
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* nameField() const;
    QStringList typedFiles() const;
    void enableOpenForTypedNames();

    bool m_acceptsMissingFiles = false;
    QStringList m_missingChosen;
};
