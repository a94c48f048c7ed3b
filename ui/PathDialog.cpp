#include "ui/PathDialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>

#include <algorithm>

namespace {

// The object names Qt gives the parts of its file dialog.
const QString NameFieldName = QStringLiteral("fileNameEdit");
const QString ButtonBoxName = QStringLiteral("buttonBox");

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

// The names typed in the field as Qt reads them: one name, or several each
// in double quotes; relative to the folder shown, "~/" for the home folder.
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
