// The Start command run from the real window on small members made here: what
// the progress panel shows at each checkpoint, Cancel and close at a
// checkpoint, keys that must start nothing, input queued while the join was
// busy, and an engine error on its way to the report.
#include "ModalAnswerer.h"
#include "WidgetTestSupport.h"

#include "app/Application.h"
#include "ui/JoinPanel.h"
#include "ui/Unit1.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <climits>
#include <functional>

using quill::testing::buttonWithText;
using quill::testing::ModalAnswerer;
using quill::testing::TempWorkingFolder;

namespace {

// Block size in bytes of every join here. It has to agree with entry 0 of the window's block list,
// which the fixture selects, or the expected sizes and outputs no longer fit.
constexpr int Block = 512;

struct Checkpoint {
    QString percent;
    QString bytes;
    int barValue;
    // QCOMPARE needs this to compare the recorded list with the expected one; all three fields
    // have to match.
    bool operator==(const Checkpoint&) const = default;
};

// QCOMPARE prints a differing checkpoint through this overload. The returned array comes from
// QTest::toString, and Qt Test frees it after printing.
char* toString(const Checkpoint& checkpoint)
{
    return QTest::toString(QStringLiteral("%1 %2 bytes at %3")
                               .arg(checkpoint.percent, checkpoint.bytes)
                               .arg(checkpoint.barValue));
}

// Sees every checkpoint of a join from the inside: the join processes events
// only there, so a zero-interval timer fires only at checkpoints while the
// panel is shown. `onCheckpoint` acts there, once per checkpoint, as a user
// would.
class CheckpointWatcher {
public:
    // Has to be built before Start is clicked: the percentage text read here is what the first
    // checkpoint is told apart from. The timer fires nothing until something processes events.
    explicit CheckpointWatcher(TForm1& window, std::function<void(int)> onCheckpoint = {})
        : m_window(window), m_onCheckpoint(std::move(onCheckpoint)),
          m_startPercent(window.Prc->text())
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { look(); });
        m_timer.start(0);
    }

    QList<Checkpoint> seen;

private:
    // Records a checkpoint and then runs the callback. A checkpoint counts when the panel is
    // shown, the percentage text differs from the last one recorded and, after the first, the bar
    // value differs too. Two checkpoints whose percentages round alike would therefore count as
    // one; with 1000 stripes, 256 stripes move the text by 25.60, so none is lost.
    void look()
    {
        // The timer may fire more than once within one checkpoint's event
        // processing, and also while the join waits for a slow read or for
        // the final flush with the panel shown: a checkpoint is where the
        // bar has moved and the percentage with it.
        const QString& lastPercent = seen.isEmpty() ? m_startPercent : seen.last().percent;
        if (m_window.PPB->isHidden() ||
            (!seen.isEmpty() && seen.last().barValue == m_window.PB->value()) ||
            m_window.Prc->text() == lastPercent)
            return;
        // Appended before the callback runs, so that a timer shot during events the callback
        // itself processes finds this checkpoint already recorded and returns. lastPercent may
        // refer into the list and must not be read after this.
        seen.append({m_window.Prc->text(), m_window.SizeCurrent->text(), m_window.PB->value()});
        if (m_onCheckpoint)
            m_onCheckpoint(static_cast<int>(seen.size()));
    }

    // A reference, so the window has to outlive the watcher; the tests declare the watcher after
    // the fixture for that.
    TForm1& m_window;
    std::function<void(int)> m_onCheckpoint;
    QString m_startPercent;
    QTimer m_timer;
};

// Random contents make a swapped, repeated or missing block show up in the output comparison,
// which constant filling would hide. The data differs from run to run.
QByteArray randomBytes(qsizetype size)
{
    // The bytes are indeterminate until the loop has set each one.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Block k of every member in turn, as far as the first member reaches.
QByteArray interleaved(const QList<QByteArray>& members, qsizetype stripes)
{
    // Builds the expected output without the join engine. Two members and 233 stripes give 233 * 2
    // * 512 = 238592 bytes, in the order member 0 block 0, member 1 block 0, member 0 block 1 and
    // so on.
    QByteArray out;
    for (qsizetype stripe = 0; stripe < stripes; ++stripe) {
        for (const QByteArray& member : members)
            out += member.mid(stripe * Block, Block);
    }
    return out;
}

// A window in a folder of its own, holding members of `stripes` whole blocks,
// with block size 512 and the output Temp.img in that folder.
struct JoinFixture {
    // Leaves the window ready for Start. The members are equally long, so the stripe count is the
    // same whichever of them is measured; a member count of 1 gives the case where Start has too
    // little to join.
    explicit JoinFixture(qsizetype stripes, int memberCount = 2)
    {
        for (int i = 0; i < memberCount; ++i) {
            const QString name = QStringLiteral("member%1.img").arg(i);
            members.append(randomBytes(stripes * Block));
            folder.write(name, members.last());
            window.FileList->addItem(folder.filePath(name));
        }
        window.PathE->setText(folder.path());
        window.block->setCurrentIndex(0);
        window.show();
    }

    QByteArray output() const { return folder.read(QStringLiteral("Temp.img")); }

    // Declared before the window, so it exists when the window is built and is destroyed after it.
    TempWorkingFolder folder;
    TForm1 window;
    QList<QByteArray> members;
};

// The click runs the whole join before it returns, including its checkpoints and an error report.
// Code after the call sees the finished state; whatever has to happen during the join must be set
// up before it, as a watcher, an answerer or queued input.
void clickStart(TForm1& window)
{
    QTest::mouseClick(window.Button4, Qt::LeftButton);
}

// Input as the display delivers it to a program that is busy: queued, and
// routed to whatever lies under the pointer or has the focus only once the
// program looks at its events.
void queueClick(TForm1& window, QPoint position)
{
    // The target is looked up inside the queued call, not here: the widget at this position when
    // the call is delivered may be one on the panel, although another lies there now.
    QMetaObject::invokeMethod(
        &window,
        [&window, position] {
            QWidget* target = window.childAt(position);
            if (target == nullptr)
                target = &window;
            // The position is in window coordinates and has to be translated into those of the
            // widget that was found.
            QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&window, position));
        },
        Qt::QueuedConnection);
}

// Posted to the native window rather than to a widget, so the key goes to whatever has the focus
// at delivery. The window must have been shown, since windowHandle() is null before. Release
// follows press because a button clicks on the release of Space.
void queueKey(TForm1& window, Qt::Key key)
{
    QWindow* target = window.windowHandle();
    // postEvent takes ownership of the event, so it has to be allocated with new.
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
}

enum class StrayInput { ClickOnCancelOverAdd, ClickWhereStartLies, Space };

} // namespace

// Lets the type be used in test data columns, also as QList<Checkpoint>. The macro has to stand at
// global scope, outside the namespaces.
Q_DECLARE_METATYPE(Checkpoint)
Q_DECLARE_METATYPE(StrayInput)

class StartCommandTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs a slot ending in _data first and then the slot of the same name once for each
    // row it added, so the column names and types in both have to agree.
    void percentTextHasTwoDecimalsAndTheGivenSeparator_data();
    void percentTextHasTwoDecimalsAndTheGivenSeparator();
    void theSeparatorIsTheLocalesWhenItIsOneAsciiCharacter_data();
    void theSeparatorIsTheLocalesWhenItIsOneAsciiCharacter();
    void thePanelShowsSizesAndEveryCheckpointThenHides_data();
    void thePanelShowsSizesAndEveryCheckpointThenHides();
    void withFewerThanTwoImagesStartChangesNothing();
    void cancelAtACheckpointLeavesTheStripesWrittenBeforeIt();
    void keysAtACheckpointNeitherStartASecondJoinNorEditAField();
    void aCloseAtACheckpointLetsTheJoinFinish();
    void cancelShowsItsFocusFrameAfterStartFromTheMouse();
    void inputGivenWhileTheJoinIsBusyReachesNothingBeneathThePanel_data();
    void inputGivenWhileTheJoinIsBusyReachesNothingBeneathThePanel();
    void anEngineErrorReachesTheReportWithThePanelHiddenAndTheWindowUsable();
    void anImageThatCannotBeOpenedIsReportedBeforeTheOutputIsTouched();
    void stripeCountsBeyondTheBarsRangeAreScaledOnIt();
};

void StartCommandTest::percentTextHasTwoDecimalsAndTheGivenSeparator_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<char>("separator");
    QTest::addColumn<QString>("text");
    QTest::newRow("first checkpoint of 1000") << qint64(233) << qint64(1000) << '.' << "23.30%";
    QTest::newRow("last checkpoint of 1000") << qint64(745) << qint64(1000) << '.' << "74.50%";
    // 1 / 256 is 0.390625 percent, which tells rounding to two decimals from rounding up.
    QTest::newRow("one of 256 rounds down") << qint64(1) << qint64(256) << '.' << "0.39%";
    QTest::newRow("two thirds rounds up") << qint64(2) << qint64(3) << '.' << "66.67%";
    QTest::newRow("comma separator") << qint64(489) << qint64(1000) << ',' << "48,90%";
    // The exact value is 100 * (1 - 2^-20), about 99.9999 percent, which rounds to 100.00 although
    // stripes are still to go.
    QTest::newRow("2^40 stripes stay exact")
        << qint64((1LL << 40) - (1LL << 20)) << qint64(1LL << 40) << '.' << "100.00%";
    // Here done is 2^59, and multiplying it by 10000 before dividing would overflow 64 bits.
    QTest::newRow("an eighth of 2^62")
        << qint64((1LL << 62) / 8) << qint64(1LL << 62) << '.' << "12.50%";
}

void StartCommandTest::percentTextHasTwoDecimalsAndTheGivenSeparator()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(char, separator);
    QFETCH(QString, text);
    QCOMPARE(quill::ui::percentText(done, total, separator), text);
}

void StartCommandTest::theSeparatorIsTheLocalesWhenItIsOneAsciiCharacter_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<char>("separator");
    QTest::newRow("C") << "C" << '.';
    QTest::newRow("German") << "de_DE" << ',';
    QTest::newRow("Russian") << "ru_RU" << ',';
    // A separator that does not fit one ASCII character falls back to the point.
    QTest::newRow("Arabic (Egypt): not ASCII") << "ar_EG" << '.';
}

void StartCommandTest::theSeparatorIsTheLocalesWhenItIsOneAsciiCharacter()
{
    QFETCH(QString, locale);
    QFETCH(char, separator);
    QCOMPARE(quill::ui::decimalSeparatorOf(QLocale(locale)), separator);
}

void StartCommandTest::thePanelShowsSizesAndEveryCheckpointThenHides_data()
{
    QTest::addColumn<int>("stripes");
    QTest::addColumn<QList<Checkpoint>>("checkpoints");
    constexpr int Stripe = 2 * Block;
    // The checkpoints lie 256 stripes apart and leave 767, 511 and 255 stripes to go; they are
    // counted from the end, so the first comes after 233 stripes and not after 256. The bytes
    // cover both members: 233 * 1024 = 238592.
    QTest::newRow("1000 stripes") << 1000
                                  << QList<Checkpoint>{
                                         {"23.30%", QString::number(233 * Stripe), 233},
                                         {"48.90%", QString::number(489 * Stripe), 489},
                                         {"74.50%", QString::number(745 * Stripe), 745}};
    // After one stripe 255 are left, the same remainder at which the last checkpoint of 1000
    // stripes falls.
    QTest::newRow("256 stripes: after the first only")
        << 256 << QList<Checkpoint>{{"0.39%", QString::number(Stripe), 1}};
    // With 255 stripes, 254 are left after the first one, so the remainder of 255 is never met
    // after a stripe and the join runs through without a checkpoint.
    QTest::newRow("255 stripes: none") << 255 << QList<Checkpoint>{};
}

void StartCommandTest::thePanelShowsSizesAndEveryCheckpointThenHides()
{
    QFETCH(int, stripes);
    QFETCH(QList<Checkpoint>, checkpoints);
    JoinFixture fixture(stripes);
    CheckpointWatcher watcher(fixture.window);

    clickStart(fixture.window);

    QCOMPARE(watcher.seen, checkpoints);
    QVERIFY(fixture.window.PPB->isHidden());
    // For 1000 stripes one member is 512000 bytes and the whole output 1024000.
    QCOMPARE(fixture.window.SizeOne->text(), QString::number(stripes * Block));
    QCOMPARE(fixture.window.SizeMax->text(), QString::number(2 * stripes * Block));
    QCOMPARE(fixture.window.PB->maximum(), stripes);
    // The bar ends full although the last checkpoint left it at 745 or lower, so the end of the
    // run moves it too.
    QCOMPARE(fixture.window.PB->value(), stripes);
    // The labels keep the last checkpoint's texts; without one they stay at 0.
    QCOMPARE(fixture.window.Prc->text(),
             checkpoints.isEmpty() ? QStringLiteral("0%") : checkpoints.last().percent);
    QCOMPARE(fixture.output(), interleaved(fixture.members, stripes));
    QVERIFY(fixture.window.Button4->isEnabled());
}

void StartCommandTest::withFewerThanTwoImagesStartChangesNothing()
{
    JoinFixture fixture(4, 1);
    fixture.window.block->setCurrentIndex(-1); // not even a missing block size is reported
    // A marker text: a join that got as far as announcing its sizes would overwrite it.
    fixture.window.SizeOne->setText(QStringLiteral("untouched"));

    clickStart(fixture.window);

    QCOMPARE(fixture.window.SizeOne->text(), QStringLiteral("untouched"));
    QVERIFY(fixture.output().isNull());
}

void StartCommandTest::cancelAtACheckpointLeavesTheStripesWrittenBeforeIt()
{
    JoinFixture fixture(1000);
    // The callback clicks Cancel while clickStart is still running below, from within the event
    // processing of the checkpoint.
    CheckpointWatcher watcher(
        fixture.window, [&](int) { QTest::mouseClick(fixture.window.Button7, Qt::LeftButton); });

    clickStart(fixture.window);

    QCOMPARE(watcher.seen.size(), 1);
    // The count reads 0 although 767 stripes were not copied, so 0 does not mean that the output
    // is complete.
    QCOMPARE(fixture.window.StripesLeft, 0);
    QVERIFY(fixture.window.PPB->isHidden());
    QCOMPARE(fixture.output(), interleaved(fixture.members, 233));
}

void StartCommandTest::keysAtACheckpointNeitherStartASecondJoinNorEditAField()
{
    JoinFixture fixture(1000);
    const QString path = fixture.window.PathE->text();
    CheckpointWatcher watcher(fixture.window, [&](int) {
        // These keys are sent straight to the named widgets, whichever has the focus, so the test
        // does not depend on where the panel puts it. They are repeated at every checkpoint seen.
        QTest::keyClick(fixture.window.Button4, Qt::Key_Space);
        QTest::keyClick(fixture.window.Button4, Qt::Key_Return);
        QTest::keyClicks(fixture.window.PathE, QStringLiteral("typed"));
    });
    fixture.window.Button4->setFocus();

    clickStart(fixture.window);

    // A second join inside the first would have rewritten the output and left
    // the first one with no stripe to go.
    QCOMPARE(watcher.seen.size(), 3);
    QCOMPARE(fixture.output(), interleaved(fixture.members, 1000));
    QCOMPARE(fixture.window.PathE->text(), path);
    QVERIFY(fixture.window.PathE->isEnabled());
}

void StartCommandTest::aCloseAtACheckpointLetsTheJoinFinish()
{
    quill::app::Application application;
    // Lets the test see the close as a request to end the program, through terminateRequested().
    application.initialise();
    JoinFixture fixture(1000);
    CheckpointWatcher watcher(fixture.window, [&](int) { fixture.window.close(); });

    clickStart(fixture.window);

    QVERIFY(application.terminateRequested());
    // The close is noted but not carried out during the join: the window stays up and all 1000
    // stripes are written, though the close is repeated at each of the three checkpoints.
    QVERIFY(fixture.window.isVisible());
    QCOMPARE(watcher.seen.size(), 3);
    QCOMPARE(fixture.output(), interleaved(fixture.members, 1000));
}

void StartCommandTest::cancelShowsItsFocusFrameAfterStartFromTheMouse()
{
    JoinFixture fixture(1000);
    fixture.window.activateWindow();
    // A widget has the keyboard focus only in an active window, so without this wait the focus
    // flag could be missing for reasons outside the join.
    QVERIFY(QTest::qWaitForWindowActive(&fixture.window));
    // Stays empty if no checkpoint comes, and then both checks below fail.
    QStyle::State cancelState;
    CheckpointWatcher watcher(fixture.window, [&](int) {
        // What every style draws the button from.
        QStyleOptionButton option;
        option.initFrom(fixture.window.Button7);
        cancelState = option.state;
    });

    clickStart(fixture.window);

    // Space reaches Cancel, so Cancel shows that it has the keyboard's focus.
    QVERIFY(cancelState.testFlag(QStyle::State_HasFocus));
    // The window carries this flag when focus was moved by keyboard. Many styles draw the focus
    // frame only with it, and a start from the mouse does not set it by itself.
    QVERIFY(cancelState.testFlag(QStyle::State_KeyboardFocusChange));
}

void StartCommandTest::inputGivenWhileTheJoinIsBusyReachesNothingBeneathThePanel_data()
{
    QTest::addColumn<StrayInput>("input");
    QTest::newRow("click on Cancel, above Add") << StrayInput::ClickOnCancelOverAdd;
    QTest::newRow("click where Start lies") << StrayInput::ClickWhereStartLies;
    QTest::newRow("Space") << StrayInput::Space;
}

void StartCommandTest::inputGivenWhileTheJoinIsBusyReachesNothingBeneathThePanel()
{
    QFETCH(StrayInput, input);
    quill::app::Application application;
    application.initialise();
    // Four stripes: no checkpoint, so the join looks at no event until its end.
    JoinFixture fixture(4);
    // A click that reached Add would open a modal dialog and block the test; this closes such a
    // dialog, and its count shows that there was one.
    ModalAnswerer answerer([](QDialog* dialog) { dialog->reject(); });
    QSignalSpy addClicks(fixture.window.Button2, &QPushButton::clicked);
    QSignalSpy startClicks(fixture.window.Button4, &QPushButton::clicked);
    fixture.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&fixture.window));
    // With the focus on Start, a Space delivered too late would press it and start a second join.
    fixture.window.Button4->setFocus();
    // Queued only after the wait for activation, which processes events and would otherwise
    // deliver the input before the join begins.
    switch (input) {
    case StrayInput::ClickOnCancelOverAdd:
        queueClick(fixture.window, fixture.window.Button2->geometry().center());
        break;
    case StrayInput::ClickWhereStartLies:
        queueClick(fixture.window, fixture.window.Button4->geometry().center());
        break;
    case StrayInput::Space:
        queueKey(fixture.window, Qt::Key_Space);
        break;
    }
    // Posted last, behind the stray input. Posted events are delivered in order, so once this
    // close has been handled the input before it has been as well.
    QCoreApplication::postEvent(fixture.window.windowHandle(), new QCloseEvent);

    clickStart(fixture.window);
    // The close was handled inside the join, so the program ends after it.
    const bool closedWithinTheJoin = application.terminateRequested();
    // Delivers whatever the join left in the queue, so that input which slipped through reaches
    // the spies before they are checked.
    QCoreApplication::processEvents();

    QCOMPARE(addClicks.size(), 0);
    QCOMPARE(answerer.dialogsSeen(), 0);
    // The one click is the test's own from clickStart.
    QCOMPARE(startClicks.size(), 1);
    QVERIFY(fixture.window.PPB->isHidden());
    QVERIFY(fixture.window.Button4->isEnabled());
    QVERIFY(fixture.window.Button2->isEnabled());
    QCOMPARE(fixture.output(), interleaved(fixture.members, 4));
    QVERIFY(closedWithinTheJoin);
}

void StartCommandTest::anEngineErrorReachesTheReportWithThePanelHiddenAndTheWindowUsable()
{
    quill::app::Application application;
    application.initialise();
    JoinFixture fixture(4);
    // Every write to this device fails as on a full disk.
    fixture.window.PathE->setText(QStringLiteral("/dev"));
    fixture.window.FileName->setText(QStringLiteral("full"));
    QString report;
    bool panelHiddenAtReport = false;
    bool startUsableAtReport = false;
    // Runs inside the report's event loop, while clickStart has not yet returned. The states have
    // to be taken here, because after the report they would not show what the user saw behind it.
    ModalAnswerer answerer([&](QDialog* dialog) {
        report = qobject_cast<QMessageBox*>(dialog)->text();
        panelHiddenAtReport = fixture.window.PPB->isHidden();
        startUsableAtReport = fixture.window.Button4->isEnabled();
        buttonWithText(dialog, QStringLiteral("&OK"))->click();
    });

    clickStart(fixture.window);

    // Only the beginning is compared, as the report may go on after this sentence. The path shows
    // folder and file name joined to /dev/full.
    QVERIFY2(report.startsWith(QStringLiteral("Unable to write file \"/dev/full\".")),
             qPrintable(report));
    QVERIFY(panelHiddenAtReport);
    QVERIFY(startUsableAtReport);
    // Answering with OK lets the program go on.
    QVERIFY(!application.terminateRequested());
}

void StartCommandTest::anImageThatCannotBeOpenedIsReportedBeforeTheOutputIsTouched()
{
    quill::app::Application application;
    application.initialise();
    JoinFixture fixture(4);
    // Contents known beforehand show whether the output was opened for writing: truncating it
    // would already lose them.
    fixture.folder.write(QStringLiteral("Temp.img"), "old output");
    // Only the list entry changes; it now names a file that does not exist, while the second entry
    // stays valid.
    fixture.window.FileList->item(0)->setText(fixture.folder.filePath(QStringLiteral("gone.img")));
    QString report;
    ModalAnswerer answerer([&](QDialog* dialog) {
        report = qobject_cast<QMessageBox*>(dialog)->text();
        buttonWithText(dialog, QStringLiteral("&OK"))->click();
    });

    clickStart(fixture.window);

    QVERIFY2(report.startsWith(QStringLiteral("Unable to open file \"%1\".")
                                   .arg(fixture.folder.filePath(QStringLiteral("gone.img")))),
             qPrintable(report));
    QCOMPARE(fixture.output(), QByteArray("old output"));
    QVERIFY(fixture.window.PPB->isHidden());
}

// Drives the panel directly with a plan made from sizes alone, since members of this size could
// not be written for a test. The calls follow the order of a run: sizes, start, stripes,
// checkpoint, end.
void StartCommandTest::stripeCountsBeyondTheBarsRangeAreScaledOnIt()
{
    QWidget window;
    QFrame panel(&window);
    QLabel one, max, current, percent;
    QProgressBar bar;
    QPushButton cancel(&panel);
    int eventsProcessed = 0;
    // Counting the calls stands in for processing events, and the fixed separator keeps the
    // percentage text independent of the locale.
    quill::ui::JoinPanel observer(
        {&panel, &one, &max, &current, &percent, &bar, &cancel}, [&] { ++eventsProcessed; }, '.');
    // 8589934597 stripes, far above the largest int, 2147483647. The extra 5 make the count no
    // multiple of the step, so scaling has to discard a remainder.
    const qint64 total = (1LL << 33) + 5;
    const quill::join::JoinPlan plan = quill::join::makePlan(
        {{"a.img", "b.img"}, Block, 0}, "out.img", {total * Block, total * Block});
    observer.sizesAnnounced(plan);
    observer.runStarted(plan);
    const qint64 done = 1LL << 22;
    quill::join::JoinProgress progress{0, total, 0};
    // More than four million calls, one for each stripe as in a real run.
    for (qint64 i = 0; i < done; ++i) {
        ++progress.stripesDone;
        progress.bytesWritten += 2 * Block;
        observer.stripeDone(progress);
    }
    observer.checkpoint(progress);

    // 2^33 + 5 stripes fit an int once shifted by 3 bits, the fewest that do:
    // the bar counts in steps of 8 stripes.
    QCOMPARE(bar.maximum(), int(total >> 3));
    QCOMPARE(bar.value(), int(done >> 3));
    // isHidden() tells whether the panel itself was hidden. isVisible() would be false here in any
    // case, because the window around it is never shown.
    QVERIFY(!panel.isHidden());
    // Checked before runEnded: up to here the checkpoint alone may process events, not the
    // announcements or the stripes, which would be far too frequent.
    QCOMPARE(eventsProcessed, 1);
    const double shown = double(bar.value()) / bar.maximum();
    QVERIFY(qAbs(shown - double(done) / double(total)) < 1e-6);
    QCOMPARE(percent.text(), quill::ui::percentText(done, total, '.'));
    // 2^22 of about 2^33 stripes is 0.0488 percent.
    QCOMPARE(percent.text(), QStringLiteral("0.05%"));
    observer.runEnded(progress);
    QVERIFY(panel.isHidden());
}

// Supplies main() with a QApplication. The include after it is needed because the class with
// Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(StartCommandTest)
#include "StartCommandTest.moc"
