/*
 * Reads a member's bytes and, under rescue, turns sectors that stay unreadable into zeros and a
 * list of their ranges. A plain read comes first, and the sector retry takes over only from the
 * byte where that read stopped. The piecewise reader wraps this and carries the end of a bad
 * sector from one call to the next, so a member's pieces need to come in ascending order through
 * the same reader.
 */
#include "join/MemberRead.h"

#include <algorithm>
#include <cstring>

namespace quill::join {

ReadResult readMember(FileLayer& files, int fd, std::byte* buffer, std::int64_t count,
                      std::int64_t position, bool rescue, std::vector<MemberRange>& unreadable,
                      std::int64_t* sectorEnd)
{
    const ReadResult whole = readFully(files, fd, buffer, count, position);
    if (!whole.failed || !rescue || outOfReach(whole.errorNumber)) {
        return whole;
    }
    SectorRetry retry(files, fd);
    const std::int64_t end = position + count;
    for (std::int64_t at = position + whole.count; at < end;) {
        const ReadResult read = retry.read(buffer + (at - position), end - at, at);
        at += read.count;
        if (!read.failed) {
            return ReadResult{at - position, false, 0};
        }
        if (outOfReach(read.errorNumber)) {
            return ReadResult{at - position, true, read.errorNumber};
        }
        const std::int64_t failedEnd = retry.sectorEnd(at);
        const std::int64_t zerosTo = std::min(failedEnd, end);
        std::memset(buffer + (at - position), 0, static_cast<std::size_t>(zerosTo - at));
        // This also joins a sector to the carried zeros that PieceReader::read() lists before its
        // call.
        if (!unreadable.empty() && unreadable.back().end == at) {
            unreadable.back().end = zerosTo;
        } else {
            unreadable.push_back(MemberRange{at, zerosTo});
        }
        if (sectorEnd != nullptr) {
            *sectorEnd = failedEnd;
        }
        at = zerosTo;
    }
    return ReadResult{count, false, 0};
}

ReadResult PieceReader::read(FileLayer& files, int fd, std::byte* buffer, std::int64_t count,
                             std::int64_t position, std::int64_t blockEnd, bool rescue,
                             std::vector<MemberRange>& unreadable)
{
    unreadable.clear();
    std::int64_t zeros = 0;
    // Starts at the carried end because a piece made up wholly of carried zeros never calls
    // readMember(), and the end must survive for the piece after it.
    std::int64_t sectorEnd = m_zerosTo;
    if (rescue && position < m_zerosTo) {
        // With m_zerosTo 1536, a piece of 2048 bytes at 1000 gets 536 zeros, and the other 1512
        // bytes are read from 1536.
        zeros = std::min(count, m_zerosTo - position);
        std::memset(buffer, 0, static_cast<std::size_t>(zeros));
        unreadable.push_back(MemberRange{position, position + zeros});
    }
    ReadResult read{zeros, false, 0};
    if (zeros < count) {
        const ReadResult rest = readMember(files, fd, buffer + zeros, count - zeros,
                                           position + zeros, rescue, unreadable, &sectorEnd);
        read = ReadResult{zeros + rest.count, rest.failed, rest.errorNumber};
    }
    const std::int64_t end = position + count;
    if (!unreadable.empty() && unreadable.back().end == end) {
        // Cut at the block's end, so the next block's first bytes are tried afresh even when they
        // share the bad sector.
        m_zerosTo = std::min(sectorEnd, blockEnd);
    }
    return read;
}

} // namespace quill::join
