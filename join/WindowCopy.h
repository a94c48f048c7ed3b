#pragma once

#include "join/CopyJob.h"
#include "join/ReadAhead.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quill::join {

// Copies whole stripes through windows of consecutive stripes: each member's
// blocks of a window are read with one scattered read straight to their
// places in the output's order (zeros where the member lacks bytes), then the
// stripes are written in batches, one call per batch, a batch never reaching
// past a checkpoint. Where it pays, the windows are read on a second thread
// while the ones before are written.
//
// The output and the notifications come out exactly as from the one-block
// loop, including after a failure or a change of stripesLeft by the observer
// in the middle of a batch; the observer is only ever called on the thread
// that runs the join, and a failed read beyond the last stripe the one-block
// loop would have copied is never reported.
class WindowCopy {
public:
    // Windows of `windowStripes` stripes of at most `stripeBytes` each.
    WindowCopy(const CopyJob& job, std::int64_t windowStripes, std::int64_t stripeBytes,
               bool readAhead);
    void run();

private:
    // Consecutive stripes as read, laid out as in the output from the output
    // position `base` on; with how far each member's read got and why it
    // stopped, and the sectors rescued as zeros in output order.
    struct Window {
        std::unique_ptr<std::byte[]> buffer;
        std::int64_t first = 0;
        std::int64_t stripes = 0;
        std::int64_t base = 0;
        std::vector<std::int64_t> readTo;
        std::vector<ReadResult> stops;
        std::vector<UnreadableArea> areas;
        std::vector<iovec> places;           // scratch of the reading
        std::vector<MemberRange> unreadable; // scratch of the reading
    };

    std::int64_t batchLength(std::int64_t left) const;
    const Window& windowAt(std::int64_t left);
    void read(Window& window, std::int64_t first, std::int64_t stripes) const;
    void readMemberOf(Window& window, std::size_t member) const;
    void rescueFrom(Window& window, std::size_t member, std::int64_t position) const;
    void copyBatch(const Window& window, std::int64_t stripes);

    static constexpr int Slots = 3; // windows read ahead of the writing

    const CopyJob& m_job;
    const StripeMap& m_map;
    const std::int64_t m_windowStripes;
    const bool m_readAhead;
    Window m_windows[Slots];
    const Window* m_window = nullptr; // the one being written
    // A pipe cannot take back the end of a batch that the observer stopped
    // short, so it gets one stripe per batch.
    const bool m_rewindable;
    std::vector<UnreadableArea> m_stripeAreas;
    std::optional<ReadAhead> m_reader; // after the windows, so that it stops before they go
};

} // namespace quill::join
