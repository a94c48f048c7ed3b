#pragma once

#include "join/Layout.h"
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
#include <optional>
#include <string>
#include <vector>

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

    // What Start joins when that is not the list as a striped set at the
    // chosen block size: a layout found from the data (parity, a lost
    // member, a block size beyond the list, an offset), and that it came
    // from there; once an edit drops it, that the list is joined as it
    // stands. Beside the image list's label; empty at first.
    QLabel* FoundLayout = nullptr;
    // "Добавить отсутствующий образ": in the image list's context menu; a
    // row for a lost member at the end of the list.
    QAction* AddLostMemberAction = nullptr;
    void AddLostMemberClick();

    // The layout found from the data that Start joins, with the list showing
    // its members in its order; empty while the list is joined as it stands.
    const std::optional<quill::join::Layout>& foundLayout() const { return m_found; }
    // Shows `layout` in the list (a row for its lost member) and the block
    // list; one the block list and the plain order cannot say is kept for
    // Start and said in FoundLayout. `staleImage` names the image the lost
    // row stands for, when its data were stale.
    void takeLayout(const quill::join::Layout& layout, const std::string& staleImage = {});
    // The block index the settings file keeps: the user's choice, not one a
    // found layout put there.
    int blockToRemember() const;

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
    void createFoundLayoutControls();
    // After an edit of the list or the block size: the list is joined as it
    // stands from now on, and FoundLayout says so.
    void dropFoundLayout();
    // The entries in list order, a lost row as the word "missing" (a file
    // of that name as "./missing"), and which row that is.
    std::vector<std::string> listedImages(std::optional<std::size_t>* lost = nullptr) const;

    std::optional<quill::join::Layout> m_found;
    std::string m_staleImage;
    int m_blockBeforeFound = -1;

    QString m_lastChosenFile;
    QString m_lastChosenDirectory;
};

// The main window, set as soon as the first TForm1 starts its construction.
extern TForm1* Form1;
