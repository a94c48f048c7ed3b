#pragma once

#include <QFileDialog>

class QLineEdit;
class QMouseEvent;
class QShowEvent;

// Qt's own (non-native) file dialog as the window's two dialogs use it, with
// three habits of a native dialog that Qt's lacks:
// - the name field's text is selected each time the dialog is shown, so that
//   typing replaces the remembered name instead of running on after it;
// - the name completer's list closes with the dialog, so that it does not
//   stay on the screen and swallow the next click in the window;
// - with acceptMissingFiles(), names of files that do not exist are returned
//   like any other instead of being refused with "File not found";
// - while the name completer's list shows, Return takes the suggestion, not
//   the half-typed name, and a click outside the list reaches what it was
//   aimed at instead of only closing the list.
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
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* nameField() const;
    QStringList typedFiles() const;
    void enableOpenForTypedNames();
    void watchCompleterList();
    void passOnPressOutsideList(QWidget* list, const QMouseEvent& press);
    // What the completer offers for the typed name; none when that name
    // exists as typed.
    QStringList suggestionsForTypedName() const;
    // With exactly one suggestion the field gets it; true then.
    bool completeToOnlySuggestion();
    // With several the field gets the start they share; true then.
    bool completeToSharedStart();

    bool m_acceptsMissingFiles = false;
    QStringList m_missingChosen;
};
