#pragma once

#include "join/CopyJob.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quill::join {

// Copies stripes too large for the buffer to an output that cannot seek (a
// pipe; SliceCopy takes the others), one at a time, in pieces of at most
// the buffer's size: a block larger than the buffer is read in several
// calls, and a full buffer is written out before the next piece is read. The
// observer hears of every piece written. What a failure leaves in the output
// is what the one-block loop leaves, but on an output that cannot seek, where
// the pieces written of the failing block stay.
class PieceCopy {
public:
    PieceCopy(const CopyJob& job, std::int64_t bufferBytes);
    void run();

private:
    void copyStripe();
    // Writes the first `count` bytes of the buffer; `at` is where they land.
    void write(std::int64_t count, std::int64_t at);

    const CopyJob& m_job;
    const std::int64_t m_capacity;
    const std::unique_ptr<std::byte[]> m_buffer;
    const bool m_rewindable;
    std::vector<MemberRange> m_unreadable;
    std::vector<UnreadableArea> m_areas;
};

} // namespace quill::join
