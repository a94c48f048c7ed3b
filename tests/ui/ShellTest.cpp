// The shell in this process: the report's text and dialog, the guard around
// handlers, and a close while a handler runs. The exits after Cancel end a
// process, so ExitPathsTest runs those in one of their own.
#include "ModalAnswerer.h"
#include "WidgetTestSupport.h"

#include "app/Application.h"
#include "common/Error.h"
#include "ui/Unit1.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <new>

using quill::app::Application;
using quill::testing::buttonWithText;
using quill::testing::ModalAnswerer;

namespace {

// Answers GnomeLayout when a button box asks how to order its buttons, which puts Cancel to the
// left of OK, and leaves every other hint to the base style. A dialog that took its order from the
// style would then fail the order check.
class CancelFirstStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_DialogButtonLayout) {
            return QDialogButtonBox::GnomeLayout;
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

// Qt Test runs the private slots in the order declared. A slot with a partner ending in _data runs
// once for each row the partner adds, and QFETCH reads the columns by name. Each test that needs
// an Application builds its own, so no report or termination state carries over from one row or
// test to the next.
class ShellTest : public QObject {
    Q_OBJECT

private slots:
    void theReportTextEndsTheMessageWithExactlyOneFullStop_data();
    void theReportTextEndsTheMessageWithExactlyOneFullStop();
    void anExceptionIsReportedWithTheMessageItCarries();
    void theErrorDialogHasTitleErrorIconPlainTextAndOkBeforeCancel();
    void escapeAndTheCloseBoxAnswerCancelAndEnterAnswersOk_data();
    void escapeAndTheCloseBoxAnswerCancelAndEnterAnswersOk();
    void anErrorInAHandlerIsReportedAndDispatchGoesOnAfterOk();
    void noReportIsShownBeforeInitialisationOrAfterTerminationWasRequested_data();
    void noReportIsShownBeforeInitialisationOrAfterTerminationWasRequested();
    void closingTheMainWindowDuringAHandlerOnlyRequestsTermination();
};

void ShellTest::theReportTextEndsTheMessageWithExactlyOneFullStop_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    const QString rest = QStringLiteral("\r\n\r\nPress OK to ignore and risk data corruption.\r\n"
                                        "Press Cancel to kill the program.");
    // The + binds tighter than <<, so message and ending are joined first and fill the single text
    // column.
    QTest::newRow("a full stop is added") << "Out of memory"
                                          << "Out of memory." + rest;
    QTest::newRow("one already there is kept alone") << "Disk gone."
                                                     << "Disk gone." + rest;
    // No full stop here: the expected text is the ending alone, starting with its line breaks.
    QTest::newRow("an empty message starts with the empty line") << "" << rest;
    QTest::newRow("Russian text stays as it is") << "Не выбран размер блока"
                                                 << "Не выбран размер блока." + rest;
}

void ShellTest::theReportTextEndsTheMessageWithExactlyOneFullStop()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(quill::app::composeErrorText(message), text);
}

void ShellTest::anExceptionIsReportedWithTheMessageItCarries()
{
    QCOMPARE(quill::app::messageOf(std::make_exception_ptr(quill::Error("Сбой чтения"))),
             QStringLiteral("Сбой чтения"));
    // A bad_alloc carries no message for the user, so a fixed text is expected in place of its
    // what().
    QCOMPARE(quill::app::messageOf(std::make_exception_ptr(std::bad_alloc())),
             QStringLiteral("Out of memory"));
    // A thrown int is not a std::exception and has nothing to ask for a message, so the fallback
    // text is expected.
    QCOMPARE(quill::app::messageOf(std::make_exception_ptr(42)),
             QStringLiteral("Unknown exception"));
}

void ShellTest::theErrorDialogHasTitleErrorIconPlainTextAndOkBeforeCancel()
{
    // The message holds markup on purpose: as rich text it would show a bold x, as plain text the
    // tags stay readable.
    const auto dialog = quill::app::createErrorDialog(
        QStringLiteral("Quillomere"), quill::app::composeErrorText(QStringLiteral("<b>x</b>")),
        nullptr);
    // A desktop whose convention puts Cancel first; the offscreen platform's
    // own convention happens to agree with the order wanted.
    CancelFirstStyle style;
    dialog->findChild<QDialogButtonBox*>()->setStyle(&style);
    // Shown with show() and not exec(), so that the test goes on while the dialog is open. The
    // button positions read below count only once it has been laid out.
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));

    QCOMPARE(dialog->windowTitle(), QStringLiteral("Quillomere"));
    QCOMPARE(dialog->icon(), QMessageBox::Critical);
    QCOMPARE(dialog->textFormat(), Qt::PlainText);
    // The composed text has \r\n line ends, but the dialog is expected to hold bare \n.
    QCOMPARE(dialog->text(), QStringLiteral("<b>x</b>.\n\nPress OK to ignore and risk data "
                                            "corruption.\nPress Cancel to kill the program."));
    // The order as laid out on the screen, which is what a desktop's button
    // convention would change.
    QList<QPushButton*> buttons = dialog->findChildren<QPushButton*>();
    // findChildren gives no screen order, so the buttons are sorted by their left edge. Mapping to
    // the dialog puts them in one coordinate system, whatever their parent widget is.
    std::sort(buttons.begin(), buttons.end(), [&](QPushButton* a, QPushButton* b) {
        return a->mapTo(dialog.get(), QPoint()).x() < b->mapTo(dialog.get(), QPoint()).x();
    });
    QStringList texts;
    for (QPushButton* button : buttons) {
        texts << button->text();
    }
    QCOMPARE(texts, (QStringList{QStringLiteral("&OK"), QStringLiteral("Cancel")}));
    QVERIFY(buttons.first()->isDefault());
}

void ShellTest::escapeAndTheCloseBoxAnswerCancelAndEnterAnswersOk_data()
{
    QTest::addColumn<QString>("gesture");
    QTest::addColumn<QString>("answer");
    QTest::newRow("Escape") << "escape"
                            << "Cancel";
    QTest::newRow("close box") << "close"
                               << "Cancel";
    QTest::newRow("Enter") << "enter"
                           << "&OK";
}

void ShellTest::escapeAndTheCloseBoxAnswerCancelAndEnterAnswersOk()
{
    QFETCH(QString, gesture);
    QFETCH(QString, answer);
    const auto dialog = quill::app::createErrorDialog(QStringLiteral("Quillomere"),
                                                      QStringLiteral("Failed."), nullptr);
    // Has to exist before exec(), which blocks until the dialog is closed; the answerer's timer
    // then fires inside the loop that exec() runs.
    ModalAnswerer answerer([&](QDialog* shown) {
        if (gesture == QLatin1String("escape")) {
            QTest::keyClick(shown, Qt::Key_Escape);
        } else if (gesture == QLatin1String("enter")) {
            QTest::keyClick(shown, Qt::Key_Return);
        } else {
            shown->close();
        }
    });
    dialog->exec();
    QCOMPARE(answerer.dialogsSeen(), 1);
    // Escape and the close box press no button, yet QMessageBox names its escape button as the
    // clicked one. The null check comes first because the next line dereferences the result.
    QVERIFY(dialog->clickedButton() != nullptr);
    QCOMPARE(dialog->clickedButton()->text(), answer);
}

void ShellTest::anErrorInAHandlerIsReportedAndDispatchGoesOnAfterOk()
{
    Application application;
    application.initialise();
    QStringList reports;
    ModalAnswerer answerer([&](QDialog* dialog) {
        reports << dialog->windowTitle() + QLatin1Char('|') +
                       qobject_cast<QMessageBox*>(dialog)->text();
        buttonWithText(dialog, QStringLiteral("&OK"))->click();
    });
    bool restOfCallerRan = false;
    bool nextEventRan = false;
    // Both timers are only queued here and run once processPendingEvents() dispatches them. The
    // second stands for any later event that must still arrive after a failed handler.
    QTimer::singleShot(0, [&] {
        quill::app::guarded([] { throw quill::Error("Disk on fire"); });
        // Reached only if guarded() returns normally; an exception leaving it would skip this line
        // and the flag would stay false.
        restOfCallerRan = true;
    });
    QTimer::singleShot(0, [&] { nextEventRan = true; });

    quill::app::processPendingEvents();

    // Comparing the whole list also proves that there was exactly one report.
    QCOMPARE(reports, QStringList{QStringLiteral(
                          "Quillomere|Disk on fire.\n\nPress OK to ignore and risk data "
                          "corruption.\nPress Cancel to kill the program.")});
    QVERIFY(restOfCallerRan);
    QVERIFY(nextEventRan);
    // After OK the application must be back in its normal state, with no report open and later
    // ones not suppressed.
    QVERIFY(!application.reporting());
    QVERIFY(!application.messagesOff());
    QVERIFY(!application.terminateRequested());
}

void ShellTest::noReportIsShownBeforeInitialisationOrAfterTerminationWasRequested_data()
{
    QTest::addColumn<bool>("initialised");
    QTest::addColumn<bool>("terminating");
    QTest::newRow("before initialisation") << false << false;
    // Initialised as well, so that only the termination request can be what holds the report back.
    QTest::newRow("after a close") << true << true;
}

void ShellTest::noReportIsShownBeforeInitialisationOrAfterTerminationWasRequested()
{
    QFETCH(bool, initialised);
    QFETCH(bool, terminating);
    Application application;
    if (initialised) {
        application.initialise();
    }
    if (terminating) {
        application.requestTermination();
    }
    // Answers what should not appear, so that a fault fails instead of hanging.
    ModalAnswerer answerer(
        [](QDialog* dialog) { buttonWithText(dialog, QStringLiteral("&OK"))->click(); });
    bool restOfCallerRan = false;
    QTimer::singleShot(0, [&] {
        quill::app::guarded([] { throw quill::Error("Unseen"); });
        restOfCallerRan = true;
    });

    quill::app::processPendingEvents();

    // The error is still caught when no report is shown: the caller goes on as it does after OK.
    QVERIFY(restOfCallerRan);
    QCOMPARE(answerer.dialogsSeen(), 0);
}

void ShellTest::closingTheMainWindowDuringAHandlerOnlyRequestsTermination()
{
    // Declared before application and so destroyed after it; the settings file is looked for
    // through this object.
    quill::testing::TempWorkingFolder folder;
    QVERIFY(folder.isValid());
    Application application;
    application.initialise();
    // A QPointer turns null when the form is deleted, which is how the check after shutDown() sees
    // that the form is gone.
    QPointer<TForm1> form = new TForm1();
    // The constructor alone has made the form the main window; nothing here registers it.
    QCOMPARE(application.mainWindow(), form.data());
    form->PathE->setText(QStringLiteral("/srv/out"));
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));

    // The user closes the window while the Add command waits in its dialog.
    bool windowStayedOnClose = false;
    bool handlerStillRunning = false;
    ModalAnswerer answerer([&](QDialog* dialog) {
        form->close();
        windowStayedOnClose = form->isVisible();
        handlerStillRunning = dialog->isVisible();
        // Ends the dialog's own loop, so that the Add handler, and with it the mouseClick below,
        // can return.
        dialog->reject();
    });
    // Returns only after the handler is done, so the answerer's action has already run and its
    // flags are set when the checks start.
    QTest::mouseClick(form->Button2, Qt::LeftButton);

    QCOMPARE(answerer.dialogsSeen(), 1);
    QVERIFY(windowStayedOnClose);
    QVERIFY(handlerStillRunning);
    QVERIFY(application.terminateRequested());
    QVERIFY(form->isVisible());
    // Neither the close nor the end of the handler has written settings; a null result means there
    // was nothing to read.
    QVERIFY(folder.read(quill::testing::SettingsFile).isNull());

    // Back in the loop the request ends it; shutdown then saves the fields.
    application.runEventLoop();
    QVERIFY(form->isVisible());
    application.shutDown();
    QVERIFY(form.isNull());
    // Compared byte for byte, line ends included. Path is the text set above, while the other two
    // values were never touched by the test and come from the form's own starting state.
    QCOMPARE(folder.read(quill::testing::SettingsFile),
             QByteArray("[Settings]\r\nPath=/srv/out\r\nResultFileName=Temp.img\r\nBlock=4\r\n"));
}

// Supplies main() with the QApplication that the widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(ShellTest)
#include "ShellTest.moc"
