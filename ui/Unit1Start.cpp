#include "ui/Unit1.h"

#include "app/Application.h"
#include "frontend/LayoutCheck.h"
#include "join/Join.h"
#include "ui/JoinPanel.h"
#include "ui/LayoutDetection.h"
#include "ui/StartCheck.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QListWidgetItem>
#include <QProgressBar>
#include <QPushButton>

#include <string>
#include <vector>

void TForm1::Button4Click()
{
    // The panel is shown for exactly as long as a join runs. A key press that
    // reaches Start at a checkpoint must not begin a second join inside the
    // first: it would truncate the output the first one is writing.
    if (!PPB->isHidden())
        return;

    std::vector<std::string> images;
    images.reserve(static_cast<std::size_t>(FileList->count()));
    for (int row = 0; row < FileList->count(); ++row)
        images.push_back(FileList->item(row)->text().toStdString());
    if (!quill::join::mayStart(images.size()))
        return;

    quill::join::JoinRequest request;
    request.blockSize = quill::join::blockSizeAt(block->currentIndex());
    request.images = std::move(images);
    request.output =
        quill::join::outputPath(PathE->text().toStdString(), FileName->text().toStdString());

    // Declared first, so that it outlives the join: a Cancel in an error
    // report at a checkpoint then ends the program only once the join has
    // stopped its reading thread and closed its files.
    const quill::app::ExitDeferral deferral;
    // A word before the join when the images' data contradict the order or
    // the block size listed, or members of different lengths leave ranges of
    // the output to zeros; it costs Start a second at most.
    bool check = true;
    for (;;) {
        quill::ui::JoinPanel panel({PPB, SizeOne, SizeMax, SizeCurrent, Prc, PB, Button7},
                                   &quill::app::processPendingEvents,
                                   quill::ui::decimalSeparator());
        if (check) {
            panel.checkPlan([this](const quill::join::JoinPlan& plan) {
                quill::ui::askBeforeJoin(this, plan, [](const std::vector<std::string>& paths) {
                    return quill::frontend::detectWithin(paths, quill::ui::StartCheckTime)
                        .detection;
                });
            });
        }
        try {
            quill::join::runJoin(request, StripesLeft, panel);
            return;
        } catch (const quill::ui::StartDeclined&) {
            return; // nothing was written
        } catch (const quill::ui::StartWithLayout& chosen) {
            // The window shows what is joined.
            FileList->clear();
            for (const std::string& image : chosen.layout.images)
                FileList->addItem(QString::fromStdString(image));
            clearListSelection();
            block->setCurrentIndex(quill::ui::blockIndexOf(chosen.layout.blockSize));
            request.images = chosen.layout.images;
            request.blockSize = chosen.layout.blockSize;
            check = false;
        }
    }
}

void TForm1::Button7Click()
{
    StripesLeft = 0;
}
