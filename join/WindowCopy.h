#pragma once

#include "join/CopyJob.h"
#include "join/WindowReader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quill::join {

// Copies whole stripes through windows of consecutive stripes: each member's
// blocks of a window are read with one scattered read straight to their
// places in the output's order (zeros where the member lacks bytes), then the
// stripes are written in batches, one call per batch, a batch never reaching
// past a checkpoint. Every member is read on a thread of its own, all at
// once (WindowReader): ahead of the writing where two processors can share
// the work, in step with it on a single one. While a member is slow to
// answer the observer is given its chance to cancel (JoinObserver::waiting).
//
// The output and the notifications come out exactly as from the one-block
// loop, including after a failure or a change of stripesLeft by the observer
// in the middle of a batch; the observer is only ever called on the thread
// that runs the join, and a failed read beyond the last stripe the one-block
// loop would have copied is never reported.
class MemberFill;

class WindowCopy {
public:
    // Windows of `windowStripes` stripes of at most `stripeBytes` each, read
    // into `slots` windows (WindowReader; 0 reads on the calling thread).
    WindowCopy(const CopyJob& job, std::int64_t windowStripes, std::int64_t stripeBytes, int slots);
    void run();

private:
    // Consecutive stripes as read, laid out as in the output from the output
    // position `base` on; with how far each member's read got and why it
    // stopped, and the sectors rescued as zeros in output order.
    struct Window {
        const std::byte* buffer = nullptr;
        std::int64_t first = 0;
        std::int64_t stripes = 0;
        std::int64_t base = 0;
        std::vector<std::int64_t> readTo;
        std::vector<ReadResult> stops;
        std::vector<UnreadableArea> areas;
    };

    std::int64_t batchLength(std::int64_t left) const;
    const Window* windowAt(std::int64_t left);
    void copyBatch(const Window& window, std::int64_t stripes);

    const CopyJob& m_job;
    const StripeMap& m_map;
    // A pipe cannot take back the end of a batch that the observer stopped
    // short, so it gets one stripe per batch.
    const bool m_rewindable;
    std::shared_ptr<MemberFill> m_fill;
    WindowReader m_reader;
    Window m_view;
    const Window* m_window = nullptr; // the one being written
    std::vector<UnreadableArea> m_stripeAreas;
};

} // namespace quill::join
