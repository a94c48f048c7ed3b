#include "ui/Unit1.h"

#include "app/Application.h"
#include "frontend/LayoutCheck.h"
#include "join/Join.h"
#include "ui/JoinPanel.h"
#include "ui/JoinReport.h"
#include "ui/LayoutDetection.h"
#include "ui/ReportDialog.h"
#include "ui/StartCheck.h"
#include "ui/StartQuestions.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <string>
#include <vector>

namespace {

void joinLayout(quill::join::JoinRequest& request, const quill::join::Layout& layout)
{
    request.images = layout.images;
    request.blockSize = layout.blockSize;
    request.offset = layout.offset;
    request.level = layout.level;
    request.missing = layout.missing;
    request.memberSize = layout.memberSize;
}

} // namespace

void TForm1::Button4Click()
{
    // The panel is shown for exactly as long as a join runs. A key press that
    // reaches Start at a checkpoint must not begin a second join inside the
    // first: it would truncate the output the first one is writing.
    if (!PPB->isHidden())
        return;

    std::optional<std::size_t> lost;
    std::vector<std::string> images = listedImages(&lost);
    if (!quill::join::mayStart(images.size()))
        return;

    quill::join::JoinRequest request;
    if (m_found) {
        joinLayout(request, *m_found);
    } else {
        request.blockSize = quill::join::blockSizeAt(block->currentIndex());
        request.images = std::move(images);
        request.missing = lost;
    }
    const std::string folder = PathE->text().toStdString();
    request.output = quill::join::outputPath(folder, FileName->text().toStdString());
    if (!quill::ui::mayWriteOutput(this, folder, request.output))
        return;
    request.memberMapfiles = quill::ui::offerMemberMapfiles(this, request.images, request.missing);
    // Failing disks are the common case: what no read can give is asked
    // about at the first such area, and recorded beside the output.
    request.fillUnreadable = true;
    const std::string mapfile = quill::ui::mapfileBeside(request.output);
    request.otherOutputs.push_back({mapfile, "mapfile"});

    // Declared first, so that it outlives the join: a Cancel in an error
    // report at a checkpoint then ends the program only once the join has
    // stopped its reading thread and closed its files.
    const quill::app::ExitDeferral deferral;
    // A word before the join when the images' data contradict the order or
    // the block size listed, or members of different lengths leave ranges of
    // the output to zeros; it costs Start a second at most. A layout taken
    // from the data is that layout already.
    bool check = !m_found;
    for (;;) {
        quill::ui::JoinPanel panel({PPB, SizeOne, SizeMax, SizeCurrent, Prc, PB, Button7},
                                   &quill::app::processPendingEvents,
                                   quill::ui::decimalSeparator());
        std::vector<std::string> names = request.images;
        if (request.missing)
            names[*request.missing] =
                QStringLiteral("(отсутствующий образ %1)").arg(*request.missing + 1).toStdString();
        // With parity a lost member's bytes are lost only with another's,
        // which is asked about like any.
        const std::optional<std::size_t> zerosChosen =
            request.level->hasRedundancy() ? std::nullopt : request.missing;
        quill::ui::JoinRecord record(
            panel, StripesLeft, names, zerosChosen,
            [this, &names, &mapfile](const quill::join::UnreadableArea& area) {
                return quill::ui::askFillUnreadable(this, area, names.at(area.member), mapfile);
            },
            mapfile);
        if (check) {
            panel.checkPlan([this](const quill::join::JoinPlan& plan) {
                quill::ui::askBeforeJoin(this, plan, [](const std::vector<std::string>& paths) {
                    return quill::frontend::detectWithin(paths, quill::ui::StartCheckTime)
                        .detection;
                });
            });
        }
        try {
            quill::join::runJoin(request, StripesLeft, record);
        } catch (const quill::ui::StartDeclined&) {
            return; // nothing was written
        } catch (const quill::ui::StartWithLayout& chosen) {
            // The window shows what is joined.
            takeLayout(chosen.layout);
            joinLayout(request, chosen.layout);
            check = false;
            continue;
        } catch (...) {
            // The record of which zeros are not the disk's outlives a failed
            // run; the failure is what the report says.
            try {
                record.writeMapfile();
            } catch (...) {
            }
            throw;
        }
        record.writeMapfile();
        const QString text = record.endText(request, m_found ? m_staleImage : std::string());
        if (!text.isEmpty()) {
            // Its lists grow with the members and the areas: it scrolls.
            quill::ui::ReportDialog box(
                this, record.anyLost() ? QMessageBox::Warning : QMessageBox::Information, text);
            box.setWindowTitle(QStringLiteral("Quillomere — итог объединения"));
            QPushButton* close =
                box.addButton(QStringLiteral("Закрыть"), QDialogButtonBox::AcceptRole);
            box.setDefaultButton(close);
            box.setEscapeButton(close);
            box.exec();
        }
        return;
    }
}

void TForm1::Button7Click()
{
    StripesLeft = 0;
}
