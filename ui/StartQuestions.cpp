/*
 * Decides from path text, directory contents and the user's answers what a join may write and
 * which ddrescue mapfiles it uses. The output question asks nothing when the path test already
 * places the file in the chosen folder. The mapfile offer probes each member except the lost one,
 * collects the hits with their positions, and then asks once for all of them. Nothing is kept
 * between calls, and in both dialogs closing the window counts as refusal.
 */
#include "ui/StartQuestions.h"

#include "join/DdrescueMapfile.h"
#include "join/NbdMember.h"
#include "ui/ReportDialog.h"
#include "ui/Wording.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include <filesystem>
#include <system_error>

namespace quill::ui {

// Compares path texts only, so neither folder nor output has to exist yet. With folder "/a/b",
// output "/a/b/c/x.img" gives the relative path "c" and is inside, while "/a/x.img" gives ".." and
// is outside.
bool insideFolder(const std::string& folder, const std::string& output)
{
    if (folder.empty())
        return false;
    namespace fs = std::filesystem;
    // "/a/b/" and "/a/b" are one folder.
    const fs::path base = fs::path(folder + "/").lexically_normal().parent_path();
    // Normalizing first resolves ".." in the text: "/a/b/../x.img" becomes "/a/x.img" and no
    // longer passes as inside "/a/b".
    const fs::path parent = fs::path(output).lexically_normal().parent_path();
    const fs::path relative = parent.lexically_relative(base);
    // An output directly in the folder gives ".", which counts as inside. The relative path is
    // empty when one path is absolute and the other is not, and that counts as outside.
    return !relative.empty() && *relative.begin() != "..";
}

bool mayWriteOutput(QWidget* parent, const std::string& folder, const std::string& output)
{
    if (insideFolder(folder, output))
        return true;
    const QString path = shownName(QString::fromStdString(output));
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("Quillomere"));
    box.setIcon(QMessageBox::Warning);
    // Names may hold "<" or "&"; plain text shows them as they are instead of reading them as
    // markup.
    box.setTextFormat(Qt::PlainText);
    // The two-argument arg() fills both places in one pass, so a "%2" within the folder's name is
    // not replaced by the output path.
    box.setText(folder.empty()
                    ? QStringLiteral("Каталог сохранения не выбран: выходной файл будет записан "
                                     "вне какого-либо выбранного каталога:\n%1\n\nЗаписать его "
                                     "туда?")
                          .arg(path)
                    : QStringLiteral("Выходной файл будет записан вне каталога сохранения "
                                     "%1:\n%2\n\nЗаписать его туда?")
                          .arg(shownName(QString::fromStdString(folder)), path));
    QPushButton* yes = box.addButton(QStringLiteral("Да"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
    // Enter and Escape both lead to "no", so writing outside the folder takes a deliberate choice.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

std::optional<std::string> mapfileBesideMember(const std::string& image)
{
    if (join::isNbdAddress(image))
        return std::nullopt;
    std::error_code error;
    // This overload reports failure through `error` instead of throwing; an image whose size
    // cannot be read has no size to check a mapfile against.
    const auto size = std::filesystem::file_size(image, error);
    if (error)
        return std::nullopt;
    // The suffix is added to the whole name: "disk1.img" is tried as "disk1.img.map", not
    // "disk1.map". A candidate that fails to read or holds no block does not end the search; the
    // next suffix is tried.
    for (const char* suffix : {".map", ".mapfile", ".log"}) {
        const std::string mapfile = image + suffix;
        if (!std::filesystem::is_regular_file(mapfile, error))
            continue;
        try {
            // A log of another kind is no mapfile; one is not offered.
            if (join::readMapfile(mapfile, static_cast<std::int64_t>(size)).anyBlock)
                return mapfile;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

std::vector<join::MemberMapfile> offerMemberMapfiles(QWidget* parent,
                                                     const std::vector<std::string>& images,
                                                     std::optional<std::size_t> lost)
{
    std::vector<join::MemberMapfile> found;
    QString listed;
    for (std::size_t i = 0; i < images.size(); ++i) {
        // An empty `lost` equals no index, so without a lost member every image is probed.
        if (lost == i)
            continue;
        if (const std::optional<std::string> mapfile = mapfileBesideMember(images[i])) {
            // The index is the position in `images`, with the lost member counted: if member 0 is
            // lost, a mapfile of the next image is stored under 1.
            found.push_back({i, *mapfile});
            listed += QStringLiteral("  %1: %2\n").arg(shortName(images[i]), shortName(*mapfile));
        }
    }
    if (found.empty())
        return {};
    // One line a member that has one: with many members it scrolls.
    ReportDialog box(parent, QMessageBox::Question,
                     QStringLiteral("Рядом с образами лежат файлы разметки ddrescue:\n%1\n"
                                    "Использовать их? То, что в них не отмечено прочитанным, "
                                    "считается нечитаемым: оно восстанавливается из чётности, "
                                    "где она есть, иначе в выходной файл пишутся нули.")
                         .arg(listed));
    QPushButton* use = box.addButton(QStringLiteral("Использовать"), QDialogButtonBox::YesRole);
    QPushButton* skip = box.addButton(QStringLiteral("Не использовать"), QDialogButtonBox::NoRole);
    box.setDefaultButton(use);
    box.setEscapeButton(skip);
    box.exec();
    // All or nothing: the answer applies to every mapfile listed, and an empty result means the
    // join gets none.
    if (box.clickedButton() != use)
        return {};
    return found;
}

} // namespace quill::ui
