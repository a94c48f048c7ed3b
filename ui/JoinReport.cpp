/*
 * Stands between the join and its progress panel, passing events on while recording what the run
 * could not read, what it rebuilt and which rows failed the parity check. The first unreadable
 * area opens the mapfile and, unless it lies in the member already given as lost, asks the user
 * whether to go on; a refusal zeroes the stripe counter shared with the caller. Once the run is
 * over, writeMapfile() stores the final state and endText() turns the same records into the
 * closing message.
 */
#include "ui/JoinReport.h"

#include "frontend/PlanReport.h"
#include "ui/Wording.h"

#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <filesystem>
#include <system_error>
#include <utility>

namespace quill::ui {

namespace {

QString bytesText(std::int64_t bytes)
{
    return QStringLiteral("%1 байт").arg(QString::number(bytes));
}

// "байты с 512 по 1023, с 4096 по 4607 и ещё 12 участков": the first few.
QString rangesText(const std::vector<join::ByteRange>& ranges)
{
    // The sum takes in every range, also those beyond the few listed. Ends are exclusive: a range
    // from 512 to 1024 adds 512 bytes and is shown as "с 512 по 1023".
    std::int64_t bytes = 0;
    for (const join::ByteRange& range : ranges)
        bytes += range.end - range.begin;
    QStringList shown;
    for (std::size_t i = 0; i < ranges.size() && i < cli::RangesShown; ++i)
        shown << QStringLiteral("с %1 по %2")
                     .arg(QString::number(ranges[i].begin), QString::number(ranges[i].end - 1));
    QString text = bytesText(bytes) + QStringLiteral(": байты ") + shown.join(QStringLiteral(", "));
    // The test also guards the unsigned subtraction below, which would wrap with fewer ranges than
    // RangesShown.
    if (ranges.size() > cli::RangesShown)
        text += QStringLiteral(" и ещё ") +
                counted(static_cast<std::int64_t>(ranges.size() - cli::RangesShown),
                        QStringLiteral("участок"), QStringLiteral("участка"),
                        QStringLiteral("участков"));
    return text;
}

QString logText(const cli::UnreadableLog& log, const std::vector<std::string>& names,
                const QString& outputLabel)
{
    QString text;
    // Names and the log's members share their indexes, so the order of names must be that of the
    // join. Members without an area get no line.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!log.member(i).empty())
            text +=
                QStringLiteral("  %1: %2\n").arg(shortName(names[i]), rangesText(log.member(i)));
    text += QStringLiteral("  %1: %2\n").arg(outputLabel, rangesText(log.output()));
    return text;
}

} // namespace

std::string mapfileBeside(const std::string& output)
{
    // Appended, not put in place of the extension: "disk.img" gives "disk.img.map".
    return output + ".map";
}

// The two logs are sized from m_names, since names has been moved from by then. This relies on
// m_names being declared before them in the class.
JoinRecord::JoinRecord(join::JoinObserver& panel, std::int64_t& stripesLeft,
                       std::vector<std::string> names, std::optional<std::size_t> lost,
                       Question fillAndGoOn, std::string mapfile)
    : m_panel(panel), m_stripesLeft(stripesLeft), m_names(std::move(names)), m_lost(lost),
      m_fillAndGoOn(std::move(fillAndGoOn)), m_mapfilePath(std::move(mapfile)),
      m_unreadable(m_names.size()), m_rebuilt(m_names.size())
{
}

void JoinRecord::sizesAnnounced(const join::JoinPlan& plan)
{
    // Kept because the progress reports used later to write the mapfile are not asked for the
    // output's size.
    m_outputSize = plan.outputSize();
    m_progress.stripeCount = plan.stripeCount();
    m_panel.sizesAnnounced(plan);
}

void JoinRecord::runStarted(const join::JoinPlan& plan)
{
    // The engine has refused by now every output that would reach a member.
    m_started = true;
    m_panel.runStarted(plan);
}

void JoinRecord::unreadable(const join::UnreadableArea& area)
{
    // Logged before the question, so that the area is in the mapfile and in the end text also when
    // the user stops there.
    m_unreadable.add(area);
    if (!m_mapfile && !m_mapfilePath.empty()) {
        m_mapfile.emplace(m_mapfilePath, std::string("quillomere ") + QUILL_VERSION);
        // At once: a run killed before its next checkpoint leaves the record.
        m_mapfile->writeMeanwhile(m_unreadable, m_progress.bytesWritten, m_outputSize);
    }
    // An area of the lost member leaves m_asked unset, so a later area in another member still
    // brings up the question. After one answer, further areas are filled without asking.
    if (!m_asked && area.member != m_lost) {
        m_asked = true;
        m_stopped = !m_fillAndGoOn(area);
    }
    // The stripe that holds the area is written all the same; none after it.
    if (m_stopped)
        m_stripesLeft = 0;
}

void JoinRecord::stripeDone(const join::JoinProgress& progress)
{
    m_progress = progress;
    m_panel.stripeDone(progress);
    if (m_stopped)
        m_stripesLeft = 0;
}

void JoinRecord::checkpoint(const join::JoinProgress& progress)
{
    // Stored, and the mapfile written, before the panel is called: JoinPanel processes events in
    // its checkpoint, and an exception from there would skip whatever came after it.
    m_progress = progress;
    // Kept current, so that a join that is killed still leaves a record of
    // which zeros are not the disk's.
    if (m_mapfile && m_mapfile->due())
        m_mapfile->writeMeanwhile(m_unreadable, progress.bytesWritten, m_outputSize);
    m_panel.checkpoint(progress);
}

void JoinRecord::runEnded(const join::JoinProgress& progress)
{
    // Taken before the panel drains its queued input, which may throw; writeMapfile() and
    // endText() read these final counts.
    m_progress = progress;
    m_panel.runEnded(progress);
}

void JoinRecord::parityMismatch(const join::ParityMismatch& row)
{
    // Each row is counted but only the first MismatchesShown are stored, so memory stays bounded:
    // 1000 bad rows give a count of 1000 and five entries.
    ++m_mismatchRows;
    if (m_mismatches.size() < MismatchesShown)
        m_mismatches.push_back(row);
}

void JoinRecord::writeMapfile()
{
    if (!m_started)
        return;
    std::error_code error;
    // m_mapfile is still empty here when no area was lost. A file left under that name is then
    // replaced by a record of this run with an empty log. The error_code overload returns false on
    // failure instead of throwing.
    if (!m_mapfile && !m_mapfilePath.empty() && std::filesystem::exists(m_mapfilePath, error))
        m_mapfile.emplace(m_mapfilePath, std::string("quillomere ") + QUILL_VERSION);
    if (m_mapfile)
        m_mapfile->write(m_unreadable, m_progress.bytesWritten, m_outputSize);
}

QString JoinRecord::endText(const join::JoinRequest& request, const std::string& staleImage) const
{
    const bool parity = request.level->hasRedundancy();
    // With a member missing, parity is used up in rebuilding it and leaves nothing to compare, so
    // no result of a check is reported.
    const bool parityChecked = parity && !request.missing && request.checkParity;
    QString text;
    if (m_stopped)
        text += QStringLiteral("Объединение остановлено на первом нечитаемом участке; в "
                               "выходном файле %1.\n\n")
                    .arg(bytesText(m_progress.bytesWritten));
    if (!m_unreadable.empty()) {
        text += QStringLiteral("Не прочитано даже по секторам, в выходном файле нули (%1):\n")
                    .arg(bytesText(m_unreadable.bytes()));
        text += logText(m_unreadable, m_names, QStringLiteral("в выходном файле"));
        if (m_mapfile)
            text += QStringLiteral("Файл разметки ddrescue выходного файла: %1\n")
                        .arg(shownName(QString::fromStdString(m_mapfile->path())));
        text += QLatin1Char('\n');
    }
    if (!m_rebuilt.empty()) {
        text += QStringLiteral("Не прочитано, но точно восстановлено из чётности (%1):\n")
                    .arg(bytesText(m_rebuilt.bytes()));
        text += logText(m_rebuilt, m_names, QStringLiteral("в выходном файле"));
        text += QLatin1Char('\n');
    }
    // The missing index counts from zero and the text from one: index 2 is shown as image 3.
    if (parity && request.missing) {
        if (!staleImage.empty())
            text += QStringLiteral("Образ %1 устарел (его данные расходились с чётностью "
                                   "остальных): он не читался, его блоки восстановлены из "
                                   "остальных.\n\n")
                        .arg(shortName(staleImage));
        else
            text += QStringLiteral("Блоки отсутствующего образа %1 восстановлены из чётности "
                                   "остальных.\n\n")
                        .arg(*request.missing + 1);
    }
    if (parityChecked) {
        if (m_mismatchRows == 0) {
            // The count is of stripes done, so a run stopped early claims only the rows it
            // reached.
            text += QStringLiteral("Чётность проверена: совпадает во всех строках (%1).\n")
                        .arg(QString::number(m_progress.stripesDone));
        } else {
            // The number follows "в", so the noun takes the prepositional case: "1 строке", but "2
            // строках" and "5 строках", hence the same form given twice.
            text += QStringLiteral("Чётность не совпадает в %1 из %2: один из образов "
                                   "содержит другие данные, чем при записи чётности (чаще "
                                   "всего устаревший). Выходной файл записан как прочитано. "
                                   "Первые строки:\n")
                        .arg(counted(m_mismatchRows, QStringLiteral("строке"),
                                     QStringLiteral("строках"), QStringLiteral("строках")),
                             QString::number(m_progress.stripesDone));
            // The last byte is inclusive: position 4096 with length 512 reads "с 4096 по 4607".
            for (const join::ParityMismatch& row : m_mismatches)
                text += QStringLiteral("  строка %1: байты выходного файла с %2 по %3\n")
                            .arg(QString::number(row.stripe), QString::number(row.outputPosition),
                                 QString::number(row.outputPosition + row.length - 1));
            text += QStringLiteral("Чтобы найти устаревший образ, определите раскладку "
                                   "(Ctrl+D): она называет его, когда может.\n");
        }
    }
    // Drops the blank lines that end a section. With no section added the result is empty, which
    // tells the caller there is nothing to show.
    return text.trimmed();
}

bool askFillUnreadable(QWidget* parent, const join::UnreadableArea& area, const std::string& image,
                       const std::string& mapfile)
{
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("Quillomere"));
    box.setIcon(QMessageBox::Warning);
    // Plain text, so that a file name containing something like a tag is shown literally and not
    // rendered as rich text.
    box.setTextFormat(Qt::PlainText);
    QString text = QStringLiteral("Образ %1: байты с %2 по %3 не читаются даже по секторам")
                       .arg(shortName(image), QString::number(area.memberPosition),
                            QString::number(area.memberPosition + area.length - 1));
    text += QStringLiteral(" (в выходном файле с %1 по %2).\n\n")
                .arg(QString::number(area.outputPosition),
                     QString::number(area.outputPosition + area.length - 1));
    text += QStringLiteral("Записать на их место нули и продолжить? Так же будут записаны и "
                           "следующие нечитаемые участки; все они будут отмечены в файле "
                           "разметки ddrescue %1.\nИли остановить объединение здесь.")
                .arg(shownName(QString::fromStdString(mapfile)));
    box.setText(text);
    QPushButton* fill =
        box.addButton(QStringLiteral("Записать нули и продолжить"), QMessageBox::AcceptRole);
    QPushButton* stop = box.addButton(QStringLiteral("Остановить"), QMessageBox::RejectRole);
    // Stopping is both the default and the escape button, so Enter pressed at once, Escape or
    // closing the box never leads to zeros being accepted.
    box.setDefaultButton(stop);
    box.setEscapeButton(stop);
    box.exec();
    // True only for the fill button itself; every other way out of the box counts as a stop.
    return box.clickedButton() == fill;
}

} // namespace quill::ui
