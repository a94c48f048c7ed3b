// The ways the program ends after an error report, seen from outside: each
// case runs shell_probe (the real shell and window, with an injected error and
// a scripted answer) in a folder of its own and checks its exit code, what it
// printed and the settings file it left.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Runs the probe program as a child process and compares what it leaves behind with fixed
// expectations. Each test makes a temporary folder, hands runProbe a scenario name (and in most
// cases the answer to give), and reads the returned ProbeRun. The scenarios differ in where the
// error strikes: inside a handler, during a report, outside the event loop, while the form is
// made, or in a join. Since the program under test lives in another process, its sudden end can't
// take the test runner with it.
const QByteArray SavedAfterInjectedError =
    "[Settings]\r\nPath=probe path\r\nResultFileName=Temp.img\r\nBlock=4\r\n";
// The whole line is compared, so window-visible=1 is part of the demand: this report must come
// while the window is already shown.
const QString ReportOfInjectedError =
    QStringLiteral("report title=Quillomere text=Injected failure.||Press OK to ignore and risk "
                   "data corruption.|Press Cancel to kill the program. window-visible=1");

// The defaults describe a run that never finished. No test expects -1, so such a run fails at its
// first exit code comparison.
struct ProbeRun {
    int exitCode = -1;
    QStringList lines;
    bool settingsWritten = false;
    QByteArray settings;
};

ProbeRun runProbe(const QString& folder, const QStringList& arguments)
{
    QProcess probe;
    // The settings file is read back from this same folder below, so the two must stay in step.
    probe.setWorkingDirectory(folder);
    // Error output goes straight to the test's own error stream, which keeps it out of the lines
    // that are compared.
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(QStringLiteral(SHELL_PROBE_PATH), arguments);
    // A hang would be a fault of its own; the limit only keeps it from
    // blocking the whole test run.
    const bool finished = probe.waitForFinished(120000);
    ProbeRun run;
    // Also reached when the probe could not be started at all. After kill() the second wait lets
    // the process really end before the QProcess object is destroyed.
    if (!finished) {
        probe.kill();
        probe.waitForFinished();
        return run;
    }
    // After a crash exitCode() means nothing, so a crash is mapped to the same -1 as a hang.
    run.exitCode = probe.exitStatus() == QProcess::NormalExit ? probe.exitCode() : -1;
    // Output ending in a newline would give one empty last entry; skipping empty parts turns
    // "a\nb\n" into two lines, which lets a test compare the whole list.
    run.lines = QString::fromUtf8(probe.readAllStandardOutput())
                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QFile settings(QDir(folder).filePath(QStringLiteral("QuillomereSetting.ini")));
    // An empty file still counts as written; only a file that can't be opened does not.
    run.settingsWritten = settings.open(QIODevice::ReadOnly);
    if (run.settingsWritten) {
        run.settings = settings.readAll();
    }
    return run;
}

int countStartingWith(const QStringList& lines, const QString& prefix)
{
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const QString& line) { return line.startsWith(prefix); }));
}

// A socket exists and is no folder, yet nobody can open it as a file, root
// included: the settings load fails on it.
bool makeUnreadableSettingsFile(const QString& folder)
{
    const QByteArray path =
        QFile::encodeName(QDir(folder).filePath(QStringLiteral("QuillomereSetting.ini")));
    // Zeroing the structure also supplies the zero byte that must follow the path, since the copy
    // below leaves it out.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as the array is refused too, because no room would remain for the closing
    // zero: with an array of 108 bytes, 107 is the longest accepted.
    if (path.size() >= static_cast<qsizetype>(sizeof(address.sun_path))) {
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    // bind() is what creates the entry in the folder. It stays there after close(), so the probe
    // finds it later.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

// Qt Test pairs a test with its rows by name: the function ending in _data runs first, then the
// test once per row. Rename both together.
class ExitPathsTest : public QObject {
    Q_OBJECT

private slots:
    void theAnswerToAnErrorReportDecidesWhetherTheProgramGoesOn_data();
    void theAnswerToAnErrorReportDecidesWhetherTheProgramGoesOn();
    void aSecondErrorDuringAReportEndsTheProgramAtOnceWithTheSettingsSaved();
    void anErrorOutsideTheEventLoopEndsWith217UnlessTheUserCancels_data();
    void anErrorOutsideTheEventLoopEndsWith217UnlessTheUserCancels();
    void aFailingFormCreateIsReportedBeforeTheWindowAppearsWithItsInitialValues();
    void anErrorAtAJoinsCheckpoint_data();
    void anErrorAtAJoinsCheckpoint();
};

void ExitPathsTest::theAnswerToAnErrorReportDecidesWhetherTheProgramGoesOn_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("goesOn");
    QTest::newRow("OK goes on") << "ok" << true;
    QTest::newRow("Cancel ends the program") << "cancel" << false;
    QTest::newRow("Escape counts as Cancel") << "escape" << false;
    QTest::newRow("the close box counts as Cancel") << "close" << false;
}

void ExitPathsTest::theAnswerToAnErrorReportDecidesWhetherTheProgramGoesOn()
{
    QFETCH(QString, answer);
    QFETCH(bool, goesOn);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());

    const ProbeRun run = runProbe(folder.path(), {QStringLiteral("handler-error"), answer});

    QCOMPARE(run.exitCode, 0);
    // value(0) gives an empty string when nothing was printed, so a silent probe fails the
    // comparison instead of reading past the list.
    QCOMPARE(run.lines.value(0), ReportOfInjectedError);
    QCOMPARE(countStartingWith(run.lines, QStringLiteral("report title=")), 1);
    // The rest of the program runs only after OK: the caller of the failed
    // handler, then the event loop, which ends on the window's close.
    QCOMPARE(run.lines.contains(QStringLiteral("handler returned")), goesOn);
    // contains() looks for a whole line, so "handler returned" can't pass for "returned 0".
    QCOMPARE(run.lines.contains(QStringLiteral("returned 0")), goesOn);
    // Checked for every answer: ending by Cancel must save the same settings as going on.
    QVERIFY(run.settingsWritten);
    QCOMPARE(run.settings, SavedAfterInjectedError);
}

void ExitPathsTest::aSecondErrorDuringAReportEndsTheProgramAtOnceWithTheSettingsSaved()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());

    const ProbeRun run = runProbe(folder.path(), {QStringLiteral("second-error")});

    QCOMPARE(run.exitCode, 0);
    // Comparing the complete list proves that no second report and no later step printed anything.
    QCOMPARE(run.lines, QStringList{ReportOfInjectedError});
    QVERIFY(run.settingsWritten);
    QCOMPARE(run.settings, SavedAfterInjectedError);
}

// Here OK doesn't let the program carry on as it does for a failed handler: it ends with 217,
// while Cancel ends with 0.
void ExitPathsTest::anErrorOutsideTheEventLoopEndsWith217UnlessTheUserCancels_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("OK") << "ok" << 217;
    QTest::newRow("Cancel") << "cancel" << 0;
}

void ExitPathsTest::anErrorOutsideTheEventLoopEndsWith217UnlessTheUserCancels()
{
    QFETCH(QString, answer);
    QFETCH(int, exitCode);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());

    const ProbeRun run = runProbe(folder.path(), {QStringLiteral("unguarded-error"), answer});

    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.lines.value(0),
             QStringLiteral("report title=Quillomere text=Window failed.||Press OK to ignore and "
                            "risk data corruption.|Press Cancel to kill the program. "
                            "window-visible=0"));
    QCOMPARE(countStartingWith(run.lines, QStringLiteral("report title=")), 1);
}

void ExitPathsTest::aFailingFormCreateIsReportedBeforeTheWindowAppearsWithItsInitialValues()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The socket must be in place before the probe starts, because the settings are loaded while
    // the form is made.
    QVERIFY(makeUnreadableSettingsFile(folder.path()));
    const QString settingsPath =
        QDir(folder.path()).filePath(QStringLiteral("QuillomereSetting.ini"));

    const ProbeRun run = runProbe(folder.path(), {QStringLiteral("idle"), QStringLiteral("ok")});

    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines.value(0),
             QStringLiteral("report title=Quillomere text=Unable to open file \"%1\".||Press OK "
                            "to ignore and risk data corruption.|Press Cancel to kill the "
                            "program. window-visible=0")
                 .arg(settingsPath));
    // The first line showed the window still hidden; this one shows it visible with an empty path,
    // Temp.img and index 4. Its position is left open.
    QVERIFY(run.lines.contains(QStringLiteral("window visible=1 path= name=Temp.img block=4")));
}

void ExitPathsTest::anErrorAtAJoinsCheckpoint_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<qint64>("joined");
    // A Cancel keeps the one stripe done before the checkpoint.
    QTest::newRow("OK lets the join run to its end") << "ok" << qint64{1024} * 1024;
    // One stripe is 1024 bytes here and the full join 1024 * 1024 = 1048576 bytes. Both are qint64
    // because QCOMPARE needs the same type as QFileInfo::size().
    QTest::newRow("Cancel ends the program once the join has stopped") << "cancel" << qint64{1024};
}

void ExitPathsTest::anErrorAtAJoinsCheckpoint()
{
    QFETCH(QString, answer);
    QFETCH(qint64, joined);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());

    const ProbeRun run = runProbe(folder.path(), {QStringLiteral("join-error"), answer});

    QCOMPARE(run.exitCode, 0);
    QCOMPARE(countStartingWith(run.lines, QStringLiteral("report title=Quillomere text=Failure "
                                                         "during the join.")),
             1);
    // After Cancel the join's caller must not be reached again, even though the exit code is 0 in
    // both rows.
    QCOMPARE(run.lines.contains(QStringLiteral("join returned")), answer == QLatin1String("ok"));
    QCOMPARE(QFileInfo(QDir(folder.path()).filePath(QStringLiteral("joined.img"))).size(), joined);
    // The thread that reads ahead for the join was stopped before the end.
    const QStringList threads = run.lines.filter(QStringLiteral("threads at exit:"));
    // This must come before front(), which needs a list that isn't empty; a failed QCOMPARE leaves
    // the test.
    QCOMPARE(threads.size(), 1);
    QVERIFY2(!threads.front().contains(QStringLiteral("quill-reader")),
             qPrintable(threads.front()));
    QVERIFY(run.settingsWritten);
    QVERIFY(run.settings.contains("Path=" + QFile::encodeName(folder.path()) + "\r\n"));
}

// No GUI application is needed in this process, as the widgets live in the probe.
QTEST_GUILESS_MAIN(ExitPathsTest)
#include "ExitPathsTest.moc"
