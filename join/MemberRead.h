#pragma once

#include "join/FileLayer.h"
#include "join/Layout.h"
#include "join/SectorRetry.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill::join {

// Reads `count` bytes of a member at `position` into `buffer` as readFully()
// does. With `rescue` a failure does not end it: from the failing byte on,
// the range is read again as SectorRetry reads it (sectors counted from the
// member's start), and a sector that fails again is left as zeros in the
// buffer and added to `unreadable`, merged with a range it continues. Such a
// read comes back short only where the member ends, and fails only for a
// member out of reach (outOfReach), whose every sector would fail alike and
// pass for unreadable. `sectorEnd`, if given,
// is set to where the last sector found unreadable ends, which may lie past
// the range.
ReadResult readMember(FileLayer& files, int fd, std::byte* buffer, std::int64_t count,
                      std::int64_t position, bool rescue, std::vector<MemberRange>& unreadable,
                      std::int64_t* sectorEnd = nullptr);

// Reads one member's blocks in pieces, one piece after the other, and finds
// their unreadable sectors as a read of each whole block would: a sector
// found unreadable at the end of a piece is unreadable at the start of the
// next one too, without another try.
class PieceReader {
public:
    // Reads `count` bytes at `position` into `buffer` as readMember() does,
    // `unreadable` cleared first; `blockEnd` is where the bytes of the block
    // the piece belongs to end on the member.
    ReadResult read(FileLayer& files, int fd, std::byte* buffer, std::int64_t count,
                    std::int64_t position, std::int64_t blockEnd, bool rescue,
                    std::vector<MemberRange>& unreadable);

private:
    std::int64_t m_zerosTo = 0; // a sector found unreadable goes on to here
};

} // namespace quill::join
