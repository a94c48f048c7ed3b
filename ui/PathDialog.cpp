#include "ui/PathDialog.h"

#include "join/NbdMember.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace {

// The object names Qt gives the parts of its file dialog.
const QString NameFieldName = QStringLiteral("fileNameEdit");
const QString ButtonBoxName = QStringLiteral("buttonBox");

// The completer suggests names within the folder the typed text names, so a
// completed text keeps everything up to its last separator.
QString typedFolderOf(const QString& typed)
{
    return typed.left(typed.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

PathDialog::PathDialog(QWidget* parent) : QFileDialog(parent) {}

QLineEdit* PathDialog::nameField() const
{
    return findChild<QLineEdit*>(NameFieldName);
}

void PathDialog::acceptMissingFiles()
{
    m_acceptsMissingFiles = true;
    if (QLineEdit* field = nameField()) {
        // Connected after the dialog's own handler, so this has the last word
        // on the Open button for a typed name.
        connect(field, &QLineEdit::textChanged, this, [this] { enableOpenForTypedNames(); });
    }
}

void PathDialog::enableOpenForTypedNames()
{
    QLineEdit* field = nameField();
    auto* buttons = findChild<QDialogButtonBox*>(ButtonBoxName);
    if (field == nullptr || buttons == nullptr || field->text().trimmed().isEmpty()) {
        return;
    }
    if (QPushButton* open = buttons->button(QDialogButtonBox::Open)) {
        open->setEnabled(true);
    }
}

void PathDialog::watchCompleterList()
{
    QLineEdit* field = nameField();
    QCompleter* completer = field != nullptr ? field->completer() : nullptr;
    if (completer == nullptr || completer->popup() == nullptr)
        return;
    // Installed after the completer's own filter, so this one sees the
    // list's events first.
    completer->popup()->removeEventFilter(this);
    completer->popup()->installEventFilter(this);
    completer->popup()->setAttribute(Qt::WA_NoMouseReplay);
}

void PathDialog::passOnPressOutsideList(QWidget* list, const QMouseEvent& press)
{
    // The completer takes a press outside its list only to close it, so the
    // first click on Open did nothing else. The list is closed here and the
    // press handed to the dialog's control under the pointer, which then
    // takes the release as well: one click closes the list and presses Open.
    // Qt's own replay of such a press works on some platforms only, and would
    // come on top of this one.
    const QPointF global = press.globalPosition();
    list->hide();
    QWidget* target = QApplication::widgetAt(global.toPoint());
    QWindow* window = windowHandle();
    if (target == nullptr || target->window() != this || window == nullptr)
        return;
    // Posted to the dialog's window, which routes it as a press of its own.
    const QPointF local = window->mapFromGlobal(global);
    QCoreApplication::postEvent(window, new QMouseEvent(QEvent::MouseButtonPress, local, local,
                                                        global, press.button(), press.buttons(),
                                                        press.modifiers(), press.pointingDevice()));
}

bool PathDialog::eventFilter(QObject* watched, QEvent* event)
{
    auto* list = qobject_cast<QAbstractItemView*>(watched);
    if (list == nullptr || !list->isVisible())
        return QFileDialog::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !list->currentIndex().isValid()) {
            // A suggestion picked with the arrow keys is the completer's to
            // take. Otherwise a single one is taken, and Return goes on to
            // confirm it; of several, the field gets what they share and the
            // list stays for the user to choose.
            if (!completeToOnlySuggestion() && completeToSharedStart())
                return true;
        }
    } else if (event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        if (!list->rect().contains(press->position().toPoint())) {
            completeToOnlySuggestion();
            passOnPressOutsideList(list, *press);
            return true;
        }
    }
    return QFileDialog::eventFilter(watched, event);
}

QStringList PathDialog::suggestionsForTypedName() const
{
    QLineEdit* field = nameField();
    QCompleter* completer = field != nullptr ? field->completer() : nullptr;
    // A name typed in full that exists is taken as typed.
    if (completer == nullptr || field->text().isEmpty() ||
        QFileInfo::exists(QDir(directory()).absoluteFilePath(field->text())))
        return {};
    QStringList names;
    for (int row = 0; completer->setCurrentRow(row); ++row)
        names << completer->currentCompletion();
    return names;
}

bool PathDialog::completeToOnlySuggestion()
{
    const QStringList names = suggestionsForTypedName();
    if (names.size() != 1)
        return false;
    QLineEdit* field = nameField();
    field->setText(typedFolderOf(field->text()) + names.first());
    return true;
}

bool PathDialog::completeToSharedStart()
{
    const QStringList names = suggestionsForTypedName();
    if (names.size() < 2)
        return false;
    QString shared = names.first();
    for (const QString& name : names) {
        qsizetype same = 0;
        while (same < shared.size() && same < name.size() && shared.at(same) == name.at(same))
            ++same;
        shared.truncate(same);
    }
    QLineEdit* field = nameField();
    const QString folder = typedFolderOf(field->text());
    if (folder.size() + shared.size() > field->text().size())
        field->setText(folder + shared);
    return true;
}

// The names typed in the field as Qt reads them: one name, or several each
// in double quotes; relative to the folder shown, "~/" for the home folder.
// An NBD address names a member on another machine, in no folder: it is
// kept as typed.
QStringList PathDialog::typedFiles() const
{
    QLineEdit* field = nameField();
    const QString text = field != nullptr ? field->text() : QString();
    QStringList names;
    if (!text.contains(QLatin1Char('"'))) {
        names << text;
    } else {
        // "a" "b" "c": every other piece is a name.
        const QStringList pieces = text.split(QLatin1Char('"'));
        for (qsizetype i = 1; i < pieces.size(); i += 2) {
            names << pieces.at(i);
        }
    }
    QStringList files;
    for (QString name : names) {
        if (name.isEmpty()) {
            continue;
        }
        if (quill::join::isNbdAddress(name.toStdString())) {
            files << name;
            continue;
        }
        if (name.startsWith(QStringLiteral("~/"))) {
            name = QDir::homePath() + name.mid(1);
        }
        files << QDir(directory()).absoluteFilePath(name);
    }
    return files;
}

void PathDialog::accept()
{
    QLineEdit* field = nameField();
    if (!m_acceptsMissingFiles || fileMode() != QFileDialog::ExistingFiles || field == nullptr ||
        field->text() == QStringLiteral("..")) {
        QFileDialog::accept();
        return;
    }
    // Qt answers a typed name that exists nowhere with "File not found", and
    // its selected files leave such a name out altogether.
    const auto allExist = [](const QStringList& names) {
        return std::all_of(names.begin(), names.end(),
                           [](const QString& file) { return QFileInfo::exists(file); });
    };
    const QStringList files = typedFiles();
    // The dialog rewrites the field from its selection, with names relative
    // to the selected files' folder; its own reading is then the right one.
    const QStringList selected = selectedFiles();
    if (files.isEmpty() || allExist(files) ||
        (selected.size() == files.size() && allExist(selected))) {
        QFileDialog::accept();
        return;
    }
    // Qt enters a folder named in the field instead of returning it.
    for (const QString& file : files) {
        if (QFileInfo(file).isDir()) {
            setDirectory(file);
            field->clear();
            return;
        }
    }
    m_missingChosen = files;
    emit filesSelected(files);
    if (files.size() == 1) {
        emit fileSelected(files.first());
    }
    QDialog::accept();
}

QStringList PathDialog::chosenFiles() const
{
    return m_missingChosen.isEmpty() ? selectedFiles() : m_missingChosen;
}

void PathDialog::done(int result)
{
    // The completer's list is a window of its own that outlives the dialog.
    // Forgetting what was typed keeps it from coming back when the folder it
    // was waiting for is listed after the dialog has closed.
    if (QLineEdit* field = nameField()) {
        if (QCompleter* completer = field->completer()) {
            completer->setCompletionPrefix(QString());
            if (completer->popup() != nullptr) {
                completer->popup()->hide();
            }
        }
    }
    QFileDialog::done(result);
}

void PathDialog::showEvent(QShowEvent* event)
{
    m_missingChosen.clear();
    watchCompleterList();
    QFileDialog::showEvent(event);
    // After the dialog has filled the field for this showing, and has put the
    // focus where it wants it.
    QTimer::singleShot(0, this, [this] {
        if (QLineEdit* field = nameField(); field != nullptr && isVisible()) {
            field->setFocus(Qt::OtherFocusReason);
            field->selectAll();
        }
    });
}
