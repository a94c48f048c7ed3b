#include "join/RowCopy.h"

#include "join/BatchPlan.h"
#include "join/KernelMoves.h"
#include "join/Messages.h"
#include "join/SectorRetry.h"
#include "join/layout/RowRebuild.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <unistd.h>
#include <utility>

namespace quill::join {

namespace {

// Steps are what a window is counted in: a whole block of every member per
// row, or a slice of it where a block is larger than a member's share of a
// window. Step s is slice s % perRow of row s / perRow; a member's steps
// follow one another on it.
struct Steps {
    std::int64_t offset = 0;
    std::int64_t blockSize = 0;
    std::int64_t slice = 0;
    std::int64_t perRow = 1;

    std::int64_t row(std::int64_t step) const { return step / perRow; }
    // Where the step starts in its block, and its bytes there.
    std::int64_t start(std::int64_t step) const { return step % perRow * slice; }
    std::int64_t length(std::int64_t step) const
    {
        return std::min(slice, blockSize - start(step));
    }
    std::int64_t memberPosition(std::int64_t step) const
    {
        return offset + row(step) * blockSize + start(step);
    }
};

} // namespace

// One member's part of a window as its read left it.
struct RowPart {
    std::int64_t readTo = ReadInFull;
    ReadResult stop;
    std::vector<MemberRange> unreadable; // sectors left as zeros, in order
};

// One reader of a window: a member's part (of the level's parts of every
// member), read into its share of the buffer.
struct RowReader {
    std::size_t member = 0;
    std::size_t share = 0;      // the share of the window's buffer it reads into
    std::int64_t shift = 0;     // bytes from the first part's to its own
};

// Reads each member's part of a window into that member's share of the
// window's buffer, looking for unreadable sectors wherever a read fails.
// Shared with the reading threads, which may outlive the copy.
class RowFill final : public PartFill<RowPart> {
public:
    RowFill(Steps steps, std::vector<RowReader> readers, std::vector<std::int64_t> ends,
            std::int64_t memberWindowBytes, std::shared_ptr<FileLayer> files, int slots)
        : PartFill(readers.size(), slots), m_steps(steps), m_readers(std::move(readers)),
          m_ends(std::move(ends)), m_memberWindowBytes(memberWindowBytes),
          m_files(std::move(files))
    {
    }

    std::byte* share(std::byte* buffer, std::size_t share) const
    {
        return buffer + static_cast<std::int64_t>(share) * m_memberWindowBytes;
    }

private:
    void readPart(RowPart& part, std::size_t reader, int fd, std::byte* buffer, std::int64_t first,
                  std::int64_t count) override
    {
        const RowReader& of = m_readers[reader];
        part.readTo = ReadInFull;
        part.stop = ReadResult{};
        part.unreadable.clear();
        const std::int64_t start = m_steps.memberPosition(first) + of.shift;
        const std::int64_t last = first + count - 1;
        // A striped member shorter than the others has fewer bytes to give;
        // its place is zeros from there.
        const std::int64_t end =
            std::max(start, std::min(m_steps.memberPosition(last) + m_steps.length(last) + of.shift,
                                     m_ends[of.member]));
        const ReadResult read = readMember(*m_files, fd, share(buffer, of.share), end - start,
                                           start, true, part.unreadable);
        if (read.count < end - start) {
            part.readTo = start + read.count;
            part.stop = read;
        }
    }

    Cached readPartCached(RowPart&, std::size_t, int, std::byte*, std::int64_t,
                          std::int64_t) override
    {
        return Cached::Unsupported; // every member on its own thread
    }

    const Steps m_steps;
    const std::vector<RowReader> m_readers;
    const std::vector<std::int64_t> m_ends; // by member: where its bytes end
    const std::int64_t m_memberWindowBytes;
    const std::shared_ptr<FileLayer> m_files;
};

struct RowCopy::Window {
    const WindowReader::Window* read = nullptr;
    const std::vector<RowPart>* parts = nullptr;
};

namespace {

Steps stepsFor(const StripeMap& map, std::int64_t share)
{
    Steps steps;
    steps.offset = map.offset();
    // A step's bytes of each member: a row's blocks side by side, read
    // whole where it takes several (their copies are worked out together).
    steps.blockSize = map.blockSize() * map.arrangement().blocksPerRow();
    if (steps.blockSize <= share || map.arrangement().blocksPerRow() > 1) {
        steps.slice = steps.blockSize;
    } else {
        steps.slice = std::max(SectorSize, share / SectorSize * SectorSize);
        steps.perRow = (map.blockSize() + steps.slice - 1) / steps.slice;
    }
    return steps;
}

} // namespace

RowCopy::RowCopy(const CopyJob& job, const RowSources& sources, std::size_t windowBytes, int slots)
    : m_job(job), m_sources(sources), m_map(job.plan.stripes), m_memberCount(m_map.memberCount()),
      m_parts(m_map.arrangement().parts()), m_rewindable(outputRewindable(job.output))
{
    const auto share = static_cast<std::int64_t>(windowBytes / (m_memberCount * m_parts));
    const Steps steps = stepsFor(m_map, share);
    m_sliceBytes = steps.slice;
    m_slicesPerRow = steps.perRow;
    m_positional = steps.perRow > 1;
    m_stepCount = m_map.stripeCount() * steps.perRow;
    // A window of rows whatever the output: one that cannot take back rows
    // written past a cancel (a pipe) is written a row at a time instead
    // (copyWindow), as reading a row at a time cost a remote member a round
    // trip for every row.
    const std::int64_t windowSteps =
        m_positional
            ? 1
            : std::clamp<std::int64_t>(share / steps.slice, 1, std::max<std::int64_t>(m_stepCount, 1));
    m_memberWindowBytes = windowSteps * steps.slice;
    if (m_positional && !m_rewindable) {
        throw TransferError(TransferError::Direction::Write,
                            messages::cannotWrite(job.outputName).what(), job.outputName,
                            "a block this large is rebuilt a slice at a time and written at "
                            "positions, which this output cannot take: write to a file or a disk",
                            ESPIPE, 0);
    }

    // A reader for each part of each member there, in the order of the
    // images, the parts of one member after one another.
    std::vector<RowReader> readers;
    std::vector<int> descriptors;
    const std::vector<int> images = descriptorsOf(job.images);
    std::vector<std::int64_t> ends;
    for (std::size_t member = 0; member < m_memberCount; ++member) {
        for (std::size_t part = 0; sources.members.indexes[member] && part < m_parts; ++part) {
            // Where the member's data area starts after the offset of the
            // rest, and the part after that.
            readers.push_back(RowReader{member, member * m_parts + part,
                                        m_map.memberOffset(member) - m_map.offset() +
                                            m_map.arrangement().partStart(part) *
                                                m_map.blockSize()});
            descriptors.push_back(images[*sources.members.indexes[member]]);
        }
        ends.push_back(job.plan.memberSizes[member]);
    }
    m_fill = std::make_shared<RowFill>(steps, std::move(readers), std::move(ends),
                                       m_memberWindowBytes, job.files, slots);
    m_reader = std::make_unique<WindowReader>(
        m_fill, descriptors,
        static_cast<std::size_t>(m_memberWindowBytes) * m_memberCount * m_parts, windowSteps,
        slots);
}

RowCopy::~RowCopy() = default;

void RowCopy::run()
{
    const std::int64_t rows = m_map.stripeCount();
    while (m_job.stripesLeft > 0) {
        const std::int64_t row = m_job.progress.stripesDone;
        if (row >= rows) {
            // A front end ran the join on: such rows add nothing.
            finishStripe(m_job, m_map.outputSize());
            continue;
        }
        const std::int64_t left = m_job.stripesLeft;
        const std::int64_t endRow = left > rows - row ? rows : row + left;
        const WindowReader::Window* read =
            m_reader->next(endRow * m_slicesPerRow, [this, left] {
                m_job.observer.waiting(m_job.progress);
                return m_job.stripesLeft == left;
            });
        if (read == nullptr) {
            // The observer changed the count while a member was slow; a
            // row begun in slices is taken back.
            if (m_positional && m_rewindable) {
                rewindOutput(m_job, m_map.bytesAfter(m_job.progress.stripesDone));
            }
            continue;
        }
        copyWindow(Window{read, &m_fill->parts(read->slot)});
    }
}

void RowCopy::copyWindow(const Window& window)
{
    const WindowReader::Window& read = *window.read;
    const std::int64_t firstRow = m_job.progress.stripesDone;
    const std::int64_t left = m_job.stripesLeft;
    m_pieces.clear();
    std::size_t wholeRowPieces = 0; // the pieces of the rows worked out whole
    std::int64_t rowsDone = 0;
    std::exception_ptr failure;
    for (std::int64_t step = read.first; step < read.first + read.count; ++step) {
        // A row in slices gathers its news over several windows.
        if (!m_positional || m_news.empty()) {
            m_news.emplace_back();
        } else if (step % m_slicesPerRow == 0) {
            m_news.back() = RowNews{};
        }
        try {
            workOut(window, step, m_news.back());
            if (m_positional) {
                writePieces(m_pieces.size());
            }
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        if ((step + 1) % m_slicesPerRow != 0) {
            m_job.observer.copying(m_job.progress);
            continue;
        }
        ++rowsDone;
        wholeRowPieces = m_pieces.size();
        if (!m_rewindable) {
            // Written and told before the next row is, so that a change of
            // the count leaves nothing past its row.
            writePieces(wholeRowPieces);
            wholeRowPieces = 0;
            if (finishRow(firstRow + rowsDone - 1, m_news.back()) ||
                m_job.stripesLeft != left - rowsDone) {
                m_news.clear();
                return;
            }
        }
    }
    if (m_positional) {
        if (failure) {
            // The slices of the row at fault that were written are taken back.
            rewindOutput(m_job, m_map.bytesAfter(firstRow));
            std::rethrow_exception(failure);
        }
        if (rowsDone == 1) {
            const std::int64_t end = m_map.bytesAfter(firstRow + 1);
            if (::lseek(m_job.output, end, SEEK_SET) != end) {
                throw messages::cannotWrite(m_job.outputName, errno, end);
            }
            m_job.writeBack.wrote(m_map.stripeBytes());
            finishRow(firstRow, m_news.back());
        }
        return;
    }
    writePieces(wholeRowPieces);
    // Every whole row is in the output: now the observer hears of them, and
    // a change of the count takes back what follows its row.
    for (std::int64_t i = m_rewindable ? 0 : rowsDone; i < rowsDone; ++i) {
        if (finishRow(firstRow + i, m_news[static_cast<std::size_t>(i)]) ||
            m_job.stripesLeft != left - i - 1) {
            if (i + 1 < rowsDone) {
                rewindOutput(m_job, m_map.bytesAfter(firstRow + i + 1));
            }
            m_news.clear();
            return;
        }
    }
    m_news.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Pieces go out in output order; a data block the output can share with
// its member is shared instead of written, and its bytes read only for the
// parity check.
void RowCopy::writePieces(std::size_t count)
{
    std::size_t run = 0; // the first piece not yet written
    bool sharedLast = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Piece& piece = m_pieces[i];
        sharedLast = false;
        if (!piece.image || m_job.moves->path(*piece.image) != MovePath::Share) {
            continue;
        }
        writeRun(run, i);
        run = i + 1;
        const auto length = static_cast<std::int64_t>(piece.bytes.iov_len);
        if (m_job.moves->move(*piece.image, piece.memberPosition, piece.outputPosition, length,
                              true) == Moved::Shared) {
            // Nothing for write-back: a share leaves nothing to write.
            m_news[piece.news].shared += length;
            sharedLast = true;
        } else {
            writeRun(i, i + 1);
        }
    }
    writeRun(run, count);
    if (sharedLast) {
        // A share leaves the output's offset where it was: on past it.
        const Piece& last = m_pieces[count - 1];
        const std::int64_t end =
            last.outputPosition + static_cast<std::int64_t>(last.bytes.iov_len);
        if (::lseek(m_job.output, end, SEEK_SET) != end) {
            throw messages::cannotWrite(m_job.outputName, errno, end);
        }
    }
    m_pieces.clear();
}

// Writes pieces [from, to): each at its position where they land apart,
// else in one call from the first one's position on.
void RowCopy::writeRun(std::size_t from, std::size_t to)
{
    if (m_positional) {
        for (std::size_t i = from; i < to; ++i) {
            Piece& piece = m_pieces[i];
            if (::lseek(m_job.output, piece.outputPosition, SEEK_SET) != piece.outputPosition) {
                throw messages::cannotWrite(m_job.outputName, errno, piece.outputPosition);
            }
            const auto bytes = static_cast<std::int64_t>(piece.bytes.iov_len);
            const WriteResult written = writeFully(*m_job.files, m_job.output, &piece.bytes, 1);
            if (written.count < bytes) {
                throw messages::cannotWrite(m_job.outputName, written.errorNumber,
                                            piece.outputPosition + written.count);
            }
        }
        return;
    }
    if (from >= to) {
        return;
    }
    m_gather.clear();
    std::int64_t bytes = 0;
    for (std::size_t i = from; i < to; ++i) {
        m_gather.push_back(m_pieces[i].bytes);
        bytes += static_cast<std::int64_t>(m_pieces[i].bytes.iov_len);
    }
    const std::int64_t start = m_pieces[from].outputPosition;
    // After a share the offset is behind; else this seek moves nothing.
    if (m_job.moves != nullptr && ::lseek(m_job.output, start, SEEK_SET) != start) {
        throw messages::cannotWrite(m_job.outputName, errno, start);
    }
    const WriteResult written = writeFully(*m_job.files, m_job.output, m_gather.data(), to - from);
    m_job.writeBack.wrote(written.count);
    if (written.count < bytes) {
        throw messages::cannotWrite(m_job.outputName, written.errorNumber, start + written.count);
    }
}

void RowCopy::workOut(const Window& window, std::int64_t step, RowNews& news)
{
    const Steps steps{m_map.offset(), m_map.blockSize() * m_map.arrangement().blocksPerRow(),
                      m_sliceBytes, m_slicesPerRow};
    const std::int64_t row = steps.row(step);
    const std::int64_t start = steps.start(step);
    const bool redundancy = m_map.level().hasRedundancy();
    // A level with redundancy gives the same bytes on every member of a
    // row; a mirror's last row may be a part of a block.
    const std::int64_t length =
        redundancy ? std::clamp<std::int64_t>(
                         m_map.dataLength(m_map.dataMember(row, 0), row) - start, 0,
                         steps.length(step))
                   : steps.length(step);
    const std::int64_t stepPosition = steps.memberPosition(step);
    const std::int64_t inWindow = stepPosition - steps.memberPosition(window.read->first);
    // Where the step lies on a member, whose data area may start elsewhere.
    const auto positionOn = [&](std::size_t member) {
        return stepPosition + m_map.memberOffset(member) - m_map.offset();
    };
    const std::optional<std::size_t> missing = m_map.missing();

    // By block of the row: each block of each part of each member (the
    // member alone where the level reads one part and a row takes one
    // block of it).
    const Arrangement& arrangement = m_map.arrangement();
    const auto perRow = static_cast<std::size_t>(arrangement.blocksPerRow());
    const std::size_t shares = m_memberCount * m_parts * perRow;
    const auto memberOf = [&](std::size_t share) { return share / perRow / m_parts; };
    const auto partOf = [&](std::size_t share) { return share / perRow % m_parts; };
    const auto blockOf = [&](std::size_t share) {
        return arrangement.partStart(partOf(share)) + static_cast<std::int64_t>(share % perRow);
    };
    const auto positionOf = [&](std::size_t share) {
        return positionOn(memberOf(share)) + blockOf(share) * m_map.blockSize();
    };
    std::vector<std::byte*> blocks(shares);
    std::vector<std::vector<LackingArea>> bad(shares);
    for (std::size_t share = 0; share < shares; ++share) {
        const std::size_t member = memberOf(share);
        const std::int64_t position = positionOf(share);
        const std::int64_t memberPosition = positionOn(member);
        blocks[share] = m_fill->share(window.read->buffer, share / perRow) + inWindow +
                        static_cast<std::int64_t>(share % perRow) * m_map.blockSize();
        std::vector<LackingArea>& areas = bad[share];
        if (m_map.isMissing(member)) {
            areas.push_back(LackingArea{0, length, Lack::Missing});
            continue;
        }
        const RowPart& part =
            (*window.parts)[*m_sources.members.indexes[member] * m_parts + partOf(share)];
        if (member != m_lost && part.readTo < position + length && part.stop.failed) {
            // Lost for good: with parts, from this row on in every part.
            loseIfOutOfReach(member, m_parts * perRow > 1 ? memberPosition : part.readTo, part.stop,
                             row, news);
        }
        // The bytes it gave before are good; from there on it is missing.
        if (member == m_lost && m_lostFrom < memberPosition + length) {
            areas.push_back(
                LackingArea{std::max<std::int64_t>(m_lostFrom - memberPosition, 0), length,
                        Lack::Missing});
        } else if (part.readTo < position + length) {
            const std::string& name = *m_sources.members.of(member)->name;
            if (part.stop.failed) {
                throw messages::cannotRead(name, part.stop.errorNumber, part.readTo);
            }
            // Ended before the bytes it had at the start; a striped
            // member's own end is where its read was meant to stop.
            if (part.readTo < m_job.plan.memberSizes[member]) {
                throw messages::endedEarly(name, part.readTo, m_job.plan.memberSizes[member]);
            }
        }
        const auto addFrom = [&](const std::vector<MemberRange>& ranges, Lack why) {
            auto range = std::upper_bound(
                ranges.begin(), ranges.end(), position,
                [](std::int64_t at, const MemberRange& r) { return at < r.end; });
            for (; range != ranges.end() && range->begin < position + length; ++range) {
                areas.push_back(LackingArea{std::max(range->begin, position) - position,
                                            std::min(range->end, position + length) - position,
                                            why});
            }
        };
        addFrom(part.unreadable, Lack::Read);
        addFrom(m_sources.marked[member], Lack::Marked);
    }

    const auto outputOf = [&](std::size_t share, std::int64_t at) {
        return m_map.place(memberOf(share), row).outputPosition + start + at;
    };
    const auto lose = [&](std::size_t share, std::int64_t from, std::int64_t to, Lack why) {
        const std::size_t member = memberOf(share);
        if (!m_job.fillUnreadable) {
            const std::string& name = *m_sources.members.of(member)->name;
            if (why == Lack::Marked) {
                throw TransferError(TransferError::Direction::Read,
                                    messages::cannotRead(name).what(), name,
                                    "its mapfile does not mark the bytes there as read", EIO,
                                    positionOf(share) + from);
            }
            throw messages::cannotRead(name, EIO, positionOf(share) + from);
        }
        std::memset(blocks[share] + from, 0, static_cast<std::size_t>(to - from));
        news.lost.push_back(
            UnreadableArea{member, positionOf(share) + from, outputOf(share, from), to - from});
    };
    const auto areaOf = [&](const RowArea& area) {
        return UnreadableArea{memberOf(area.member), positionOf(area.member) + area.begin,
                              outputOf(area.member, area.begin), area.end - area.begin};
    };
    // The share that holds a block of the row.
    const auto shareOf = [&](const Spot& spot) {
        const std::size_t part = arrangement.partOf(spot, row);
        return (spot.member * m_parts + part) * perRow +
               static_cast<std::size_t>(spot.block - arrangement.partStart(part) -
                                        row * arrangement.blocksPerRow());
    };

    if (redundancy) {
        // Which blocks were read whole, before their areas go to the row
        // code: only those may be shared with the output.
        std::vector<bool> readWhole(shares);
        for (std::size_t share = 0; share < shares; ++share) {
            readWhole[share] = bad[share].empty();
        }
        std::vector<bool> data(shares, false);
        for (std::size_t index = 0; index < arrangement.dataBlocksIn(row); ++index) {
            data[shareOf(arrangement.data(row, index, 0))] = true;
        }
        // The data blocks' weights in a code of two redundancy blocks (Q).
        std::vector<std::uint8_t> weights;
        if (arrangement.redundancyBlocks() > 1) {
            for (std::size_t index = 0; index < arrangement.dataBlocks(); ++index) {
                weights.push_back(arrangement.weight(row, index));
            }
        }
        // Each group of blocks the row code ties together (the whole row,
        // or a block and its copies) is worked out on its own.
        for (const std::vector<Spot>& group : arrangement.codeGroups(row)) {
            std::vector<std::size_t> order;
            std::vector<std::vector<LackingArea>> lacking(shares);
            bool groupMissing = false;
            for (const Spot& spot : group) {
                order.push_back(shareOf(spot));
                lacking[order.back()] = bad[order.back()];
                groupMissing = groupMissing || m_map.isMissing(spot.member);
            }
            const RowOutcome outcome =
                workOutRow(*m_map.level().code, blocks, order, data, weights, length,
                           std::move(lacking), m_sources.checkParity, groupMissing,
                           !m_job.fillUnreadable);
            if (outcome.firstLost && !m_job.fillUnreadable) {
                const RowArea& first = *outcome.firstLost;
                lose(first.member, first.begin, first.end, first.why);
            }
            if (outcome.mismatch) {
                // A row in slices blames a member only if every slice does.
                const std::optional<std::size_t> blamed =
                    outcome.blamed ? std::optional<std::size_t>(memberOf(*outcome.blamed))
                                   : std::nullopt;
                news.blamed = !news.mismatch || news.blamed == blamed ? blamed : std::nullopt;
                news.mismatch = true;
                // Copies that disagree are named; a parity row says only
                // that some block of it does not fit.
                for (const Spot& spot : group) {
                    if (arrangement.copies() > 1 && !m_map.isMissing(spot.member) &&
                        std::find(news.disagreeing.begin(), news.disagreeing.end(),
                                  spot.member) == news.disagreeing.end()) {
                        news.disagreeing.push_back(spot.member);
                    }
                }
            }
            for (const RowArea& area : outcome.rebuilt) {
                news.rebuilt.push_back(areaOf(area));
            }
            for (const RowArea& area : outcome.lost) {
                news.lost.push_back(areaOf(area));
            }
        }
        for (std::size_t index = 0; index < arrangement.dataBlocksIn(row) && length > 0; ++index) {
            const std::size_t share = shareOf(arrangement.data(row, index, 0));
            Piece piece{outputOf(share, 0), iovec{blocks[share], static_cast<std::size_t>(length)}};
            // Read whole, with every member there: the block is the
            // member's bytes as they lie, which the output may share.
            if (m_job.moves != nullptr && !missing && !m_lost && readWhole[share]) {
                piece.image = *m_sources.members.indexes[memberOf(share)];
                piece.memberPosition = positionOf(share);
                piece.news = m_news.size() - 1;
            }
            m_pieces.push_back(piece);
        }
    } else {
        for (std::size_t member = 0; member < m_memberCount; ++member) {
            const BlockPlace block = blockToCopy(m_map, member, row);
            const std::int64_t place = std::clamp<std::int64_t>(block.length - start, 0, length);
            const std::int64_t data = std::clamp<std::int64_t>(block.dataLength - start, 0, place);
            for (const LackingArea& area : bad[member]) {
                const std::int64_t to = std::min(area.end, data);
                if (area.begin < to) {
                    lose(member, area.begin, to, area.why);
                }
            }
            std::memset(blocks[member] + data, 0, static_cast<std::size_t>(place - data));
            if (place > 0) {
                m_pieces.push_back(Piece{block.outputPosition + start,
                                         iovec{blocks[member], static_cast<std::size_t>(place)}});
            }
        }
    }
}

void RowCopy::loseIfOutOfReach(std::size_t member, std::int64_t position, const ReadResult& stop,
                               std::int64_t row, RowNews& news)
{
    // A bad sector is rebuilt where it is; a member out of reach would fail
    // every read from here on, which parity can stand in for as for a
    // missing member, while no other is missing or lost.
    if (!m_map.level().hasRedundancy() || m_map.missing() || m_lost || !outOfReach(stop.errorNumber)) {
        return;
    }
    m_lost = member;
    m_lostFrom = position;
    news.memberLost =
        LostMember{member, position, row, stop.errorNumber, messages::systemReason(stop.errorNumber)};
}

// Tells the observer of the row; true when it changed stripesLeft.
bool RowCopy::finishRow(std::int64_t row, RowNews& news)
{
    if (news.memberLost) {
        m_job.observer.memberLost(*news.memberLost);
    }
    for (const UnreadableArea& area : news.rebuilt) {
        m_job.observer.rebuilt(area);
    }
    if (news.mismatch) {
        m_job.observer.parityMismatch(ParityMismatch{row, m_map.bytesAfter(row),
                                                     m_map.stripeBytes(),
                                                     m_map.offset() + row * m_map.blockSize(),
                                                     m_map.blockSize(), news.blamed,
                                                     news.disagreeing});
    }
    m_job.progress.bytesShared += news.shared;
    const bool changed = reportStripeDone(m_job, m_map.bytesAfter(row + 1), news.lost);
    countStripe(m_job);
    return changed;
}

} // namespace quill::join
