#include "join/View.h"

#include "join/DdrescueMapfile.h"
#include "join/FileSize.h"
#include "join/Messages.h"
#include "join/SectorRetry.h"
#include "join/layout/RowCode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace quill::join {

namespace {

// The most bytes a rebuild holds of each member at once, so that a large
// read of a missing member's area takes a bounded amount of memory.
constexpr std::int64_t RebuildChunk = 1024 * 1024;

TransferError shrank(const std::string& name, std::int64_t position, std::int64_t size)
{
    return TransferError(TransferError::Direction::Read, messages::cannotRead(name).what(), name,
                         "it ended there, although it had " + std::to_string(size) +
                             " bytes when it was opened",
                         EIO, position);
}

// A member area that is not there to read: the reason says why; the disk's
// error, as the reader of an image expects it.
TransferError unavailable(const std::string& name, std::int64_t position, const std::string& why)
{
    return TransferError(TransferError::Direction::Read, messages::cannotRead(name).what(), name,
                         why, EIO, position);
}

std::string missingReason()
{
    return "the member is missing";
}

std::string unfinishedReason(const std::string& mapfile)
{
    return "its mapfile \"" + mapfile + "\" does not mark these bytes finished: the image holds " +
           "no data there";
}

// Adds [begin, end) to ranges kept in order and merged.
void addRange(std::vector<MemberRange>& ranges, MemberRange range)
{
    if (range.begin >= range.end) {
        return;
    }
    auto at = std::lower_bound(
        ranges.begin(), ranges.end(), range,
        [](const MemberRange& a, const MemberRange& b) { return a.begin < b.begin; });
    at = ranges.insert(at, range);
    // Merge with the one before, then swallow those after that it reaches.
    if (at != ranges.begin() && std::prev(at)->end >= at->begin) {
        std::prev(at)->end = std::max(std::prev(at)->end, at->end);
        at = std::prev(ranges.erase(at));
    }
    auto next = std::next(at);
    while (next != ranges.end() && next->begin <= at->end) {
        at->end = std::max(at->end, next->end);
        next = ranges.erase(next);
    }
}

} // namespace

View::View(Layout layout, FileLayer& files, std::vector<MemberMapfile> mapfiles)
    : m_layout(std::move(layout)), m_files(files),
      m_members(openMembers(m_layout.images, m_layout.missing, m_layout.alsoMissing)), m_sizes(measure(m_members, files)),
      m_map(m_layout, m_sizes), m_unfinished(m_sizes.size()), m_mapfiles(m_sizes.size())
{
    for (const MemberMapfile& mapfile : mapfiles) {
        if (mapfile.member >= m_sizes.size() || m_members.of(mapfile.member) == nullptr) {
            throw Error("The mapfile \"" + mapfile.path + "\" is given for no member present",
                        mapfile.path, "no present member to describe");
        }
        const MapfileAreas read = readMapfile(mapfile.path, m_sizes[mapfile.member]);
        for (const MemberRange& area : read.unfinished) {
            addRange(m_unfinished[mapfile.member], area);
        }
        for (std::string& warning : mapfileWarnings(read, mapfile.path,
                                                    m_layout.images[mapfile.member],
                                                    m_sizes[mapfile.member])) {
            m_warnings.push_back(std::move(warning));
        }
        std::string& names = m_mapfiles[mapfile.member];
        names += (names.empty() ? "" : "\" and \"") + mapfile.path;
    }
    m_holes = m_layout.missing.has_value() ||
              std::any_of(m_unfinished.begin(), m_unfinished.end(),
                          [](const std::vector<MemberRange>& areas) { return !areas.empty(); });
}

std::int64_t View::read(std::int64_t position, std::byte* buffer, std::int64_t length) const
{
    if (position < 0 || length < 0) {
        throw std::invalid_argument("View::read: negative position or length");
    }
    if (position >= size() || length == 0) {
        return 0;
    }
    const std::int64_t end = std::min(size(), position + std::min(length, size() - position));
    return m_map.level().hasRedundancy() ? readWithParity(position, buffer, end)
                             : readStriped(position, buffer, end);
}

std::vector<View::Piece> View::pieces(std::int64_t position, std::int64_t length) const
{
    if (position < 0 || length < 0) {
        throw std::invalid_argument("View::pieces: negative position or length");
    }
    std::vector<Piece> pieces;
    if (position >= size()) {
        return pieces;
    }
    const std::int64_t end = position + std::min(length, size() - position);
    auto add = [&pieces](Piece piece) {
        if (piece.length == 0) {
            return;
        }
        if (!pieces.empty()) {
            Piece& last = pieces.back();
            if (last.fd == piece.fd &&
                (piece.fd < 0 || last.memberPosition + last.length == piece.memberPosition)) {
                last.length += piece.length;
                return;
            }
        }
        pieces.push_back(piece);
    };
    for (std::int64_t at = position; at < end;) {
        const BlockPlace block = m_map.locate(at);
        const std::int64_t blockEnd = std::min(end, block.outputPosition + block.length);
        const std::int64_t dataEnd = std::min(blockEnd, block.outputPosition + block.dataLength);
        const OpenImage* member = m_members.of(block.member);
        // A remote member's descriptor is a pipe no one writes to.
        if (member == nullptr || member->remote != nullptr) {
            add(Piece{at, blockEnd - at, -1, 0});
            at = blockEnd;
            continue;
        }
        // The block's member bytes, but for the areas its mapfile leaves
        // unfinished.
        const std::int64_t toMember = block.memberPosition - block.outputPosition;
        for (std::int64_t from = at; from < dataEnd;) {
            const MemberRange* area = unfinishedIn(block.member, from + toMember, dataEnd + toMember);
            const std::int64_t areaBegin = area ? std::max(from, area->begin - toMember) : dataEnd;
            const std::int64_t areaEnd = area ? std::min(dataEnd, area->end - toMember) : dataEnd;
            add(Piece{from, areaBegin - from, member->file.get(), from + toMember});
            add(Piece{areaBegin, areaEnd - areaBegin, -1, 0});
            from = areaEnd;
        }
        add(Piece{std::max(at, dataEnd), blockEnd - std::max(at, dataEnd), -1, 0});
        at = blockEnd;
    }
    return pieces;
}

std::int64_t View::readStriped(std::int64_t position, std::byte* buffer, std::int64_t end) const
{
    // Walk the blocks in the order they stand in the output and collect, for
    // each member, the run of its bytes the range needs; a member's blocks
    // follow one another on it, so the whole run comes in one scattered read.
    std::vector<MemberRun> runs(m_map.memberCount());
    BlockPlace block = m_map.locate(position);
    std::int64_t at = position;
    while (true) {
        const std::int64_t blockEnd = std::min(end, block.outputPosition + block.length);
        const std::int64_t dataEnd = std::min(blockEnd, block.outputPosition + block.dataLength);
        if (at < dataEnd) {
            MemberRun& run = runs[block.member];
            const std::int64_t memberPosition = block.memberPosition + (at - block.outputPosition);
            if (run.bytes == 0) {
                run.start = memberPosition;
            } else if (run.start + run.bytes != memberPosition) {
                throw std::logic_error("View::read: a member's blocks do not follow one another");
            }
            run.parts.push_back(
                iovec{buffer + (at - position), static_cast<std::size_t>(dataEnd - at)});
            run.bytes += dataEnd - at;
        }
        // Where a member shorter than the first has no more bytes, the join
        // writes zeros.
        const std::int64_t zerosFrom = std::max(at, dataEnd);
        if (zerosFrom < blockEnd) {
            std::memset(buffer + (zerosFrom - position), 0,
                        static_cast<std::size_t>(blockEnd - zerosFrom));
        }
        at = blockEnd;
        if (at >= end) {
            break;
        }
        // The next block in the output's order: the level says which member
        // holds it (md's zones start a row at another member).
        block = m_map.locate(at);
    }

    // Without parity nothing can stand in for bytes a member cannot give:
    // the read fails before any is read.
    for (std::size_t member = 0; m_holes && member < runs.size(); ++member) {
        const MemberRun& run = runs[member];
        if (run.bytes == 0) {
            continue;
        }
        if (m_members.of(member) == nullptr) {
            throw unavailable(nameOf(member), run.start,
                              missingReason() + ", and without parity nothing stands in for it");
        }
        if (const MemberRange* area = unfinishedIn(member, run.start, run.start + run.bytes)) {
            throw unavailable(nameOf(member), std::max(area->begin, run.start),
                              unfinishedReason(m_mapfiles[member]));
        }
    }

    for (std::size_t member = 0; member < runs.size(); ++member) {
        MemberRun& run = runs[member];
        if (run.bytes == 0) {
            continue;
        }
        ReadResult got = readFully(m_files, m_members.of(member)->file.get(), run.parts.data(),
                                   run.parts.size(), run.start);
        const std::string& name = nameOf(member);
        if (got.failed) {
            got = readAgain(member, run, got.count);
        }
        if (got.failed) {
            throw messages::cannotRead(name, got.errorNumber, run.start + got.count);
        }
        // The size measured at the start says these bytes exist; a member
        // that ends before them has shrunk, and what is missing is unknown.
        if (got.count < run.bytes) {
            throw shrank(name, run.start + got.count, m_sizes[member]);
        }
    }
    return end - position;
}

std::int64_t View::readWithParity(std::int64_t position, std::byte* buffer, std::int64_t end) const
{
    // A member's data blocks follow one another on it but where the row's
    // parity falls on it, so it may take more than one run; every block is
    // whole and has a whole place.
    std::vector<MemberRun> runs;
    std::vector<std::size_t> lastRun(m_map.memberCount(), SIZE_MAX);
    for (std::int64_t at = position; at < end;) {
        const BlockPlace block = m_map.locate(at);
        const std::int64_t blockEnd = std::min(end, block.outputPosition + block.length);
        const std::int64_t memberPosition = block.memberPosition + (at - block.outputPosition);
        std::size_t& last = lastRun[block.member];
        if (last == SIZE_MAX || runs[last].start + runs[last].bytes != memberPosition) {
            last = runs.size();
            runs.push_back(MemberRun{block.member, memberPosition, 0, {}});
        }
        MemberRun& run = runs[last];
        run.parts.push_back(
            iovec{buffer + (at - position), static_cast<std::size_t>(blockEnd - at)});
        run.bytes += blockEnd - at;
        at = blockEnd;
    }

    for (const MemberRun& run : runs) {
        if (m_members.of(run.member) == nullptr) {
            rebuild(run, MemberRange{run.start, run.start + run.bytes});
            continue;
        }
        for (const MemberRange& hole : readOrFindHoles(run)) {
            rebuild(run, hole);
        }
    }
    return end - position;
}

namespace {

// Copies `count` bytes that belong at member position `from` on to their
// places in the run's parts, which cover the member from `start` on.
void scatter(const std::vector<iovec>& parts, std::int64_t start, std::int64_t from,
             const std::byte* bytes, std::int64_t count)
{
    std::int64_t partStart = start;
    for (const iovec& part : parts) {
        const std::int64_t partEnd = partStart + static_cast<std::int64_t>(part.iov_len);
        const std::int64_t begin = std::max(partStart, from);
        const std::int64_t stop = std::min(partEnd, from + count);
        if (begin < stop) {
            std::memcpy(static_cast<std::byte*>(part.iov_base) + (begin - partStart),
                        bytes + (begin - from), static_cast<std::size_t>(stop - begin));
        }
        partStart = partEnd;
    }
}

} // namespace

std::vector<MemberRange> View::readOrFindHoles(const MemberRun& run) const
{
    std::vector<MemberRange> holes;
    const std::int64_t runEnd = run.start + run.bytes;
    const int fd = m_members.of(run.member)->file.get();
    std::vector<iovec> parts = run.parts; // readFully spends its own
    const ReadResult got = readFully(m_files, fd, parts.data(), parts.size(), run.start);
    if (got.failed) {
        // Read the rest again around the page cache: only the sectors that
        // still fail are holes, each rebuilt on its own, so that bad sectors
        // of two members in the same row but at other places never meet.
        const std::int64_t from = run.start + got.count;
        const auto bytes =
            std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(runEnd - from));
        SectorRetry retry(m_files, fd);
        for (std::int64_t at = from; at < runEnd;) {
            const ReadResult again = retry.read(bytes.get() + (at - from), runEnd - at, at);
            at += again.count;
            if (!again.failed) {
                if (at < runEnd) {
                    throw shrank(nameOf(run.member), at, m_sizes[run.member]);
                }
                break;
            }
            const std::int64_t sectorEnd = std::min(runEnd, retry.sectorEnd(at));
            addRange(holes, MemberRange{at, sectorEnd});
            at = sectorEnd;
        }
        scatter(run.parts, run.start, from, bytes.get(), runEnd - from);
    } else if (got.count < run.bytes) {
        throw shrank(nameOf(run.member), run.start + got.count, m_sizes[run.member]);
    }
    const std::vector<MemberRange>& areas = m_unfinished[run.member];
    const MemberRange* last = areas.data() + areas.size();
    for (const MemberRange* area = unfinishedIn(run.member, run.start, runEnd);
         area != nullptr && area != last && area->begin < runEnd; ++area) {
        addRange(holes, MemberRange{std::max(area->begin, run.start), std::min(area->end, runEnd)});
    }
    return holes;
}

std::vector<LackingArea> View::readLacking(std::size_t member, MemberRange range,
                                           std::byte* bytes) const
{
    std::vector<LackingArea> lacking;
    const int fd = m_members.of(member)->file.get();
    const std::int64_t count = range.end - range.begin;
    const ReadResult got = readFully(m_files, fd, bytes, count, range.begin);
    if (got.failed) {
        SectorRetry retry(m_files, fd);
        for (std::int64_t at = range.begin + got.count; at < range.end;) {
            const ReadResult again = retry.read(bytes + (at - range.begin), range.end - at, at);
            at += again.count;
            if (!again.failed) {
                if (at < range.end) {
                    throw shrank(nameOf(member), at, m_sizes[member]);
                }
                break;
            }
            const std::int64_t sectorEnd = std::min(range.end, retry.sectorEnd(at));
            lacking.push_back(LackingArea{at - range.begin, sectorEnd - range.begin, Lack::Read});
            at = sectorEnd;
        }
    } else if (got.count < count) {
        throw shrank(nameOf(member), range.begin + got.count, m_sizes[member]);
    }
    const std::vector<MemberRange>& areas = m_unfinished[member];
    const MemberRange* last = areas.data() + areas.size();
    for (const MemberRange* area = unfinishedIn(member, range.begin, range.end);
         area != nullptr && area != last && area->begin < range.end; ++area) {
        lacking.push_back(LackingArea{std::max(area->begin, range.begin) - range.begin,
                                      std::min(area->end, range.end) - range.begin, Lack::Marked});
    }
    return lacking;
}

void View::rebuildByRows(const MemberRun& run, MemberRange range) const
{
    const Arrangement& level = m_map.arrangement();
    const std::size_t members = m_map.memberCount();
    const std::int64_t most = std::min(RebuildChunk, range.end - range.begin);
    std::vector<AlignedBytes> buffers;
    std::vector<std::byte*> blocks;
    for (std::size_t member = 0; member < members; ++member) {
        buffers.emplace_back(static_cast<std::size_t>(most));
        blocks.push_back(buffers.back().get());
    }
    for (std::int64_t begin = range.begin; begin < range.end;) {
        // A piece of one row: the row sets where P, Q and each data block lie.
        const std::int64_t start = m_map.memberOffset(run.member);
        const std::int64_t row = (begin - start) / m_map.blockSize();
        const std::int64_t rowEnd = start + (row + 1) * m_map.blockSize();
        const MemberRange chunk{begin, std::min({range.end, begin + RebuildChunk, rowEnd})};
        const std::int64_t length = chunk.end - chunk.begin;
        std::vector<std::size_t> order;
        std::vector<bool> data(members, false);
        std::vector<std::uint8_t> weights;
        for (std::size_t index = 0; index < level.dataBlocks(); ++index) {
            order.push_back(m_map.dataMember(row, index));
            data[order.back()] = true;
            weights.push_back(level.weight(row, index));
        }
        for (std::size_t index = 0; index < level.redundancyBlocks(); ++index) {
            order.push_back(m_map.redundancyMember(row, index));
        }
        std::vector<std::vector<LackingArea>> lacking(members);
        for (std::size_t member = 0; member < members; ++member) {
            if (member == run.member || m_members.of(member) == nullptr) {
                lacking[member].push_back(LackingArea{
                    0, length, m_members.of(member) == nullptr ? Lack::Missing : Lack::Read});
            } else {
                // The same place in the row, where the member's data area
                // starts elsewhere.
                const std::int64_t shift = m_map.memberOffset(member) - start;
                lacking[member] = readLacking(
                    member, MemberRange{chunk.begin + shift, chunk.end + shift}, blocks[member]);
            }
        }
        const RowOutcome outcome = workOutRow(*m_map.level().code, blocks, order, data, weights,
                                              length, std::move(lacking), false, true, true);
        if (outcome.firstLost) {
            // More members than the code rebuilds lack these bytes: named
            // is one that was there to read, where one was.
            const RowArea& first = *outcome.firstLost;
            const std::string why = first.why == Lack::Missing ? missingReason()
                                    : first.why == Lack::Marked
                                        ? unfinishedReason(m_mapfiles[first.member])
                                        : messages::systemReason(EIO);
            throw unavailable(nameOf(first.member), chunk.begin + first.begin,
                              why + ", and more members of its row lack the same bytes than " +
                                  std::string(m_map.level().code->name) + " rebuilds");
        }
        scatter(run.parts, run.start, chunk.begin, blocks[run.member], length);
        begin = chunk.end;
    }
}

void View::rebuild(const MemberRun& run, MemberRange range) const
{
    // Two redundancy blocks (P and Q) rebuild from the whole row.
    if (m_map.arrangement().redundancyBlocks() > 1) {
        rebuildByRows(run, range);
        return;
    }
    // The member's bytes are had again from the other blocks of their row
    // that the row code ties to them, at the same place on each member: the
    // XOR of every other block of a parity row, or any one copy of a
    // mirrored block. A piece at a time, and never across a row, as the
    // blocks that hold copies differ from row to row.
    const std::int64_t most = std::min(RebuildChunk, range.end - range.begin);
    const AlignedBytes sum(static_cast<std::size_t>(most));
    const AlignedBytes other(static_cast<std::size_t>(most));
    const Arrangement& arrangement = m_map.arrangement();
    const RowCode& code = *m_map.level().code;
    for (std::int64_t begin = range.begin; begin < range.end;) {
        const std::int64_t start = m_map.memberOffset(run.member);
        const std::int64_t memberBlock = (begin - start) / m_map.blockSize();
        const std::int64_t blockEnd = start + (memberBlock + 1) * m_map.blockSize();
        const MemberRange chunk{begin, std::min({range.end, begin + RebuildChunk, blockEnd})};
        begin = chunk.end;
        const auto count = static_cast<std::size_t>(chunk.end - chunk.begin);
        // The other blocks of the run's group, and where on their members
        // the same bytes lie (a far copy further on).
        std::vector<std::pair<std::size_t, MemberRange>> sources;
        const Spot own{run.member, memberBlock};
        const std::optional<Role> role = arrangement.role(run.member, memberBlock);
        const std::int64_t row = role ? role->row : memberBlock;
        for (const std::vector<Spot>& group : arrangement.codeGroups(row)) {
            if (std::find(group.begin(), group.end(), own) == group.end()) {
                continue;
            }
            for (const Spot& spot : group) {
                if (spot != own) {
                    // Where the member's data area starts elsewhere, too.
                    const std::int64_t shift = (spot.block - memberBlock) * m_map.blockSize() +
                                               m_map.memberOffset(spot.member) -
                                               m_map.memberOffset(run.member);
                    sources.emplace_back(spot.member,
                                         MemberRange{chunk.begin + shift, chunk.end + shift});
                }
            }
        }
        if (sources.size() > 1 && code.canRebuild(sources.size() + 1) == sources.size()) {
            // Each copy alone holds the bytes: the first that gives them.
            for (std::size_t i = 0;; ++i) {
                try {
                    readExactly(sources[i].first, sources[i].second, sum.get(), run.member);
                    break;
                } catch (const TransferError&) {
                    if (i + 1 == sources.size()) {
                        throw;
                    }
                }
            }
            scatter(run.parts, run.start, chunk.begin, sum.get(), chunk.end - chunk.begin);
            continue;
        }
        bool first = true;
        for (const auto& [member, bytes] : sources) {
            readExactly(member, bytes, first ? sum.get() : other.get(), run.member);
            if (!first) {
                const void* const both[] = {sum.get(), other.get()};
                xorOf(both, sum.get(), count);
            }
            first = false;
        }
        scatter(run.parts, run.start, chunk.begin, sum.get(), chunk.end - chunk.begin);
    }
}

void View::readExactly(std::size_t member, MemberRange range, std::byte* bytes,
                       std::size_t rebuilding) const
{
    // Where this member cannot give the bytes either, nothing can: the read
    // fails naming it, and says whose bytes it was to rebuild.
    const std::string lacking =
        m_members.of(rebuilding) == nullptr
            ? ", and the missing member's bytes there have nothing else to be rebuilt from"
            : ", and \"" + nameOf(rebuilding) +
                  "\" lacks the same bytes: nothing to rebuild them from";
    if (m_members.of(member) == nullptr) {
        throw unavailable(nameOf(member), range.begin, missingReason() + lacking);
    }
    if (const MemberRange* area = unfinishedIn(member, range.begin, range.end)) {
        throw unavailable(nameOf(member), std::max(area->begin, range.begin),
                          unfinishedReason(m_mapfiles[member]) + lacking);
    }
    const int fd = m_members.of(member)->file.get();
    const std::int64_t count = range.end - range.begin;
    ReadResult got = readFully(m_files, fd, bytes, count, range.begin);
    if (got.failed) {
        SectorRetry retry(m_files, fd);
        const ReadResult again =
            retry.read(bytes + got.count, count - got.count, range.begin + got.count);
        got = ReadResult{got.count + again.count, again.failed, again.errorNumber};
    }
    if (got.failed) {
        throw TransferError(TransferError::Direction::Read,
                            messages::cannotRead(nameOf(member)).what(), nameOf(member),
                            messages::systemReason(got.errorNumber) + lacking, got.errorNumber,
                            range.begin + got.count);
    }
    if (got.count < count) {
        throw shrank(nameOf(member), range.begin + got.count, m_sizes[member]);
    }
}

const MemberRange* View::unfinishedIn(std::size_t member, std::int64_t begin,
                                      std::int64_t end) const
{
    const std::vector<MemberRange>& areas = m_unfinished[member];
    // In order and apart, so their ends are in order too.
    const auto area = std::upper_bound(
        areas.begin(), areas.end(), begin,
        [](std::int64_t position, const MemberRange& a) { return position < a.end; });
    return area != areas.end() && area->begin < end ? &*area : nullptr;
}

ReadResult View::readAgain(std::size_t member, MemberRun& run, std::int64_t done) const
{
    // A read through the page cache fails for a whole page or more around a
    // bad sector; read again around it, the read fails only if a sector it
    // wants does.
    const std::int64_t rest = run.bytes - done;
    const auto bytes = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(rest));
    SectorRetry retry(m_files, m_members.of(member)->file.get());
    const ReadResult again = retry.read(bytes.get(), rest, run.start + done);
    // readFully left the part it stopped in shortened to what it did not
    // get, and those after it as they were: they hold the rest, counted
    // from the end.
    std::size_t part = run.parts.size();
    for (std::int64_t left = rest; left > 0;) {
        left -= static_cast<std::int64_t>(run.parts[--part].iov_len);
    }
    for (std::int64_t scattered = 0; scattered < again.count; ++part) {
        const std::int64_t length =
            std::min(static_cast<std::int64_t>(run.parts[part].iov_len), again.count - scattered);
        std::memcpy(run.parts[part].iov_base, bytes.get() + scattered,
                    static_cast<std::size_t>(length));
        scattered += length;
    }
    return ReadResult{done + again.count, again.failed, again.errorNumber};
}

} // namespace quill::join
