// The command that finds the images' order and block size from their data,
// run from the real window on members of volumes striped here: each way its
// answer can go, and both ways to reach it.
#include "ModalAnswerer.h"
#include "WidgetTestSupport.h"

#include "app/Application.h"
#include "tests/detect/TestArrays.h"
#include "tests/detect/TestVolumes.h"
#include "ui/LayoutDetection.h"
#include "ui/ReportDialog.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

using quill::testing::buttonWithText;
using quill::testing::ModalAnswerer;
using quill::testing::TempWorkingFolder;
namespace volumes = quill::detect::test;

namespace {

// Drives the real main window with Ctrl+D, its list's context menu and Button4 (Start), then
// checks the dialog's words, the list, the block size and the bytes of Temp.img. init() gives each
// test a new folder and window; the test lists member files, sets up something to answer dialogs,
// and only then triggers the command. That order matters: a modal dialog holds up the triggering
// call until it is answered, so an answerer made later would come too late. The source volumes are
// shared between tests through volumeOf() and serve as the expected result of a join.
const std::filesystem::path Scratch = std::filesystem::path(QUILL_TEST_SCRATCH) / "volumes";

// Builds a volume the first time its kind is asked for and keeps it until the process ends, so the
// tests share one copy. The reference stays good when other kinds are added later, since the map
// owns each volume through a pointer. Tests wanting "ext4" ask canMake() first and skip when it
// cannot be made.
const volumes::VolumeImage& volumeOf(const std::string& kind)
{
    static std::map<std::string, std::unique_ptr<volumes::VolumeImage>> made;
    // A new kind gets an empty pointer here, which the next check sees. Should makeVolume throw,
    // the entry stays empty and the next call tries again.
    auto& volume = made[kind];
    if (!volume)
        volume = volumes::makeVolume(kind, kind == "random" ? 32 : 48, Scratch);
    return *volume;
}

// Members of `kind` striped at `blockSize` after `offset`, written to files
// and listed in the window last first.
QStringList listMembersReversed(TForm1& window, const TempWorkingFolder& folder,
                                const std::string& kind, int count, std::int64_t blockSize,
                                std::int64_t offset = 0)
{
    const volumes::VolumeImage* volume = &volumeOf(kind);
    QStringList inOrder;
    for (int i = 0; i < count; ++i) {
        const QString path = folder.filePath(QStringLiteral("member%1.img").arg(i));
        // Member i of `count` holds every count-th block: with 3 members, member 1 has blocks 1,
        // 4, 7 and so on of the volume. The tests here leave `offset` at 0, so their stripes start
        // at the first byte.
        const volumes::StripedMember member(*volume, static_cast<std::size_t>(i),
                                            static_cast<std::size_t>(count), blockSize, offset,
                                            volumes::Prefix::Zeros, path.toStdString());
        volumes::writeMember(member, path.toStdString());
        inOrder << path;
    }
    // The list is filled backwards, so three members show as member2, member1, member0. A command
    // that leaves the list alone can then be told from one that puts it in order.
    window.FileList->clear();
    for (auto entry = inOrder.rbegin(); entry != inOrder.rend(); ++entry)
        window.FileList->addItem(*entry);
    // The true order, not the listed one: tests that expect a reordering compare the list with it,
    // while those that expect no change take entriesOf() as their reference.
    return inOrder;
}

// Copies the texts out, so a list taken before a command keeps its old order for comparison after
// the window has changed its rows.
QStringList entriesOf(const QListWidget* list)
{
    QStringList entries;
    for (int row = 0; row < list->count(); ++row)
        entries << list->item(row)->text();
    return entries;
}

// Answers the report with the button `answer`; a progress dialog is left alone.
struct Report {
    explicit Report(QString answer)
        : answerer([this, answer](QDialog* dialog) {
              // The cast gives null for a dialog of another type, such as a progress dialog, which
              // then goes on by itself.
              auto* box = qobject_cast<quill::ui::ReportDialog*>(dialog);
              if (box == nullptr)
                  return;
              // Everything is recorded before the click below, because that click ends the dialog.
              text = box->text();
              for (QAbstractButton* button : box->buttons())
                  buttons << button->text();
              // The available geometry leaves out panels and docks, so a dialog that reaches under
              // one of them does not count as fitting.
              const QRect room = box->screen()->availableGeometry();
              fitsScreen = room.contains(box->frameGeometry());
              // Buttons are checked in global coordinates one by one: a dialog whose frame fits
              // could still have a button laid out beyond its edge.
              for (QAbstractButton* button : box->buttons())
                  fitsScreen = fitsScreen && room.contains(QRect(button->mapToGlobal(QPoint(0, 0)),
                                                                 button->size()));
              // When no button has the wanted text, the dialog is rejected so that its loop ends
              // and the test fails at its own checks instead of hanging.
              if (QPushButton* button = buttonWithText(dialog, answer))
                  button->click();
              else
                  dialog->reject();
          })
    {
    }
    // Stays empty when no report came up, so a test that looks for words in it then fails.
    QString text;
    // Kept in the order the dialog returns its buttons; tests compare the whole list, so an extra,
    // missing or moved button fails them.
    QStringList buttons;
    // The dialog and every button of it lie on the screen.
    bool fitsScreen = false;
    // Must stay the last member. Its callback writes to the fields above, which are therefore
    // built before it and destroyed after it.
    ModalAnswerer answerer;
};

// Keyboard shortcuts are matched against the active window, so the key is sent only once the
// window has become active. The report is opened and answered inside keyClick, and callers check
// the results right after this returns.
void pressCtrlD(TForm1& window)
{
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier);
}

} // namespace

// Qt Test runs each private slot as a test, apart from init() and cleanup(), which run around
// every test and every data row, and the slots ending in _data, which supply the rows for the test
// of the same name. A new test has to be declared here to be run.
class DetectLayoutCommandTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_folder = std::make_unique<TempWorkingFolder>();
        m_window = std::make_unique<TForm1>();
        m_window->show();
    }
    void cleanup()
    {
        // The reverse of init(): the window goes first, while the folder whose paths it lists is
        // still there.
        m_window.reset();
        m_folder.reset();
    }

    void okOrdersTheListAndSelectsTheBlockSize();
    void cancelChangesNothing();
    void aSizeTheWindowLacksIsJoinedAsFound();
    void nothingDecidedSaysSoAndChangesNothing();
    void theListsContextMenuOffersTheCommand();
    void aLongDetectionShowsItsProgressAndCancelStopsIt();
    void aDetectionStopsAtAnEscapeOrACloseBeforeItsDialogShows_data();
    void aDetectionStopsAtAnEscapeOrACloseBeforeItsDialogShows();
    void startAsksWhenTheDataContradictTheList_data();
    void startAsksWhenTheDataContradictTheList();
    void startAsksNothingWhenTheDataAgree();
    void startNamesTheRangesLeftToZeros();
    void startSaysHowMuchShorterAMemberIsBeforeItsRanges_data();
    void startSaysHowMuchShorterAMemberIsBeforeItsRanges();
    void startAsksBeforeJoiningAParityArrayAsStriped();
    void aLongStartQuestionScrollsWithItsButtonsOnTheScreen();
    void aMemberThatCannotBeReadGetsADetectionMessage_data();
    void aMemberThatCannotBeReadGetsADetectionMessage();
    void aLongDetectionReportScrollsWithItsButtonsOnTheScreen();
    void aReportAnswersTheKeysAsAMessageBoxDoes_data();
    void aReportAnswersTheKeysAsAMessageBoxDoes();

private:
    // Declared before the window, so that default destruction too takes the window first, as
    // cleanup() does.
    std::unique_ptr<TempWorkingFolder> m_folder;
    std::unique_ptr<TForm1> m_window;
};

void DetectLayoutCommandTest::okOrdersTheListAndSelectsTheBlockSize()
{
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const QStringList inOrder = listMembersReversed(*m_window, *m_folder, "ext4", 3, 16384);
    // Entry 0 is 512 bytes, so the 16 кб checked at the end can only have come from the detection,
    // not from the starting state.
    m_window->block->setCurrentIndex(0);
    Report report(QStringLiteral("OK"));

    pressCtrlD(*m_window);

    QVERIFY2(report.text.contains(QStringLiteral("Размер блока: 16 кб")), qPrintable(report.text));
    QVERIFY(report.text.contains(QStringLiteral("Основания:")));
    // The evidence in the window's words and units too.
    QVERIFY2(report.text.contains(QStringLiteral("суперблок ext: смещение 1024 в ")),
             qPrintable(report.text));
    // Evidence is worded in English by the detector, as the sample in the long report test shows.
    // These fragments would betray a phrase or unit that reached the report untranslated.
    for (const char* english : {"superblock", "KiB", "block size", " of "})
        QVERIFY2(!report.text.contains(QLatin1String(english)), qPrintable(report.text));
    QCOMPARE(report.buttons, (QStringList{"OK", "Отмена"}));
    QCOMPARE(entriesOf(m_window->FileList), inOrder);
    QCOMPARE(m_window->block->currentText(), QStringLiteral("16 кб"));
}

void DetectLayoutCommandTest::cancelChangesNothing()
{
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    // The returned true order is not needed: after a cancel the list must still be in the reversed
    // order it was given.
    listMembersReversed(*m_window, *m_folder, "ext4", 2, 4096);
    const QStringList listed = entriesOf(m_window->FileList);
    m_window->block->setCurrentIndex(0);
    Report report(QStringLiteral("Отмена"));

    pressCtrlD(*m_window);

    // The detection itself must have succeeded; otherwise an unchanged list would prove nothing
    // about the Cancel button.
    QVERIFY2(report.text.contains(QStringLiteral("Размер блока: 4 кб")), qPrintable(report.text));
    QCOMPARE(entriesOf(m_window->FileList), listed);
    QCOMPARE(m_window->block->currentIndex(), 0);
}

void DetectLayoutCommandTest::aSizeTheWindowLacksIsJoinedAsFound()
{
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    // 3072 bytes is 3 кб, a size the block list does not offer. The result cannot be shown by
    // selecting an entry, so the window has to keep the found layout itself.
    const QStringList inOrder = listMembersReversed(*m_window, *m_folder, "ext4", 2, 3072);
    // Sets the folder the join writes to; Temp.img is read back from there below.
    m_window->PathE->setText(m_folder->path());
    Report report(QStringLiteral("OK"));

    pressCtrlD(*m_window);

    QVERIFY2(report.text.contains(QStringLiteral("Размер блока: 3 кб")), qPrintable(report.text));
    QVERIFY2(report.text.contains(QStringLiteral("Нажмите OK, чтобы объединить образы по этой "
                                                 "раскладке: RAID-0, блок 3 кб")),
             qPrintable(report.text));
    QVERIFY(!report.text.contains(QStringLiteral("quillomere-join")));
    QCOMPARE(report.buttons, (QStringList{"OK", "Отмена"}));
    QCOMPARE(entriesOf(m_window->FileList), inOrder);
    // FoundLayout shows the layout that the next Start will use in place of the block list's
    // selection.
    QCOMPARE(m_window->FoundLayout->text(),
             QStringLiteral("По данным: RAID-0, блок 3 кб, смещение 0 байт"));

    // The output is read straight after this, so the join has to be complete when mouseClick
    // returns. The Report above is still in place and also answers a report box that the join may
    // open.
    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    const volumes::VolumeImage& volume = volumeOf("ext4");
    // Byte equality with the source volume covers order, block size and offset at once, since a
    // mistake in one of them would put blocks in other places.
    QVERIFY(m_folder->read(QStringLiteral("Temp.img")) ==
            QByteArray(reinterpret_cast<const char*>(volume.data()),
                       static_cast<qsizetype>(volume.size())));
}

void DetectLayoutCommandTest::nothingDecidedSaysSoAndChangesNothing()
{
    // Random bytes hold no file system or other structure to judge the order by, which is how the
    // undecided answer is reached. This kind needs no mke2fs, so there is no skip.
    listMembersReversed(*m_window, *m_folder, "random", 2, 65536);
    const QStringList listed = entriesOf(m_window->FileList);
    // The test sets no block size, so it compares with whatever the window starts with rather than
    // with a fixed entry.
    const int blockBefore = m_window->block->currentIndex();
    Report report(QStringLiteral("Закрыть"));

    pressCtrlD(*m_window);

    QVERIFY2(report.text.startsWith(
                 QStringLiteral("Порядок образов и размер блока по данным определить не удалось")),
             qPrintable(report.text));
    QCOMPARE(report.buttons, QStringList{"Закрыть"});
    QCOMPARE(entriesOf(m_window->FileList), listed);
    QCOMPARE(m_window->block->currentIndex(), blockBefore);
}

void DetectLayoutCommandTest::theListsContextMenuOffersTheCommand()
{
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const QStringList inOrder = listMembersReversed(*m_window, *m_folder, "ext4", 2, 8192);
    m_window->block->setCurrentIndex(0);
    Report report(QStringLiteral("OK"));
    QStringList offered;
    QTimer menuWatcher;
    // Polls for the menu from a timer, since the call that opens it may not return until the menu
    // is closed. The timer therefore has to be running before the signal is emitted.
    QObject::connect(&menuWatcher, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr)
            return;
        // Stopped before the action runs: the detection's dialogs spin their own event loop, in
        // which further timeouts would enter this handler again and trigger the command twice.
        menuWatcher.stop();
        for (QAction* action : menu->actions())
            offered << action->text();
        // Relies on the detection being the first entry, which the comparison of `offered`
        // confirms afterwards.
        menu->actions().first()->trigger();
        menu->close();
    });
    menuWatcher.start(10);

    // Emits the signal directly instead of sending a right click, so the test covers the window's
    // handler and not the widget's mouse handling.
    emit m_window->FileList->customContextMenuRequested(QPoint(10, 10));

    QCOMPARE(offered,
             (QStringList{"Определить порядок и размер блока", "Добавить отсутствующий образ"}));
    QCOMPARE(entriesOf(m_window->FileList), inOrder);
    QCOMPARE(m_window->block->currentText(), QStringLiteral("8 кб"));
}

void DetectLayoutCommandTest::aLongDetectionShowsItsProgressAndCancelStopsIt()
{
    // Reports its progress until it is stopped, as a detection on slow
    // members does.
    std::atomic<bool> stopped{false};
    // Stands in for the real detection and ignores its paths, so "a.img" and "b.img" need not
    // exist.
    const quill::ui::LayoutDetector endless = [&](const std::vector<std::string>&,
                                                  const quill::detect::Progress& progress) {
        try {
            // The loop ends only when progress() throws, which is how a cancel reaches a running
            // detection.
            for (;;) {
                progress("reading", 0.25);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } catch (...) {
            // Records that the stop arrived, then passes the exception on, because
            // detectWithProgress has to see it to return without a result.
            stopped = true;
            throw;
        }
        // Not reached, but it gives the lambda the return type that LayoutDetector requires.
        return quill::detect::Detection{};
    };
    QString shown;
    QString title;
    ModalAnswerer answerer([&](QDialog* dialog) {
        auto* progress = qobject_cast<QProgressDialog*>(dialog);
        // Any other dialog is rejected, so an unexpected one fails the checks below rather than
        // blocking the test.
        if (progress == nullptr) {
            dialog->reject();
            return;
        }
        shown = progress->labelText();
        title = progress->windowTitle();
        buttonWithText(dialog, QStringLiteral("Отменить"))->click();
    });

    const auto found = quill::ui::detectWithProgress(m_window.get(), {"a.img", "b.img"}, endless);

    // An empty result means stopped by the user, as opposed to a Detection that ran to its end and
    // found nothing.
    QVERIFY(!found.has_value());
    QVERIFY(stopped);
    QCOMPARE(shown, QStringLiteral("Определение порядка и размера блока…"));
    // Not the report's title: scripts wait for the report by it.
    QCOMPARE(title, QStringLiteral("Quillomere — определение раскладки"));
    // One dialog in all: cancelling must not be followed by a report or an error message.
    QCOMPARE(answerer.dialogsSeen(), 1);
}

void DetectLayoutCommandTest::aDetectionStopsAtAnEscapeOrACloseBeforeItsDialogShows_data()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("Escape") << false;
    QTest::newRow("a close of the main window") << true;
}

void DetectLayoutCommandTest::aDetectionStopsAtAnEscapeOrACloseBeforeItsDialogShows()
{
    QFETCH(bool, close);
    // A window of the program's own state, whose close requests the end.
    m_window.reset();
    // The window from init() was made without an Application, so it is dropped first and a new one
    // is made after this object exists. Otherwise terminateRequested() would have nothing to tell
    // about the close.
    quill::app::Application application;
    m_window = std::make_unique<TForm1>();
    m_window->show();
    m_window->FileList->addItems({"a.img", "b.img"});
    // With row 0 current, a Down key that got through would move to row 1 and fail the check of
    // currentRow() below.
    m_window->FileList->setCurrentRow(0);
    std::atomic<bool> stopped{false};
    const quill::ui::LayoutDetector untilStopped = [&](const std::vector<std::string>& paths,
                                                       const quill::detect::Progress& progress) {
        // Ends on its own at last, so that a detection never stopped fails
        // the test instead of hanging it.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        try {
            while (std::chrono::steady_clock::now() < giveUp) {
                progress("reading", 0.25);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } catch (...) {
            stopped = true;
            throw;
        }
        // Returned only after ten seconds without a stop. It is a full, successful result, so
        // `found` has a value and the test fails clearly.
        quill::detect::Detection found;
        found.found = true;
        found.layout.images = paths;
        found.layout.blockSize = 4096;
        return found;
    };
    bool busy = false;
    // Fires from the event loop that runs during the detection, after it has started but before
    // its progress dialog is due. A longer delay could find that dialog already open and test
    // something else.
    QTimer::singleShot(100, m_window.get(), [&] {
        busy = QApplication::overrideCursor() != nullptr &&
               QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        // Neither reaches the window while it is busy.
        QTest::mouseClick(m_window->Button3, Qt::LeftButton);
        QTest::keyClick(m_window->FileList, Qt::Key_Down);
        if (close)
            m_window->close();
        else
            QTest::keyClick(m_window->FileList, Qt::Key_Escape);
    });

    const auto found =
        quill::ui::detectWithProgress(m_window.get(), {"a.img", "b.img"}, untilStopped);

    QVERIFY(!found.has_value());
    QVERIFY(stopped);
    QVERIFY(busy);
    // The cursor override is a stack in Qt; null means that every wait cursor set during the
    // detection was taken off again, on the stopped path too.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(entriesOf(m_window->FileList), (QStringList{"a.img", "b.img"}));
    QCOMPARE(m_window->FileList->currentRow(), 0);
    // Both ways stop the detection, but only the close also asks the program to end. Escape must
    // leave that flag unset.
    QCOMPARE(application.terminateRequested(), close);
}

void DetectLayoutCommandTest::startAsksWhenTheDataContradictTheList_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("join with the layout found") << "Объединить в найденном порядке";
    QTest::newRow("join as listed") << "Объединить как в списке";
    QTest::newRow("go back") << "Вернуться";
}

void DetectLayoutCommandTest::startAsksWhenTheDataContradictTheList()
{
#ifdef QUILL_SANITIZED
    QSKIP("Start's look at the data has a second to answer, which a sanitized build does not "
          "keep to; the plain build runs this");
#endif
    QFETCH(QString, answer);
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const QStringList inOrder = listMembersReversed(*m_window, *m_folder, "ext4", 3, 16384);
    const QStringList listed = entriesOf(m_window->FileList);
    m_window->PathE->setText(m_folder->path());
    m_window->block->setCurrentIndex(6); // 16 кб: only the order is wrong
    Report report(answer);

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QVERIFY2(report.text.startsWith(
                 QStringLiteral("Данные образов говорят о другом порядке или размере блока")),
             qPrintable(report.text));
    QCOMPARE(report.buttons, (QStringList{"Объединить как в списке",
                                          "Объединить в найденном порядке", "Вернуться"}));
    // A null array means that no file was written, which the "Вернуться" case relies on.
    const QByteArray output = m_folder->read(QStringLiteral("Temp.img"));
    const volumes::VolumeImage& volume = volumeOf("ext4");
    const QByteArray joinedVolume(reinterpret_cast<const char*>(volume.data()),
                                  static_cast<qsizetype>(volume.size()));
    if (answer == QStringLiteral("Вернуться")) {
        QVERIFY(output.isNull());
        QCOMPARE(entriesOf(m_window->FileList), listed);
    } else if (answer == QStringLiteral("Объединить как в списке")) {
        // Joining as listed uses the same blocks in the wrong order: the output starts with member
        // 2's first block instead of member 0's, so the size agrees and the bytes differ.
        QCOMPARE(output.size(), joinedVolume.size());
        QVERIFY(output != joinedVolume);
        QCOMPARE(entriesOf(m_window->FileList), listed);
    } else {
        QVERIFY(output == joinedVolume);
        QCOMPARE(entriesOf(m_window->FileList), inOrder);
        QCOMPARE(m_window->block->currentText(), QStringLiteral("16 кб"));
    }
    // Checked after all three answers, so the early return has to hide it just as a finished join
    // does.
    QVERIFY(m_window->PPB->isHidden());
}

void DetectLayoutCommandTest::startAsksNothingWhenTheDataAgree()
{
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const QStringList inOrder = listMembersReversed(*m_window, *m_folder, "ext4", 3, 16384);
    // Puts the reversed list right, so that order and block size both agree with the data.
    m_window->FileList->clear();
    m_window->FileList->addItems(inOrder);
    m_window->PathE->setText(m_folder->path());
    m_window->block->setCurrentIndex(6);
    // No question is expected. Should one appear, it is answered with "go back", and the test
    // fails on the dialog count instead of waiting for a user.
    Report report(QStringLiteral("Вернуться"));

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QCOMPARE(report.answerer.dialogsSeen(), 0);
    const volumes::VolumeImage& volume = volumeOf("ext4");
    QVERIFY(m_folder->read(QStringLiteral("Temp.img")) ==
            QByteArray(reinterpret_cast<const char*>(volume.data()),
                       static_cast<qsizetype>(volume.size())));
}

void DetectLayoutCommandTest::startAsksBeforeJoiningAParityArrayAsStriped()
{
    // Listed in their order with their block size, RAID-5 members would be
    // joined as stripes with every parity block in the image: Start says
    // what they are and offers to join them as what they are.
#ifdef QUILL_SANITIZED
    QSKIP("Start's look at the data has a second to answer, which a sanitized build does not "
          "keep to; the plain build runs this");
#endif
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const volumes::Array array = volumes::parityArray(volumeOf("ext4"), 3, 16384, 0,
                                                      volumes::Prefix::Zeros, "left-symmetric", 3);
    QStringList inOrder;
    for (std::size_t i = 0; i < array.owned.size(); ++i) {
        const QString path = m_folder->filePath(QStringLiteral("member%1.img").arg(i));
        volumes::writeMember(*array.owned[i], path.toStdString());
        inOrder << path;
    }
    m_window->FileList->clear();
    m_window->FileList->addItems(inOrder);
    m_window->PathE->setText(m_folder->path());
    m_window->block->setCurrentIndex(6); // 16 кб
    QStringList texts;
    // Two reports are expected in turn: the question before the join and the parity result after
    // it. Report keeps only the last text and has one answer, so this handler collects the texts
    // and picks whichever button the dialog has.
    ModalAnswerer answerer([&](QDialog* dialog) {
        auto* box = qobject_cast<quill::ui::ReportDialog*>(dialog);
        if (box == nullptr)
            return;
        texts << box->text();
        QPushButton* found =
            buttonWithText(dialog, QStringLiteral("Объединить в найденном порядке"));
        (found != nullptr ? found : buttonWithText(dialog, QStringLiteral("Закрыть")))->click();
    });

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    // Has to come before texts[0] is read, since the list is empty when no report was shown.
    QVERIFY(!texts.isEmpty());
    QVERIFY2(texts[0].contains(QStringLiteral("Это массив RAID-5 (чётность, раскладка "
                                              "left-symmetric)")),
             qPrintable(texts[0]));
    QCOMPARE(m_window->FoundLayout->text(),
             QStringLiteral("По данным: RAID-5 left-symmetric, блок 16 кб, смещение 0 байт"));
    // 48 MiB in rows of 32 KiB: the parity checked and found right.
    QCOMPARE(texts.size(), 2);
    // Each row of three 16 KiB blocks has one of parity and so 32 KiB of data; 48 MiB / 32 KiB =
    // 1536 rows.
    QVERIFY2(
        texts[1].contains(QStringLiteral("Чётность проверена: совпадает во всех строках (1536)")),
        qPrintable(texts[1]));
    const volumes::VolumeImage& volume = volumeOf("ext4");
    // The result equals the volume alone, which shows that the parity blocks were left out of the
    // image.
    QVERIFY(m_folder->read(QStringLiteral("Temp.img")) ==
            QByteArray(reinterpret_cast<const char*>(volume.data()),
                       static_cast<qsizetype>(volume.size())));
}

void DetectLayoutCommandTest::startNamesTheRangesLeftToZeros()
{
    // Plain bytes: nothing to detect, only the lengths to tell. The middle
    // member lacks 412 bytes of its last block, which the third one follows.
    const QList<QPair<QString, qsizetype>> members{
        {"first.img", 2048}, {"middle.img", 3 * 512 + 100}, {"last.img", 2048}};
    // The middle file has 1636 bytes: three full blocks and 100 bytes of the fourth. In the output
    // that block starts at 4608 + 512 = 5120, so the gap runs from 5120 + 100 = 5220 to 5631,
    // which is 412 bytes.
    for (const auto& [name, size] : members) {
        QVERIFY(m_folder->write(name, QByteArray(size, 'x')));
        m_window->FileList->addItem(m_folder->filePath(name));
    }
    m_window->PathE->setText(m_folder->path());
    m_window->block->setCurrentIndex(0); // 512 байт
    Report report(QStringLiteral("Вернуться"));

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    // Stripe 3 starts at 3 * 1536; the middle block at 512 after it.
    QVERIFY2(report.text.contains(
                 QStringLiteral("%1 короче первого образа на 412 байт: в конце ему не хватает "
                                "данных.\n  Вместо них в выходной файл будут записаны нули, 412 "
                                "байт в 1 участке:\n  байты с 5220 по 5631\n")
                     .arg(m_folder->filePath(QStringLiteral("middle.img")))),
             qPrintable(report.text));
    QVERIFY(!report.text.contains(QStringLiteral("Данные образов")));
    // The button for joining in the found order is absent, because no layout was found to offer.
    QCOMPARE(report.buttons, (QStringList{"Объединить как в списке", "Вернуться"}));
    QVERIFY(m_folder->read(QStringLiteral("Temp.img")).isNull());
}

void DetectLayoutCommandTest::aLongStartQuestionScrollsWithItsButtonsOnTheScreen()
{
    // Fifty members, each after the first shorter by a different amount: a
    // paragraph of ranges each, far taller than the screen.
    constexpr int Members = 50;
    // The first member has 32768 bytes. Member 1 lacks 1003 of them and member 49 lacks 1147, so
    // each gap touches two or three blocks and gives its member several lines.
    for (int i = 0; i < Members; ++i) {
        const QString name = QStringLiteral("m%1.img").arg(i);
        QVERIFY(m_folder->write(name, QByteArray(64 * 512 - (i == 0 ? 0 : 1000 + 3 * i), 'x')));
        m_window->FileList->addItem(m_folder->filePath(name));
    }
    m_window->PathE->setText(m_folder->path());
    m_window->block->setCurrentIndex(0); // 512 байт
    Report report(QStringLiteral("Вернуться"));

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QCOMPARE(report.answerer.dialogsSeen(), 1);
    // Makes sure the text really is long. With 49 short members at three lines or more each, at
    // least 147 line breaks are expected; a shortened text would make the screen check below
    // meaningless.
    QVERIFY2(report.text.count(QLatin1Char('\n')) > 100, qPrintable(report.text));
    QVERIFY(report.fitsScreen);
    QVERIFY(m_folder->read(QStringLiteral("Temp.img")).isNull());
}

void DetectLayoutCommandTest::aLongDetectionReportScrollsWithItsButtonsOnTheScreen()
{
    // Built by hand, without files or a detection run: only the wording and the dialog's size are
    // under test, and fifty images with thirty lines of evidence make it tall.
    quill::detect::Detection detection;
    detection.found = true;
    detection.confidence = 0.97;
    detection.layout.blockSize = 65536;
    for (int i = 0; i < 50; ++i)
        detection.layout.images.push_back(
            m_folder->filePath(QStringLiteral("member%1.img").arg(i)).toStdString());
    detection.evidence.assign(30, "parity: the XOR over all images is zero on 9 of 10 sectors "
                                  "with data");
    Report report(QStringLiteral("OK"));

    quill::ui::ReportDialog box(m_window.get(), QMessageBox::Question,
                                quill::ui::describeDetection(detection));
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    box.setDefaultButton(ok);
    // Blocks until the answerer of `report` has clicked OK, so that object has to be made before
    // this call.
    box.exec();

    QCOMPARE(report.answerer.dialogsSeen(), 1);
    QVERIFY(report.fitsScreen);
    QCOMPARE(box.clickedButton(), ok);
}

void DetectLayoutCommandTest::aMemberThatCannotBeReadGetsADetectionMessage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("reason");
    // The reasons are the plain English system texts, expected unchanged inside the Russian
    // message.
    QTest::newRow("a member that is not there")
        << "gone.img" << false << "No such file or directory";
    QTest::newRow("a folder") << "folder.img" << true << "is a directory";
}

void DetectLayoutCommandTest::aMemberThatCannotBeReadGetsADetectionMessage()
{
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QFETCH(QString, reason);
    // The first member is readable, so the failure must come from the second one and the message
    // must name that one.
    QVERIFY(m_folder->write(QStringLiteral("first.img"), QByteArray(65536, 'x')));
    const QString member = m_folder->filePath(name);
    // Without the folder nothing is created under this name, which makes the "not there" case.
    if (folder)
        QVERIFY(QDir().mkdir(member));
    const QStringList listed{m_folder->filePath(QStringLiteral("first.img")), member};
    m_window->FileList->addItems(listed);
    Report report(QStringLiteral("Закрыть"));

    pressCtrlD(*m_window);

    QVERIFY2(report.text.startsWith(QStringLiteral(
                 "Определить порядок и размер блока не удалось: образ не читается.")),
             qPrintable(report.text));
    QVERIFY2(report.text.contains(member + QLatin1Char('\n') + reason), qPrintable(report.text));
    QVERIFY2(report.text.contains(QStringLiteral("ничего не записано")), qPrintable(report.text));
    QVERIFY(!report.text.contains(QStringLiteral("Press")));
    QCOMPARE(report.buttons, QStringList{"Закрыть"});
    QCOMPARE(entriesOf(m_window->FileList), listed);
}

void DetectLayoutCommandTest::startSaysHowMuchShorterAMemberIsBeforeItsRanges_data()
{
    // The middle one of three members lacks its last `missing` blocks of 512
    // bytes: one range of zeros each, five of them shown, the rest counted.
    QTest::addColumn<int>("missing");
    QTest::addColumn<QString>("shorter");
    QTest::addColumn<QString>("rest");
    // 6 blocks of 512 bytes are 3072 bytes, or 3 кб; five ranges are listed, so 6 - 5 = 1 is left
    // to count.
    QTest::newRow("1 more") << 6 << "3 кб"
                            << "и ещё 1 участок";
    // 7 * 512 = 3584 bytes is 3.5 KiB, not a whole number, so the exact bytes come first and the
    // rounded size after them.
    QTest::newRow("2 more") << 7 << "3584 байта (около 4 кб)"
                            << "и ещё 2 участка";
    QTest::newRow("5 more") << 10 << "5 кб"
                            << "и ещё 5 участков";
    // Russian picks the noun's form by the last digit, except that 11 to 14 take the form used for
    // 5. So 11 differs from 1, while 21 and 22 below follow 1 and 2 again.
    QTest::newRow("11 more") << 16 << "8 кб"
                             << "и ещё 11 участков";
    QTest::newRow("21 more") << 26 << "13 кб"
                             << "и ещё 21 участок";
    QTest::newRow("22 more") << 27 << "13824 байта (около 14 кб)"
                             << "и ещё 22 участка";
    QTest::newRow("25 more") << 30 << "15 кб"
                             << "и ещё 25 участков";
    // The exception looks at the last two digits: 111 goes with 11, not with 1 or 21.
    QTest::newRow("111 more") << 116 << "58 кб"
                              << "и ещё 111 участков";
}

void DetectLayoutCommandTest::startSaysHowMuchShorterAMemberIsBeforeItsRanges()
{
    QFETCH(int, missing);
    QFETCH(QString, shorter);
    QFETCH(QString, rest);
    // More than the largest `missing`, 116, so the short member still holds at least 84 blocks.
    // Blocks of the other two members lie between its missing ones in the output, which keeps each
    // a range of its own.
    constexpr int Blocks = 200;
    QVERIFY(m_folder->write(QStringLiteral("a.img"), QByteArray(Blocks * 512, 'a')));
    QVERIFY(m_folder->write(QStringLiteral("b.img"), QByteArray((Blocks - missing) * 512, 'b')));
    QVERIFY(m_folder->write(QStringLiteral("c.img"), QByteArray(Blocks * 512, 'c')));
    const QString shorterMember = m_folder->filePath(QStringLiteral("b.img"));
    m_window->FileList->addItems({m_folder->filePath(QStringLiteral("a.img")), shorterMember,
                                  m_folder->filePath(QStringLiteral("c.img"))});
    m_window->PathE->setText(m_folder->path());
    m_window->block->setCurrentIndex(0); // 512 байт
    Report report(QStringLiteral("Вернуться"));

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    // Both values go in through one arg() call, so a percent sign in the folder's path is not
    // taken for the second placeholder.
    const QString says = QStringLiteral("%1 короче первого образа на %2: в конце ему не хватает "
                                        "данных.\n")
                             .arg(shorterMember, shorter);
    const qsizetype shortfall = report.text.indexOf(says);
    QVERIFY2(shortfall >= 0, qPrintable(report.text));
    // The shortfall has to be told before the first byte range, so that the reader knows what the
    // ranges are about.
    QVERIFY2(shortfall < report.text.indexOf(QStringLiteral("байты с ")), qPrintable(report.text));
    // The count of ranges not shown closes the text; a line after it would fail this.
    QVERIFY2(report.text.endsWith(QStringLiteral("  %1\n").arg(rest)), qPrintable(report.text));
}

void DetectLayoutCommandTest::aReportAnswersTheKeysAsAMessageBoxDoes_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("focused"); // empty: where the dialog puts it
    QTest::addColumn<QString>("answer");
    QTest::newRow("Return") << int(Qt::Key_Return) << QString() << "Вернуться";
    QTest::newRow("Escape") << int(Qt::Key_Escape) << QString() << "Вернуться";
    // Return presses the focused button, even though another one is the default.
    QTest::newRow("Return on another button") << int(Qt::Key_Return) << "Объединить как в списке"
                                              << "Объединить как в списке";
    // "ReportText" is not a button's label but the object name of the text widget. Return there
    // must still reach the default button instead of being kept by the text.
    QTest::newRow("Return in the text") << int(Qt::Key_Return) << "ReportText"
                                        << "Вернуться";
    QTest::newRow("Escape on another button") << int(Qt::Key_Escape) << "Объединить как в списке"
                                              << "Вернуться";
}

void DetectLayoutCommandTest::aReportAnswersTheKeysAsAMessageBoxDoes()
{
    QFETCH(int, key);
    QFETCH(QString, focused);
    QFETCH(QString, answer);
    quill::ui::ReportDialog box(m_window.get(), QMessageBox::Warning, QStringLiteral("Текст"));
    box.addButton(QStringLiteral("Объединить как в списке"), QDialogButtonBox::AcceptRole);
    QPushButton* back = box.addButton(QStringLiteral("Вернуться"), QDialogButtonBox::RejectRole);
    // One button is both the default and the escape answer, so Return and Escape agree unless the
    // focus is on another button.
    box.setDefaultButton(back);
    box.setEscapeButton(back);
    ModalAnswerer answerer([&](QDialog* dialog) {
        // `focused` is tried as a button's text first and as an object name second, which lets one
        // column name both kinds of widget.
        QWidget* target = focused.isEmpty() ? nullptr : buttonWithText(dialog, focused);
        if (!focused.isEmpty() && target == nullptr)
            target = dialog->findChild<QWidget*>(focused);
        if (target != nullptr)
            target->setFocus();
        // The dialog's own focus, also before the window system has made
        // it the active window.
        QWidget* receiver = target != nullptr ? target : dialog->focusWidget();
        // Sent to the focused widget, as a real key press would be; the dialog itself is the
        // fallback when nothing has the focus.
        QTest::keyClick(receiver != nullptr ? receiver : dialog, static_cast<Qt::Key>(key));
    });

    box.exec();

    // Checked before its text is read: the pointer is null when the dialog closed without a
    // button, which would also mean that the key was not turned into an answer.
    QVERIFY(box.clickedButton() != nullptr);
    QCOMPARE(box.clickedButton()->text(), answer);
}

// Supplies main() with a QApplication, which the widgets need. The .moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(DetectLayoutCommandTest)
#include "DetectLayoutCommandTest.moc"
