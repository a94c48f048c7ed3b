// The five list and location commands, driven through the window's buttons,
// the list's own mouse selection and the real file dialogs.
#include "ModalAnswerer.h"
#include "WidgetTestSupport.h"

#include "ui/Unit1.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QTest>

#include <memory>

using quill::testing::ModalAnswerer;

namespace {

// Reads the items' own text, top to bottom. That can differ from what the list draws, which goes
// through its delegate.
QStringList entriesOf(const QListWidget* list)
{
    QStringList entries;
    for (int row = 0; row < list->count(); ++row) {
        entries << list->item(row)->text();
    }
    return entries;
}

// Gives -1 when nothing is selected. The row is looked up by the item itself and not by its text,
// so two entries that read the same are told apart.
int selectedRowOf(const QListWidget* list)
{
    const QList<QListWidgetItem*> selected = list->selectedItems();
    return selected.isEmpty() ? -1 : list->row(selected.first());
}

// Selects by a real click in the middle of the entry. The rectangle is in viewport coordinates, so
// the click goes to the viewport, and the entry must be within view.
void clickEntry(QListWidget* list, int row)
{
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
}

// Types `text` into a file dialog's name field and confirms, as a user would.
void typeAndConfirm(QDialog* dialog, const QString& text)
{
    // The object names "fileNameEdit" and "buttonBox" belong to Qt's own file dialog. A native
    // dialog has no such children, and findChild() would give null.
    auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    nameField->setText(text);
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    // The text is set in one go, so it may hold several quoted names. The accepting button is the
    // standard Open button in the folder dialog too.
    QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
}

// Clicks the Cancel button, the way a user leaves, rather than calling reject() on the dialog.
void cancel(QDialog* dialog)
{
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
}

// Cancels the dialog when the answer returns with it still open, as a failed
// check inside the answer does, so that the test ends instead of waiting.
class ClosedOnReturn {
public:
    // Create it at the start of an answer. A failed check macro returns at once, and the
    // destructor is what still runs then.
    explicit ClosedOnReturn(QDialog* dialog) : m_dialog(dialog) {}
    ~ClosedOnReturn()
    {
        // A dialog that the answer has already confirmed is hidden by now and keeps its result.
        if (m_dialog->isVisible()) {
            m_dialog->reject();
        }
    }
    // Not copyable: each copy would try to close the dialog when it went out of scope.
    ClosedOnReturn(const ClosedOnReturn&) = delete;
    ClosedOnReturn& operator=(const ClosedOnReturn&) = delete;

private:
    // Not owned; the dialog has to outlive this guard.
    QDialog* m_dialog;
};

// A user types into the name field of the active dialog; the dialog reads
// the field differently while it has no focus (it then rewrites it from the
// files selected in its list).
void focusNameField(QDialog* dialog)
{
    auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    // Activation comes first, because a widget has the focus only while its window is active. The
    // check after it keeps events running until both have taken effect; if they do not, it records
    // a failure and returns from this helper.
    dialog->activateWindow();
    nameField->setFocus();
    QTRY_VERIFY(nameField->hasFocus());
}

// Reads the name field as it stands, without giving it the focus.
QString nameFieldOf(QDialog* dialog)
{
    return dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
}

} // namespace

// The folder with its files is made once for all tests, while the window is new for each. A click
// on a button that opens a dialog returns only when the dialog has closed, so a test first sets up
// a ModalAnswerer to work the dialog, then clicks, then checks what the window holds.
class ListCommandsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void aCommandActsOnTheSelectedEntry_data();
    void aCommandActsOnTheSelectedEntry();
    void everyEntryIsOneLineWithItsEndInView();
    void addAppendsTheChosenFilesAfterTheEntriesAndKeepsTheSelection();
    void aCancelledDialogChangesNothing_data();
    void aCancelledDialogChangesNothing();
    void theFileDialogReopensAtTheFirstFileOfItsLastConfirmedChoice();
    void theFolderDialogSetsPathEAndReopensAtItsLastConfirmedFolder();
    void theFileDialogShowsEveryFileUnderItsOneFilter();
    void aReopenedFileDialogHasItsNameSelectedSoThatTypingReplacesIt();
    void namesOfMissingFilesAreAppended_data();
    void namesOfMissingFilesAreAppended();
    void theNameCompletersListClosesWithTheDialog();
    void confirmingWhileTheNameCompletersListShowsTakesItsSuggestion_data();
    void confirmingWhileTheNameCompletersListShowsTakesItsSuggestion();

private:
    // Builds the full path of a name in the folder. The file need not exist, and tests for missing
    // files use it that way too.
    QString pathOf(const QString& name) const { return m_folder->filePath(name); }

    std::unique_ptr<quill::testing::TempWorkingFolder> m_folder;
    std::unique_ptr<TForm1> m_form;
};

void ListCommandsTest::initTestCase()
{
    // The folder comes before any window, since a new window's file dialogs are expected to open
    // in it.
    m_folder = std::make_unique<quill::testing::TempWorkingFolder>();
    QVERIFY(m_folder->isValid());
    // The subfolders must exist before the files inside them are written below.
    QVERIFY(QDir(m_folder->path()).mkpath(QStringLiteral("images")));
    QVERIFY(QDir(m_folder->path()).mkpath(QStringLiteral("pairs")));
    // Several tests depend on exactly these names. "sdb" and "disk1" have no extension, the two
    // files in "pairs" share the start "part-", and "a.img" is the one name at the top that begins
    // with "a.i". A new file can change what the completer offers.
    for (const char* name : {"a.img", "c.img", "disk1", "images/m1.img", "images/m2.img",
                             "images/sdb", "pairs/part-one.img", "pairs/part-two.img"}) {
        QVERIFY(m_folder->write(QString::fromLatin1(name), "member"));
    }
}

void ListCommandsTest::init()
{
    m_form = std::make_unique<TForm1>();
    m_form->show();
    // Clicks need a window that is on the screen and laid out, so each test starts after that
    // point.
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void ListCommandsTest::cleanup()
{
    // Ends the window and its dialogs, so that a folder or file name remembered by one test does
    // not reach the next. The folder stays.
    m_form.reset();
}

void ListCommandsTest::aCommandActsOnTheSelectedEntry_data()
{
    // Up and Down keep the moved entry selected, so a second click moves it
    // again; Remove leaves none selected, so a second click does nothing.
    QTest::addColumn<QStringList>("entries");
    // -1 means no selection, in the form that selectedRowOf() returns it; this holds for the two
    // later columns as well.
    QTest::addColumn<int>("selected");
    // The button's object name, which the test looks up in the window: Button3 removes, Button5
    // moves up, Button6 moves down.
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<int>("selectedAfter");
    QTest::addColumn<QStringList>("afterSecond");
    QTest::addColumn<int>("selectedAfterSecond");
    const QStringList none;
    const QStringList xyz{"X", "Y", "Z"};
    const QStringList x{"X"};
    const QStringList wxyz{"W", "X", "Y", "Z"};
    QTest::newRow("Remove with an empty list")
        << none << -1 << "Button3" << none << -1 << none << -1;
    QTest::newRow("Up with an empty list") << none << -1 << "Button5" << none << -1 << none << -1;
    QTest::newRow("Down with an empty list") << none << -1 << "Button6" << none << -1 << none << -1;
    QTest::newRow("Remove with none selected") << xyz << -1 << "Button3" << xyz << -1 << xyz << -1;
    QTest::newRow("Up with none selected") << xyz << -1 << "Button5" << xyz << -1 << xyz << -1;
    QTest::newRow("Down with none selected") << xyz << -1 << "Button6" << xyz << -1 << xyz << -1;
    QTest::newRow("Up on the only entry") << x << 0 << "Button5" << x << 0 << x << 0;
    QTest::newRow("Down on the only entry") << x << 0 << "Button6" << x << 0 << x << 0;
    QTest::newRow("Remove the only entry") << x << 0 << "Button3" << none << -1 << none << -1;
    QTest::newRow("Up on the first entry") << xyz << 0 << "Button5" << xyz << 0 << xyz << 0;
    QTest::newRow("Down on the last entry") << xyz << 2 << "Button6" << xyz << 2 << xyz << 2;
    // Y goes from row 1 to row 0. The second click finds it at the top, where Up changes neither
    // the order nor the selection.
    QTest::newRow("Up on Y, then at the top") << xyz << 1 << "Button5" << QStringList{"Y", "X", "Z"}
                                              << 0 << QStringList{"Y", "X", "Z"} << 0;
    QTest::newRow("Down on Y, then at the bottom")
        << xyz << 1 << "Button6" << QStringList{"X", "Z", "Y"} << 2 << QStringList{"X", "Z", "Y"}
        << 2;
    // Four entries leave room for two full steps: Z goes from row 3 to 2 and then to 1, which
    // works only if the selection moved along with it.
    QTest::newRow("Up on Z twice") << wxyz << 3 << "Button5" << QStringList{"W", "X", "Z", "Y"} << 2
                                   << QStringList{"W", "Z", "X", "Y"} << 1;
    QTest::newRow("Down on W twice") << wxyz << 0 << "Button6" << QStringList{"X", "W", "Y", "Z"}
                                     << 1 << QStringList{"X", "Y", "W", "Z"} << 2;
    // The second click would remove another entry if Remove selected a neighbour; X and Z both
    // staying shows that it does not.
    QTest::newRow("Remove Y") << xyz << 1 << "Button3" << QStringList{"X", "Z"} << -1
                              << QStringList{"X", "Z"} << -1;
    // The moved entry itself stays selected, not the equal one it passed.
    QTest::newRow("Down on the first of two equal entries")
        << QStringList{"X", "X", "Y"} << 0 << "Button6" << QStringList{"X", "X", "Y"} << 1
        << QStringList{"X", "Y", "X"} << 2;
}

// Runs one row of the table: fill the list, select by mouse, click the command twice, and compare
// entries and selection after each click.
void ListCommandsTest::aCommandActsOnTheSelectedEntry()
{
    QFETCH(QStringList, entries);
    QFETCH(int, selected);
    QFETCH(QString, button);
    QFETCH(QStringList, after);
    QFETCH(int, selectedAfter);
    QFETCH(QStringList, afterSecond);
    QFETCH(int, selectedAfterSecond);
    QListWidget* list = m_form->FileList;
    list->addItems(entries);
    // With -1 nothing is clicked; adding entries by itself must leave none selected, which the
    // comparison below confirms.
    if (selected >= 0) {
        clickEntry(list, selected);
    }
    QCOMPARE(selectedRowOf(list), selected);
    auto* command = m_form->findChild<QPushButton*>(button);

    QTest::mouseClick(command, Qt::LeftButton);
    QCOMPARE(entriesOf(list), after);
    QCOMPARE(selectedRowOf(list), selectedAfter);

    // No new selection by the user before the second click.
    QTest::mouseClick(command, Qt::LeftButton);
    QCOMPARE(entriesOf(list), afterSecond);
    QCOMPARE(selectedRowOf(list), selectedAfterSecond);
}

void ListCommandsTest::everyEntryIsOneLineWithItsEndInView()
{
    // Four members, one of them with a newline in its name and one too long
    // for the list: still four lines, and each long name's end in view.
    const QString deep = QStringLiteral("/mnt/") + QString(120, QLatin1Char('d'));
    const QStringList paths{"/images/disk1.img", "/images/disk\n2.img", deep + "/disk3.img",
                            "/images/disk4.img"};
    QListWidget* list = m_form->FileList;
    list->addItems(paths);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));

    // The first entry is short and has no newline, so its height is the measure of a single line
    // for the others.
    const int lineHeight = list->visualItemRect(list->item(0)).height();
    // The shortened or replaced text comes from the delegate. Asking it directly gives the text as
    // drawn, while the item keeps the real path.
    const auto* delegate = qobject_cast<QStyledItemDelegate*>(list->itemDelegate());
    QVERIFY(delegate != nullptr);
    const int room = list->viewport()->width();
    for (int row = 0; row < list->count(); ++row) {
        QCOMPARE(list->visualItemRect(list->item(row)).height(), lineHeight);
        const QString shown = delegate->displayText(list->item(row)->text(), QLocale());
        QVERIFY2(!shown.contains('\n'), qPrintable(shown));
        // Repeats the list's own shortening with its font, its elide mode and the width of its
        // viewport. A mode that cuts at the right would lose the end of the name.
        const QString drawn = list->fontMetrics().elidedText(shown, list->textElideMode(), room);
        // The last part of the path, with a newline shown as the single character U+240A. For
        // "/images/disk\n2.img" the drawn text must end in "disk", that character and "2.img".
        const QString end = paths[row].section('/', -1).replace('\n', QChar(0x240a));
        QVERIFY2(drawn.endsWith(end), qPrintable(drawn));
    }
    // What the list holds is still the path as given, for the join.
    QCOMPARE(entriesOf(list), paths);
}

// The new entries follow the order in which the names were typed, not the alphabet: c.img, disk1,
// a.img.
void ListCommandsTest::addAppendsTheChosenFilesAfterTheEntriesAndKeepsTheSelection()
{
    QListWidget* list = m_form->FileList;
    list->addItems({QStringLiteral("X"), QStringLiteral("Y")});
    clickEntry(list, 1);
    // The answerer must exist before the click below, because that click does not return while the
    // dialog is open.
    ModalAnswerer answerer([](QDialog* dialog) {
        typeAndConfirm(dialog, QStringLiteral("\"c.img\" \"disk1\" \"a.img\""));
    });

    QTest::mouseClick(m_form->Button2, Qt::LeftButton);

    QCOMPARE(answerer.dialogsSeen(), 1);
    QCOMPARE(entriesOf(list),
             QStringList({"X", "Y", pathOf("c.img"), pathOf("disk1"), pathOf("a.img")}));
    // Y is still selected in row 1, so a following Up or Down would act on it and not on a file
    // just added.
    QCOMPARE(selectedRowOf(list), 1);
}

void ListCommandsTest::aCancelledDialogChangesNothing_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("Add") << "Button2";
    QTest::newRow("choose the output directory") << "Button1";
}

// Checks the output directory, the list and the selection after either dialog, so that each
// command is also shown to leave the other's state alone.
void ListCommandsTest::aCancelledDialogChangesNothing()
{
    QFETCH(QString, button);
    m_form->PathE->setText(QStringLiteral("/kept"));
    m_form->FileList->addItems({QStringLiteral("X"), QStringLiteral("Y")});
    clickEntry(m_form->FileList, 0);
    ModalAnswerer answerer([](QDialog* dialog) {
        // What the user typed before thinking better of it.
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
            ->setText(QStringLiteral("images"));
        cancel(dialog);
    });

    QTest::mouseClick(m_form->findChild<QPushButton*>(button), Qt::LeftButton);

    // Without this, a button that opened no dialog at all would pass the checks that follow.
    QCOMPARE(answerer.dialogsSeen(), 1);
    QCOMPARE(m_form->PathE->text(), QStringLiteral("/kept"));
    QCOMPARE(entriesOf(m_form->FileList), QStringList({"X", "Y"}));
    QCOMPARE(selectedRowOf(m_form->FileList), 0);
}

// Three openings in one window: confirm, cancel, confirm. What the dialog shows is recorded at the
// start of each answer, before anything is typed into it.
void ListCommandsTest::theFileDialogReopensAtTheFirstFileOfItsLastConfirmedChoice()
{
    QStringList openedIn;
    QStringList nameFields;
    int opened = 0;
    ModalAnswerer answerer([&](QDialog* dialog) {
        openedIn << qobject_cast<QFileDialog*>(dialog)->directory().absolutePath();
        nameFields << nameFieldOf(dialog);
        ++opened;
        if (opened == 1) {
            // m2.img is named first, although m1.img sorts before it. The next opening must
            // therefore show m2.img in the field, which tells the first choice from the first in
            // the folder.
            typeAndConfirm(dialog, QStringLiteral("\"%1\" \"%2\"")
                                       .arg(pathOf("images/m2.img"), pathOf("images/m1.img")));
        } else if (opened == 2) {
            cancel(dialog);
        } else {
            // A bare name this time: it resolves to images/m2.img only because the dialog has
            // reopened in that folder.
            typeAndConfirm(dialog, QStringLiteral("m2.img"));
        }
    });

    for (int click = 0; click < 3; ++click) {
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
    }

    QCOMPARE(opened, 3);
    // First the default folder (the working folder); after a confirmed choice
    // the folder of its first file, also after a cancel.
    QCOMPARE(openedIn, QStringList({m_folder->path(), pathOf("images"), pathOf("images")}));
    // The first opening has no earlier choice to show, so its field is left out of the comparison.
    QCOMPARE(nameFields.mid(1), QStringList({"m2.img", "m2.img"}));
    // The same file twice stands twice.
    QCOMPARE(
        entriesOf(m_form->FileList),
        QStringList({pathOf("images/m2.img"), pathOf("images/m1.img"), pathOf("images/m2.img")}));
}

void ListCommandsTest::theFolderDialogSetsPathEAndReopensAtItsLastConfirmedFolder()
{
    // A directory loaded from the settings plays no part in where it opens.
    m_form->PathE->setText(QStringLiteral("/from/settings"));
    QStringList openedIn;
    QStringList preselected;
    int opened = 0;
    ModalAnswerer answerer([&](QDialog* dialog) {
        auto* fileDialog = qobject_cast<QFileDialog*>(dialog);
        openedIn << fileDialog->directory().absolutePath();
        // value(0) gives an empty string when nothing is selected, where indexing the empty list
        // would abort the test.
        preselected << fileDialog->selectedFiles().value(0);
        ++opened;
        if (opened == 1) {
            typeAndConfirm(dialog, QStringLiteral("images"));
        } else {
            cancel(dialog);
        }
    });

    QTest::mouseClick(m_form->Button1, Qt::LeftButton);
    // Compared before the second click, which is cancelled and must leave this path as it is.
    QCOMPARE(m_form->PathE->text(), pathOf("images"));
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);

    QCOMPARE(opened, 2);
    QCOMPARE(m_form->PathE->text(), pathOf("images"));
    // Both openings show the parent folder. The last choice appears in the second one as the
    // selected entry "images" inside it, not as the folder the dialog stands in.
    QCOMPARE(openedIn, QStringList({m_folder->path(), m_folder->path()}));
    QCOMPARE(preselected.value(1), pathOf("images"));
}

// Shows the dialog without running it modally, so the test can look into its file model with no
// answerer.
void ListCommandsTest::theFileDialogShowsEveryFileUnderItsOneFilter()
{
    QFileDialog* dialog = m_form->FileDlg;
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Open existing file"));
    QCOMPARE(dialog->nameFilters(), QStringList{QStringLiteral("All files (*.*)")});
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
    QCOMPARE(m_form->DirDlg->windowTitle(), QStringLiteral("Select Directory"));
    QCOMPARE(m_form->DirDlg->fileMode(), QFileDialog::Directory);

    auto* model = dialog->findChild<QFileSystemModel*>();
    QVERIFY(model != nullptr);
    // Not the working folder, which the dialog has listed since it was made.
    QSignalSpy loaded(model, &QFileSystemModel::directoryLoaded);
    // Changed after the spy is in place; a listing that finished earlier would go unnoticed and
    // the wait would run out.
    dialog->setDirectory(pathOf("images"));
    dialog->show();
    // Qt lists a folder on a thread of its own; this waits for that, it
    // measures nothing.
    QVERIFY(loaded.wait(30000));
    const QModelIndex folder = model->index(pathOf("images"));
    QStringList shown;
    for (int row = 0; row < model->rowCount(folder); ++row) {
        const QModelIndex entry = model->index(row, 0, folder);
        // Counts the entries that a user could pick; a row that the model holds but has disabled
        // does not qualify.
        if (model->flags(entry).testFlag(Qt::ItemIsEnabled)) {
            shown << entry.data().toString();
        }
    }
    // Sorted so that the comparison does not hang on the order in which the model holds its rows.
    shown.sort();
    // Closed before the comparison, since a failed one returns at once and would leave the dialog
    // open.
    dialog->reject();
    // "sdb" is the telling entry: it has no dot, and the filter "*.*" must let it through all the
    // same.
    QCOMPARE(shown, QStringList({"m1.img", "m2.img", "sdb"}));
}

void ListCommandsTest::aReopenedFileDialogHasItsNameSelectedSoThatTypingReplacesIt()
{
    QStringList selectedOnOpening;
    QStringList typed;
    int opened = 0;
    ModalAnswerer answerer([&](QDialog* dialog) {
        ++opened;
        auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (opened == 1) {
            // A full path, so that the confirmed choice lies in another folder than the one where
            // the dialog opened.
            typeAndConfirm(dialog, pathOf("images/m1.img"));
            return;
        }
        // Needed from here on, because the waiting checks below can fail and return while the
        // dialog is open.
        const ClosedOnReturn closed(dialog);
        // Until the folder is listed the dialog may still change the field.
        QTRY_COMPARE(nameField->selectedText(), QStringLiteral("m1.img"));
        selectedOnOpening << nameField->selectedText();
        focusNameField(dialog);
        // The keys replace the selected text. Had taking the focus lost the selection, the field
        // would read something like "m1.imgm2.img", and `typed` would show it.
        QTest::keyClicks(nameField, QStringLiteral("m2.img"));
        typed << nameField->text();
        QTest::keyClick(nameField, Qt::Key_Return);
    });

    QTest::mouseClick(m_form->Button2, Qt::LeftButton);
    QTest::mouseClick(m_form->Button2, Qt::LeftButton);

    QCOMPARE(opened, 2);
    QCOMPARE(selectedOnOpening, QStringList{QStringLiteral("m1.img")});
    QCOMPARE(typed, QStringList{QStringLiteral("m2.img")});
    QCOMPARE(entriesOf(m_form->FileList),
             QStringList({pathOf("images/m1.img"), pathOf("images/m2.img")}));
}

void ListCommandsTest::namesOfMissingFilesAreAppended_data()
{
    // Names as typed into the field, quoted when there are several. `appended` gives the same
    // names relative to the working folder, in which the dialog of a new window opens.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("byReturn");
    QTest::addColumn<QStringList>("appended");
    QTest::newRow("one missing name, Return")
        << "gone.img" << true << QStringList{QStringLiteral("gone.img")};
    QTest::newRow("one missing name, Open")
        << "gone.img" << false << QStringList{QStringLiteral("gone.img")};
    QTest::newRow("a missing name among existing ones")
        << "\"a.img\" \"gone.img\" \"disk1\"" << true
        << QStringList(
               {QStringLiteral("a.img"), QStringLiteral("gone.img"), QStringLiteral("disk1")});
    // Not even the folder exists here; the name must still be accepted and resolved against the
    // working folder.
    QTest::newRow("a missing name in a missing folder")
        << "nowhere/gone.img" << false << QStringList{QStringLiteral("nowhere/gone.img")};
}

void ListCommandsTest::namesOfMissingFilesAreAppended()
{
    QFETCH(QString, typed);
    QFETCH(bool, byReturn);
    QFETCH(QStringList, appended);
    // The title of each dialog that appears. A single title at the end proves that no message box
    // came up to refuse the name.
    QStringList dialogs;
    bool openEnabled = false;
    ModalAnswerer answerer([&](QDialog* dialog) {
        dialogs << dialog->windowTitle();
        // Such a box would keep the test waiting. It is closed here, and its title, already
        // recorded, makes the comparison of titles fail.
        if (qobject_cast<QFileDialog*>(dialog) == nullptr) {
            // "File not found": the refusal this test is about.
            dialog->reject();
            return;
        }
        const ClosedOnReturn closed(dialog);
        auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        // Set at once: typed key by key, the name completer's list would
        // take the Return for itself now and then.
        focusNameField(dialog);
        nameField->setText(typed);
        // Read inside the answer while the dialog is open, but checked after the click, where a
        // failure ends the test itself and not just the answer.
        openEnabled = buttons->button(QDialogButtonBox::Open)->isEnabled();
        if (byReturn) {
            QTest::keyClick(nameField, Qt::Key_Return);
        } else {
            QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
        }
    });

    QTest::mouseClick(m_form->Button2, Qt::LeftButton);

    QCOMPARE(dialogs, QStringList{QStringLiteral("Open existing file")});
    QVERIFY(openEnabled);
    QStringList expected;
    for (const QString& name : appended) {
        expected << pathOf(name);
    }
    QCOMPARE(entriesOf(m_form->FileList), expected);
}

// The completer's list is a popup of its own, so closing the dialog does not by itself prove that
// the list has gone; both are checked, at once and again after a pause.
void ListCommandsTest::theNameCompletersListClosesWithTheDialog()
{
    QWidget* completerList = nullptr;
    bool listShown = false;
    ModalAnswerer answerer([&](QDialog* dialog) {
        const ClosedOnReturn closed(dialog);
        // Another folder than the one already shown, so that its listing is still under way while
        // the name is typed.
        qobject_cast<QFileDialog*>(dialog)->setDirectory(pathOf("images"));
        auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // The popup belongs to the dialog's completer. The pointer stays usable after the dialog
        // closes, because the window keeps the dialog.
        completerList = nameField->completer()->popup();
        // The completer offers the folder's names once the folder is listed.
        QTRY_VERIFY(completerList->isVisible() ||
                    (nameField->clear(), QTest::keyClicks(nameField, QStringLiteral("m")), false));
        // Reached only if the wait above succeeded. A failed check inside the answer leaves just
        // the answer, so the test needs this flag to know.
        listShown = true;
        // The retyping above ends with "m" in the field, so these keys complete it to "m2.img".
        QTest::keyClicks(nameField, QStringLiteral("2.img"));
        QTest::keyClick(nameField, Qt::Key_Return);
        // The list may take that Return to complete the name; the next
        // one confirms.
        if (dialog->isVisible()) {
            QTest::keyClick(nameField, Qt::Key_Return);
        }
    });

    QTest::mouseClick(m_form->Button2, Qt::LeftButton);

    QVERIFY(listShown);
    QVERIFY(!m_form->FileDlg->isVisible());
    QVERIFY(!completerList->isVisible());
    // The folder's listing may still arrive, and with it the list that was
    // waiting for it: it must not come back.
    QTest::qWait(300);
    QVERIFY(!completerList->isVisible());
    QCOMPARE(entriesOf(m_form->FileList), QStringList{pathOf("images/m2.img")});
}

void ListCommandsTest::confirmingWhileTheNameCompletersListShowsTakesItsSuggestion_data()
{
    // Empty for the working folder itself.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("byReturn");
    QTest::addColumn<QStringList>("appended");
    QTest::addColumn<QString>("fieldLeft"); // when the dialog stays open
    QTest::newRow("Return takes the one suggestion") << ""
                                                     << "a.i" << true << QStringList{"a.img"} << "";
    QTest::newRow("the first click on Open takes it and confirms")
        << ""
        << "a.i" << false << QStringList{"a.img"} << "";
    // Both part-one.img and part-two.img match "pa". The field grows to their common start
    // "part-", nothing is chosen, and the dialog stays open.
    QTest::newRow("Return with several completes what they share and waits")
        << "pairs"
        << "pa" << true << QStringList{} << "part-";
}

// The answer waits until the list is showing, confirms once by key or by click, and records the
// field; the entries appended tell whether the dialog took the suggestion.
void ListCommandsTest::confirmingWhileTheNameCompletersListShowsTakesItsSuggestion()
{
    QFETCH(QString, folder);
    QFETCH(QString, typed);
    QFETCH(bool, byReturn);
    QFETCH(QStringList, appended);
    QFETCH(QString, fieldLeft);
    bool listShown = false;
    QString field;
    ModalAnswerer answerer([&](QDialog* dialog) {
        const ClosedOnReturn closed(dialog);
        // Set before the field gets the focus and the text, since the retyping that follows has to
        // go on until this folder's names are offered.
        qobject_cast<QFileDialog*>(dialog)->setDirectory(pathOf(folder));
        focusNameField(dialog);
        auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QWidget* list = nameField->completer()->popup();
        // The completer offers the folder's names once the folder is listed.
        QTRY_VERIFY(list->isVisible() ||
                    (nameField->clear(), QTest::keyClicks(nameField, typed), false));
        listShown = true;
        // Through the display, as a user's key or click arrives: the list,
        // which has grabbed both, sees them first.
        if (byReturn) {
            // Sent to the dialog's native window and not to the field; a key sent straight to the
            // widget would bypass the popup's grab.
            QTest::keyClick(dialog->windowHandle(), Qt::Key_Return);
        } else {
            auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            QPushButton* open = buttons->button(QDialogButtonBox::Open);
            // Pressed and released apart, as a hand does.
            const QPoint where = open->mapTo(dialog, open->rect().center());
            // The point is relative to the dialog, because the event goes to the dialog's window
            // and Qt has to find what lies under it.
            QTest::mousePress(dialog->windowHandle(), Qt::LeftButton, {}, where);
            QTest::mouseRelease(dialog->windowHandle(), Qt::LeftButton, {}, where);
        }
        // Read before the guard rejects a dialog that is still open, which happens as this answer
        // returns. In the row with several matches that rejection is why nothing is appended.
        field = nameField->text();
    });

    QTest::mouseClick(m_form->Button2, Qt::LeftButton);

    QVERIFY(listShown);
    QStringList expected;
    for (const QString& name : appended) {
        expected << pathOf(folder.isEmpty() ? name : folder + QLatin1Char('/') + name);
    }
    QCOMPARE(entriesOf(m_form->FileList), expected);
    // The field matters only when the dialog stayed open; in the other rows `fieldLeft` is a
    // filler and is not compared.
    if (appended.isEmpty()) {
        QCOMPARE(field, fieldLeft);
    }
}

QTEST_MAIN(ListCommandsTest)
#include "ListCommandsTest.moc"
