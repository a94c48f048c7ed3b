// The layout found from the data: the images' order and block size that the
// detection reads from the images themselves (with one member lost when
// those listed make none), offered to the user.
#include "ui/Unit1.h"

#include "join/Join.h"
#include "ui/LayoutDetection.h"

#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include <string>
#include <vector>

void TForm1::DetectLayoutClick()
{
    // The shortcut stays live at a join's checkpoints, when the panel covers
    // the list.
    if (!PPB->isHidden())
        return;
    const std::vector<std::string> images = listedImages();
    if (!quill::join::mayStart(images.size()))
        return;

    const auto detection = quill::ui::detectWithProgress(this, images);
    if (!detection)
        return; // cancelled
    const quill::ui::DetectionVerdict verdict = quill::ui::verdictOf(*detection);

    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("Quillomere"));
    box.setTextFormat(Qt::PlainText);
    box.setText(quill::ui::describeDetection(*detection));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* apply = nullptr;
    if (verdict == quill::ui::DetectionVerdict::Usable) {
        box.setIcon(QMessageBox::Question);
        apply = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
        box.setDefaultButton(apply);
    } else {
        box.setIcon(QMessageBox::Warning);
        box.addButton(QStringLiteral("Закрыть"), QMessageBox::RejectRole);
    }
    box.exec();
    if (apply == nullptr || box.clickedButton() != apply)
        return;

    takeLayout(detection->layout, detection->staleImage);
}
