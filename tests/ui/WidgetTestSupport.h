#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace quill::testing {

// The process works in a fresh folder for the life of the object, so that the
// window's settings file (always in the current directory) lands there and
// tests running side by side never share one.
class TempWorkingFolder {
public:
    TempWorkingFolder() : m_previous(QDir::currentPath()) { QDir::setCurrent(m_folder.path()); }
    ~TempWorkingFolder() { QDir::setCurrent(m_previous); }
    TempWorkingFolder(const TempWorkingFolder&) = delete;
    TempWorkingFolder& operator=(const TempWorkingFolder&) = delete;

    bool isValid() const { return m_folder.isValid(); }
    QString path() const { return m_folder.path(); }
    QString filePath(const QString& name) const { return m_folder.filePath(name); }

    // The file's bytes; a null array when it does not exist.
    QByteArray read(const QString& name) const
    {
        QFile file(filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    bool write(const QString& name, const QByteArray& bytes) const
    {
        QFile file(filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

private:
    QTemporaryDir m_folder;
    QString m_previous;
};

inline const QString SettingsFile = QStringLiteral("QuillomereSetting.ini");

} // namespace quill::testing
