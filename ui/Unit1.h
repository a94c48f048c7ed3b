#pragma once

#include "ui/PathDialog.h"

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstdint>

// The program's one window. Controls, handlers and StripesLeft are public
// under the names the rest of the program and the tests know them by; each
// control carries its name as its Qt object name too.
//
// Every handler that Qt calls runs under quill::app::guarded(): an exception
// escaping it reaches the error report and no Qt frame.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    // Builds every control with its initial value, then runs FormCreate. The
    // first TForm1 becomes Form1 and the application's main window. The
    // window is not shown.
    explicit TForm1(QWidget* parent = nullptr);
    // Runs FormDestroy while every control still holds its value.
    ~TForm1() override;

    QLabel* Label1 = nullptr;
    QLineEdit* PathE = nullptr;
    QPushButton* Button1 = nullptr;
    QListWidget* FileList = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* Button3 = nullptr;
    QPushButton* Button4 = nullptr;
    QComboBox* block = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* Button5 = nullptr;
    QPushButton* Button6 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* FileName = nullptr;
    QLabel* Label4 = nullptr;

    // The progress panel, hidden at rest; when shown it covers the client area.
    QFrame* PPB = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* SizeMax = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* SizeOne = nullptr;
    QLabel* Label9 = nullptr;
    QLabel* SizeCurrent = nullptr;
    QPushButton* Button7 = nullptr;
    QProgressBar* PB = nullptr;
    QLabel* Prc = nullptr;

    // Kept for the window's life; each remembers its last confirmed choice.
    PathDialog* FileDlg = nullptr;
    PathDialog* DirDlg = nullptr;

    // Stripes still to join; the join run counts it down, Cancel sets it to 0.
    std::int64_t StripesLeft = 0;

    // Loads the output directory, file name and block size from the settings
    // file of the current directory.
    void FormCreate();
    // Saves them back.
    void FormDestroy();
    // Keeps the main window at 400 by 230 or more.
    void FormResize();
    // Output directory through DirDlg.
    void Button1Click();
    // Appends the images chosen in FileDlg.
    void Button2Click();
    // Removes the selected image.
    void Button3Click();
    // Start: runs a join with the window's fields (the join panel's file).
    void Button4Click();
    // Moves the selected image one place up.
    void Button5Click();
    // Moves the selected image one place down.
    void Button6Click();
    // Cancel: sets StripesLeft to 0 (the join panel's file).
    void Button7Click();
    // Finds the images' order and block size from their data, says what it
    // found and, on OK, orders the list and selects the size (its own file).
    void DetectLayoutClick();

    // "Определить порядок и размер блока": in the image list's context menu
    // and on Ctrl+D.
    QAction* DetectLayoutAction = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void createControls();
    void createProgressPanel();
    void createDialogs();
    void connectHandlers();
    // Row of the selected entry of FileList, -1 when none is selected.
    int selectedEntry() const;
    void moveSelectedEntry(int row, int offset);
    void clearListSelection();

    QString m_lastChosenFile;
    QString m_lastChosenDirectory;
};

// The main window, set as soon as the first TForm1 starts its construction.
extern TForm1* Form1;
