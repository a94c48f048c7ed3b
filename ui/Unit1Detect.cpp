// The layout found from the data: the images' order and block size that the
// detection reads from the images themselves (with one member lost when
// those listed make none), offered to the user.
#include "ui/Unit1.h"

#include "common/Error.h"
#include "join/Join.h"
#include "ui/LayoutDetection.h"
#include "ui/ReportDialog.h"

#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include <optional>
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

    std::optional<quill::detect::Detection> detection;
    try {
        detection = quill::ui::detectWithProgress(this, images);
    } catch (const quill::Error& error) {
        // Not the error report: its "risk data corruption" and "kill the
        // program" fit a join that stopped half-written, not a detection,
        // which writes nothing.
        quill::ui::ReportDialog box(this, QMessageBox::Warning,
                                    quill::ui::detectionErrorText(error));
        QPushButton* close = box.addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
        box.setDefaultButton(close);
        box.setEscapeButton(close);
        box.exec();
        return;
    }
    if (!detection)
        return; // cancelled
    const quill::ui::DetectionVerdict verdict = quill::ui::verdictOf(*detection);

    const QMessageBox::Icon icon = verdict == quill::ui::DetectionVerdict::Usable
                                       ? QMessageBox::Question
                                       : QMessageBox::Warning;
    quill::ui::ReportDialog box(this, icon, quill::ui::describeDetection(*detection));
    QPushButton* apply = nullptr;
    if (verdict == quill::ui::DetectionVerdict::Usable) {
        apply = box.addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
        box.setEscapeButton(box.addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole));
        box.setDefaultButton(apply);
    } else {
        QPushButton* close = box.addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
        box.setDefaultButton(close);
        box.setEscapeButton(close);
    }
    box.exec();
    if (apply == nullptr || box.clickedButton() != apply)
        return;

    takeLayout(detection->layout, detection->staleImage);
}
