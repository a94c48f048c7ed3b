// The program under test with a hand on it: the same shell and window, an
// error injected where the test asks, and every error report answered as the
// test asks. Each report and what followed it is printed on stdout, one line
// each, for ExitPathsTest to read.
//
//   shell_probe idle
//   shell_probe handler-error ok|cancel|escape|close
//   shell_probe second-error
//   shell_probe unguarded-error ok|cancel
//   shell_probe join-error ok|cancel      (the error at the join's first checkpoint)
#include "ModalAnswerer.h"

#include "app/Application.h"
#include "common/Error.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <QDir>
#include <QListWidget>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void say(const QString& line)
{
    std::printf("%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

// Shows what the window holds once control is back in the event loop, then
// closes it as a user would.
void reportFieldsAndClose()
{
    QTimer::singleShot(0, [] {
        say(QStringLiteral("window visible=%1 path=%2 name=%3 block=%4")
                .arg(Form1->isVisible() ? 1 : 0)
                .arg(Form1->PathE->text(), Form1->FileName->text())
                .arg(Form1->block->currentIndex()));
        Form1->close();
    });
}

void injectError(const char* message)
{
    quill::app::guarded([message] { throw quill::Error(message); });
}

void answer(QDialog* dialog, const QString& how)
{
    auto* box = qobject_cast<QMessageBox*>(dialog);
    say(QStringLiteral("report title=%1 text=%2 window-visible=%3")
            .arg(box->windowTitle(), box->text().replace(QLatin1Char('\n'), QLatin1String("|")))
            .arg(Form1 != nullptr && Form1->isVisible() ? 1 : 0));
    if (how == QLatin1String("ok")) {
        quill::testing::buttonWithText(box, QStringLiteral("&OK"))->click();
    } else if (how == QLatin1String("cancel")) {
        quill::testing::buttonWithText(box, QStringLiteral("Cancel"))->click();
    } else if (how == QLatin1String("escape")) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(box, &escape);
    } else if (how == QLatin1String("close")) {
        box->close();
    } else if (how == QLatin1String("second-error")) {
        injectError("Second failure");
    }
    say(QStringLiteral("report answered"));
}

// Says at the very end of the process which threads are still there: a
// thread reading for a join must have been stopped before.
void sayThreadsAtExit()
{
    std::atexit([] {
        QStringList names;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            names << QString::fromStdString(name);
        }
        names.sort();
        say(QStringLiteral("threads at exit: %1").arg(names.join(QLatin1Char(' '))));
    });
}

// Two members of 1024 stripes of 512-byte blocks in the working folder; an
// error comes with the first checkpoint, after the first stripe.
void startJoinWithErrorAtCheckpoint(TForm1* form)
{
    for (const char* name : {"m1.img", "m2.img"}) {
        std::ofstream(name, std::ios::binary) << std::string(512 * 1024, name[1]);
        form->FileList->addItem(QDir::current().filePath(QString::fromLatin1(name)));
    }
    form->PathE->setText(QDir::currentPath());
    form->FileName->setText(QStringLiteral("joined.img"));
    form->block->setCurrentIndex(0);
    sayThreadsAtExit();
    QTimer::singleShot(0, form, [form] {
        QTimer::singleShot(0, [] { injectError("Failure during the join"); });
        form->Button4->click();
        say(QStringLiteral("join returned"));
        reportFieldsAndClose();
    });
}

} // namespace

int main(int argc, char** argv)
{
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const QString how = mode == QLatin1String("second-error")
                            ? mode
                            : (argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("ok"));
    quill::app::Application application;
    const int exitCode = application.runProgram(argv[0], [&]() -> QWidget* {
        new quill::testing::ModalAnswerer([how](QDialog* dialog) { answer(dialog, how); }, qApp);
        if (mode == QLatin1String("unguarded-error")) {
            throw quill::Error("Window failed");
        }
        auto* form = new TForm1();
        if (mode == QLatin1String("join-error")) {
            startJoinWithErrorAtCheckpoint(form);
        } else if (mode == QLatin1String("idle")) {
            reportFieldsAndClose();
        } else {
            form->PathE->setText(QStringLiteral("probe path"));
            QTimer::singleShot(0, [] {
                injectError("Injected failure");
                say(QStringLiteral("handler returned"));
                reportFieldsAndClose();
            });
        }
        return form;
    });
    say(QStringLiteral("returned %1").arg(exitCode));
    return exitCode;
}
