#include "join/MemberRead.h"

#include <algorithm>
#include <cstring>

namespace quill::join {

ReadResult readMember(FileLayer& files, int fd, std::byte* buffer, std::int64_t count,
                      std::int64_t position, bool rescue, std::vector<MemberRange>& unreadable)
{
    const ReadResult whole = readFully(files, fd, buffer, count, position);
    if (!whole.failed || !rescue) {
        return whole;
    }
    const std::int64_t end = position + count;
    for (std::int64_t at = position + whole.count; at < end;) {
        const std::int64_t sectorEnd = std::min((at / SectorSize + 1) * SectorSize, end);
        std::byte* const place = buffer + (at - position);
        const ReadResult sector = readFully(files, fd, place, sectorEnd - at, at);
        if (sector.failed) {
            std::memset(place, 0, static_cast<std::size_t>(sectorEnd - at));
            if (!unreadable.empty() && unreadable.back().end == at) {
                unreadable.back().end = sectorEnd;
            } else {
                unreadable.push_back(MemberRange{at, sectorEnd});
            }
        } else if (sector.count < sectorEnd - at) {
            return ReadResult{at + sector.count - position, false, 0};
        }
        at = sectorEnd;
    }
    return ReadResult{count, false, 0};
}

ReadResult PieceReader::read(FileLayer& files, int fd, std::byte* buffer, std::int64_t count,
                             std::int64_t position, std::int64_t blockEnd, bool rescue,
                             std::vector<MemberRange>& unreadable)
{
    unreadable.clear();
    std::int64_t zeros = 0;
    if (rescue && position < m_zerosTo) {
        zeros = std::min(count, m_zerosTo - position);
        std::memset(buffer, 0, static_cast<std::size_t>(zeros));
        unreadable.push_back(MemberRange{position, position + zeros});
    }
    ReadResult read{zeros, false, 0};
    if (zeros < count) {
        const ReadResult rest = readMember(files, fd, buffer + zeros, count - zeros,
                                           position + zeros, rescue, unreadable);
        read = ReadResult{zeros + rest.count, rest.failed, rest.errorNumber};
    }
    const std::int64_t end = position + count;
    if (!unreadable.empty() && unreadable.back().end == end) {
        m_zerosTo = std::min((end + SectorSize - 1) / SectorSize * SectorSize, blockEnd);
    }
    return read;
}

} // namespace quill::join
