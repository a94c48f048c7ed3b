// The layout found from the data: the images' order and block size that the
// detection reads from the images themselves, offered to the user.
#include "ui/Unit1.h"

#include "join/Join.h"
#include "ui/LayoutDetection.h"

#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include <string>
#include <vector>

// Copies the list's paths, runs the detection on them and shows the findings in a message box.
// FileList and block change only when the user confirms a Usable verdict; after a cancelled
// detection, another verdict or a dismissed box both stay as they were. No join starts here:
// Button4Click later reads the same controls.
void TForm1::DetectLayoutClick()
{
    // The shortcut stays live at a join's checkpoints, when the panel covers
    // the list.
    if (!PPB->isHidden())
        return;
    std::vector<std::string> images;
    for (int row = 0; row < FileList->count(); ++row)
        images.push_back(FileList->item(row)->text().toStdString());
    if (!quill::join::mayStart(images.size()))
        return;

    const auto detection = quill::ui::detectWithProgress(this, images);
    if (!detection)
        return; // cancelled
    const std::string output =
        quill::join::outputPath(PathE->text().toStdString(), FileName->text().toStdString());
    const quill::ui::DetectionVerdict verdict = quill::ui::verdictOf(*detection);

    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("Quillomere"));
    // Keeps Qt from guessing the format, so a < or & in the text is shown literally.
    box.setTextFormat(Qt::PlainText);
    box.setText(quill::ui::describeDetection(*detection, output));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* apply = nullptr;
    if (verdict == quill::ui::DetectionVerdict::Usable) {
        box.setIcon(QMessageBox::Question);
        apply = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
        box.setDefaultButton(apply);
    } else {
        box.setIcon(verdict == quill::ui::DetectionVerdict::NeedsCommand ? QMessageBox::Information
                                                                         : QMessageBox::Warning);
        box.addButton(QStringLiteral("Закрыть"), QMessageBox::RejectRole);
    }
    box.exec();
    // apply stays null unless the verdict is Usable, so a box with only the closing button ends
    // here.
    if (apply == nullptr || box.clickedButton() != apply)
        return;

    // Clearing deletes the old items; the new rows come from the paths held in detection.
    FileList->clear();
    for (const std::string& image : detection->layout.images)
        FileList->addItem(QString::fromStdString(image));
    clearListSelection();
    // Start turns this index back into a size through blockSizeAt.
    block->setCurrentIndex(quill::ui::blockIndexOf(detection->layout.blockSize));
}
