#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

class QApplication;
class QMessageBox;

// The application shell: the program's one application state, its event loop,
// the guard every handler runs under and the one error report.
//
// Qt Gui and Widgets on Debian are built without exception support, so an
// exception must never unwind through Qt's frames. Every handler body of the
// window therefore runs inside guarded(); the catch in the QApplication that
// runProgram() creates is only the last net.
namespace quill::app {

inline constexpr const char* ApplicationTitle = "Quillomere";

// Exit code after an error outside the event loop and the guarded handlers.
inline constexpr int ExitCodeAfterUnguardedError = 217;
// Exit code when no window can open, with no display to show it on.
inline constexpr int ExitCodeWithoutDisplay = 1;

// The text of the error report: the message, with a "." appended unless it is
// empty or already ends with one, then CR LF CR LF, the OK line, CR LF and the
// Cancel line.
QString composeErrorText(const QString& message);

// The modal error dialog for `text` (as composeErrorText() gives it): the
// error icon, plain text, "&OK" then "Cancel" on every desktop, OK the default,
// Escape and the close box meaning Cancel. `parent` may be null.
std::unique_ptr<QMessageBox> createErrorDialog(const QString& title, const QString& text,
                                               QWidget* parent);

// The application state. Exactly one exists while the program runs; the free
// functions below act on it. Tests create their own, one at a time.
class Application {
public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The one that exists, or null.
    static Application* current();

    QString title() const { return m_title; }
    bool initialised() const { return m_initialised; }
    bool terminateRequested() const { return m_terminateRequested; }
    bool reporting() const { return m_reporting; }
    bool messagesOff() const { return m_messagesOff; }
    QWidget* mainWindow() const { return m_mainWindow; }

    // Sets the program's icon; from here on errors are shown. Needs the
    // QApplication.
    void initialise();

    // The first window offered becomes the main window; later ones are
    // ignored. A close of the main window is refused by Qt and only requests
    // termination: the window stays and a running handler goes on.
    void adoptMainWindow(QWidget* window);

    void requestTermination() { m_terminateRequested = true; }

    // Shows the error dialog unless initialisation is not done, termination
    // was requested, the user has answered Cancel before or the program is
    // shutting down. Returns after OK (or when nothing is shown). Cancel ends
    // the program through exitProgram(0); so does a second error that arrives
    // while one is being reported.
    void reportError(const QString& message);

    // Passes of dispatching and waiting until terminate requested is found set
    // after a pass. An error escaping a pass is reported and the loop goes on.
    void runEventLoop();

    // The orderly end of the main window: hidden, then destroyed, which runs
    // its destroy handler while every control still holds its value. Errors
    // from here on are not shown.
    void shutDown();

    // shutDown(), release of the application object, end of the process.
    [[noreturn]] void exitProgram(int exitCode);

    // The end asked for while an ExitDeferral lived, which the guard of the
    // deferring handler carries out once that handler has unwound.
    bool exitPending() const { return m_pendingExit >= 0; }
    [[noreturn]] void exitAsPending();

    // The main routine: the QApplication (fed no command-line argument), the
    // icon, the main window from `createMainWindow`, shown at its place, the
    // event loop, shutdown. Returns the exit code: 0, or 217 after an error
    // outside the loop and the guarded handlers (0 when its report was
    // answered with Cancel). Without a display it says in one line that the
    // window needs one and that quillomere-join does the same job, and
    // returns 1 before Qt is started.
    int runProgram(const char* programPath, const std::function<QWidget*()>& createMainWindow);

private:
    friend class ExitDeferral;

    // exitProgram(), or, while an ExitDeferral lives, the end kept pending:
    // an open error dialog is closed and no handler runs any more.
    void endProgram(int exitCode);

    QString m_title = QString::fromLatin1(ApplicationTitle);
    bool m_initialised = false;
    bool m_terminateRequested = false;
    bool m_reporting = false;
    bool m_messagesOff = false;
    bool m_shuttingDown = false;
    int m_exitDeferrals = 0;
    int m_pendingExit = -1;
    QPointer<QMessageBox> m_dialog;
    QPointer<QWidget> m_mainWindow;
    std::unique_ptr<QObject> m_closeFilter;
    // Made by runProgram(); tests bring their own.
    std::unique_ptr<QApplication> m_qtApplication;
};

// Held by a handler whose work must unwind before the process may end: the
// Start command, whose join reads ahead on a thread of its own and holds its
// files open. While one lives, a Cancel in the error report (or a second
// error) at a checkpoint does not end the process from inside the join; the
// join's next processPendingEvents() throws ProgramEnding instead, the join
// stops its thread and closes its files on the way out, and the guard around
// the handler ends the program as the report would have.
class ExitDeferral {
public:
    ExitDeferral();
    ~ExitDeferral();
    ExitDeferral(const ExitDeferral&) = delete;
    ExitDeferral& operator=(const ExitDeferral&) = delete;

private:
    Application* m_application;
};

// Thrown through a deferring handler once the program is to end; only
// guarded() catches it. Not a std::exception, so that nothing on the way
// reports or swallows it as an error.
struct ProgramEnding {};

// True once the program is ending from a deferring handler.
bool exitPending();

// Ends the program as the pending end asks; for guarded().
[[noreturn]] void exitAsPending();

// The message `error` carries, as the error report shows it.
QString messageOf(std::exception_ptr error);

// Reports through the current application state; without one (a unit test
// that made none) the message goes to the Qt warning log.
void reportError(const QString& message);

// Dispatches every pending event (each handler under its own guard), then the
// calls queued for later such as deferred deletes, and returns. Never waits
// and ignores terminate requested, so it is safe to call from inside a
// handler: the Start command calls it at each checkpoint of a join. An error
// in a handler it dispatches is reported there; after OK it goes on; after
// Cancel, inside a deferring handler, it throws ProgramEnding.
void processPendingEvents();

// Runs `handler`; an exception escaping it goes to the error report and no
// further, so the caller goes on as if the handler had returned. Wrap every
// handler body that Qt calls in this.
template <typename Handler> void guarded(Handler&& handler) noexcept
{
    if (exitPending()) {
        return; // the program is ending: nothing further is handled
    }
    try {
        std::forward<Handler>(handler)();
    } catch (const ProgramEnding&) {
        exitAsPending();
    } catch (...) {
        reportError(messageOf(std::current_exception()));
    }
}

} // namespace quill::app
