// The image list and output location commands. They only fill and arrange
// FileList and PathE: no path is tested or opened here.
#include "ui/Unit1.h"

#include <QDir>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListWidget>

namespace {

// Shows `dialog` starting from `remembered`, the first path of its last
// confirmed choice (the default folder while there is none), and returns what
// the user confirmed, empty after a cancel. A confirmed choice becomes the new
// memory.
QStringList chooseRemembering(PathDialog* dialog, QString& remembered)
{
    if (remembered.isEmpty()) {
        dialog->setDirectory(QDir::currentPath());
    } else {
        // Opens in the path's folder with the path selected.
        dialog->selectFile(remembered);
    }
    if (dialog->exec() != QDialog::Accepted) {
        return {};
    }
    QStringList chosen = dialog->chosenFiles();
    if (!chosen.isEmpty()) {
        remembered = chosen.first();
    }
    return chosen;
}

} // namespace

void TForm1::Button1Click()
{
    // Never from PathE's text: the dialog starts from its own memory.
    const QStringList chosen = chooseRemembering(DirDlg, m_lastChosenDirectory);
    if (!chosen.isEmpty() && PathE->text() != chosen.first()) {
        PathE->setText(chosen.first());
    }
}

void TForm1::Button2Click()
{
    const QStringList chosen = chooseRemembering(FileDlg, m_lastChosenFile);
    if (!chosen.isEmpty())
        dropFoundLayout();
    FileList->addItems(chosen);
}

void TForm1::Button3Click()
{
    const int row = selectedEntry();
    if (row < 0) {
        return;
    }
    dropFoundLayout();
    delete FileList->takeItem(row);
    clearListSelection();
}

void TForm1::Button5Click()
{
    const int row = selectedEntry();
    if (row > 0) {
        moveSelectedEntry(row, -1);
    }
}

void TForm1::Button6Click()
{
    const int row = selectedEntry();
    if (row >= 0 && row < FileList->count() - 1) {
        moveSelectedEntry(row, +1);
    }
}

int TForm1::selectedEntry() const
{
    const QModelIndexList rows = FileList->selectionModel()->selectedIndexes();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TForm1::moveSelectedEntry(int row, int offset)
{
    dropFoundLayout();
    QListWidgetItem* item = FileList->takeItem(row);
    FileList->insertItem(row + offset, item);
    // The moved entry stays selected, so that a second click moves it one
    // place further instead of asking for a new selection first.
    FileList->setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
}

void TForm1::clearListSelection()
{
    FileList->clearSelection();
    // The current entry goes too, or the next arrow key would start from it.
    FileList->setCurrentItem(nullptr);
}
