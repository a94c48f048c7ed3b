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

} // namespace quill::join
