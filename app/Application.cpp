#include "app/Application.h"

#include "app/DisplayCheck.h"
#include "resources/ProgramIcon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace quill::app {

namespace {

Application* g_current = nullptr;

// The last net: Qt's own frames have no exception support, so by the time an
// exception gets here Qt may have skipped its clean-up. guarded() around every
// handler is what keeps that from happening.
class GuardedQtApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            reportError(messageOf(std::current_exception()));
            return false;
        }
    }
};

// Qt would hide the main window on a close; the program only takes it as the
// request to end once control is back in the event loop.
class MainWindowCloseFilter final : public QObject {
public:
    explicit MainWindowCloseFilter(Application& application) : m_application(application) {}

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override
    {
        if (event->type() != QEvent::Close) {
            return false;
        }
        event->ignore();
        m_application.requestTermination();
        return true;
    }

private:
    Application& m_application;
};

// The running program's own file, for the path of the joiner beside it.
std::string programFile(const char* programPath)
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(programPath) : self.string();
}

// While the QApplication is made: a display that is named but cannot be
// reached ends Qt with a fatal message and an abort. Qt's own lines are still
// shown, then the one line that says what to do instead, and the program ends
// with exit code 1 without a core dump.
QtMessageHandler g_previousHandler = nullptr;
std::string g_noDisplayLine;

void startUpMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message)
{
    if (g_previousHandler != nullptr) {
        g_previousHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    }
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", g_noDisplayLine.c_str());
        std::_Exit(ExitCodeWithoutDisplay);
    }
}

} // namespace

QString composeErrorText(const QString& message)
{
    QString shown = message;
    if (!shown.isEmpty() && !shown.endsWith(QLatin1Char('.'))) {
        shown += QLatin1Char('.');
    }
    return QStringLiteral("%1%2Press OK to ignore and risk data corruption.%3Press Cancel to kill "
                          "the program.")
        .arg(shown, QStringLiteral("\r\n\r\n"), QStringLiteral("\r\n"));
}

std::unique_ptr<QMessageBox> createErrorDialog(const QString& title, const QString& text,
                                               QWidget* parent)
{
    auto dialog = std::make_unique<QMessageBox>(parent);
    dialog->setWindowTitle(title);
    dialog->setIcon(QMessageBox::Critical);
    dialog->setTextFormat(Qt::PlainText);
    // A label draws a CR as a glyph of its own; the line breaks stay.
    dialog->setText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    // One role for both: QDialogButtonBox sorts buttons of different roles by
    // the desktop's convention, and OK must stay first everywhere.
    QPushButton* ok = dialog->addButton(QStringLiteral("&OK"), QMessageBox::ActionRole);
    QPushButton* cancel = dialog->addButton(QStringLiteral("Cancel"), QMessageBox::ActionRole);
    dialog->setDefaultButton(ok);
    dialog->setEscapeButton(cancel);
    dialog->setWindowModality(Qt::ApplicationModal);
    return dialog;
}

Application::Application()
{
    Q_ASSERT(g_current == nullptr);
    g_current = this;
}

Application::~Application()
{
    if (m_mainWindow) {
        m_mainWindow->removeEventFilter(m_closeFilter.get());
    }
    g_current = nullptr;
}

Application* Application::current()
{
    return g_current;
}

void Application::initialise()
{
    QApplication::setWindowIcon(quill::resources::programIcon());
    // The main window's close must not end anything by itself, nor must the
    // last dialog closing before the main window is shown.
    QApplication::setQuitOnLastWindowClosed(false);
    m_initialised = true;
}

void Application::adoptMainWindow(QWidget* window)
{
    if (m_mainWindow || window == nullptr) {
        return;
    }
    m_mainWindow = window;
    if (!m_closeFilter) {
        m_closeFilter = std::make_unique<MainWindowCloseFilter>(*this);
    }
    window->installEventFilter(m_closeFilter.get());
}

void Application::reportError(const QString& message)
{
    if (m_shuttingDown) {
        return;
    }
    if (m_reporting) {
        endProgram(0);
        return;
    }
    if (exitPending()) {
        return;
    }
    m_reporting = true;
    if (QWidget* grabber = QWidget::mouseGrabber()) {
        grabber->releaseMouse();
    }
    if (m_initialised && !m_messagesOff && !m_terminateRequested) {
        const auto dialog =
            createErrorDialog(m_title, composeErrorText(message), QApplication::activeWindow());
        m_dialog = dialog.get();
        dialog->exec();
        if (dialog->clickedButton() != dialog->defaultButton()) {
            m_messagesOff = true;
            m_reporting = false;
            endProgram(0);
            return;
        }
    }
    m_reporting = false;
}

void Application::runEventLoop()
{
    do {
        try {
            processPendingEvents();
            if (!m_terminateRequested) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            }
        } catch (...) {
            reportError(messageOf(std::current_exception()));
        }
    } while (!m_terminateRequested);
}

void Application::shutDown()
{
    m_shuttingDown = true;
    if (m_mainWindow) {
        m_mainWindow->hide();
        delete m_mainWindow.data();
    }
}

void Application::endProgram(int exitCode)
{
    if (m_exitDeferrals == 0) {
        exitProgram(exitCode);
    }
    if (!exitPending()) {
        m_pendingExit = exitCode;
    }
    if (m_dialog) {
        m_dialog->reject(); // a report still open ends as a Cancel
    }
}

void Application::exitAsPending()
{
    // Cleared first, so that the destroy handler still runs under its guard.
    const int exitCode = std::exchange(m_pendingExit, -1);
    exitProgram(exitCode);
}

void Application::exitProgram(int exitCode)
{
    shutDown();
    m_qtApplication.reset();
    std::exit(exitCode);
}

int Application::runProgram(const char* programPath,
                            const std::function<QWidget*()>& createMainWindow)
{
    // Qt is shown the program path alone, so that no option on the command
    // line (-style, -geometry ...) changes the program either. QApplication
    // keeps references to both for its whole life.
    static int qtArgc = 1;
    static char* qtArgv[] = {const_cast<char*>(programPath), nullptr};
    const std::string joinProgram = joinProgramBeside(programFile(programPath));
    if (const auto why = missingDisplay([](const char* name) { return std::getenv(name); })) {
        std::fprintf(stderr, "%s\n", noDisplayMessage(*why, joinProgram).c_str());
        return ExitCodeWithoutDisplay;
    }
    g_noDisplayLine = noDisplayMessage("no display could be opened", joinProgram);
    g_previousHandler = qInstallMessageHandler(startUpMessageHandler);
    m_qtApplication = std::make_unique<GuardedQtApplication>(qtArgc, qtArgv);
    qInstallMessageHandler(g_previousHandler);

    int exitCode = 0;
    try {
        initialise();
        QWidget* window = createMainWindow();
        adoptMainWindow(window);
        window->show();
        runEventLoop();
    } catch (...) {
        reportError(messageOf(std::current_exception()));
        exitCode = ExitCodeAfterUnguardedError;
    }
    shutDown();
    m_qtApplication.reset();
    return exitCode;
}

QString messageOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::bad_alloc&) {
        return QStringLiteral("Out of memory");
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

void reportError(const QString& message)
{
    if (Application* application = Application::current()) {
        application->reportError(message);
    } else {
        qWarning("%s", qUtf8Printable(message));
    }
}

void processPendingEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Outside QEventLoop::exec() Qt leaves deferred deletes queued forever.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (exitPending()) {
        throw ProgramEnding{};
    }
}

ExitDeferral::ExitDeferral() : m_application(Application::current())
{
    if (m_application != nullptr) {
        ++m_application->m_exitDeferrals;
    }
}

ExitDeferral::~ExitDeferral()
{
    if (m_application != nullptr) {
        --m_application->m_exitDeferrals;
    }
}

bool exitPending()
{
    const Application* application = Application::current();
    return application != nullptr && application->exitPending();
}

void exitAsPending()
{
    Application::current()->exitAsPending();
}

} // namespace quill::app
