#pragma once

#include "join/CopyJob.h"
#include "join/WindowReader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quill::join {

// Copies stripes too large for a window with every member read at once: a
// window holds the same slice of every member's block of one stripe, read on
// the members' own threads (WindowReader) as one sequential range each, and
// each member's slice is written straight to its place in the output. The
// output must be able to seek; a pipe gets PieceCopy.
//
// The output and the notifications come out as from the one-block loop. When
// a read or a write fails, the members ahead of the failure in the output's
// order are still copied to the end of their blocks (one of them may fail
// first, as the one-block loop would find), then the output is cut back to
// where the one-block loop would have stopped. A cancel while a member is
// slow to answer, in the middle of a stripe, takes the stripe back.
class SliceFill;

class SliceCopy {
public:
    // Slices of `sliceBytes` of every member, read into `slots` windows
    // (WindowReader; 0 reads on the calling thread).
    SliceCopy(const CopyJob& job, std::int64_t sliceBytes, int slots);
    void run();

private:
    // The first failure in the output's order met in the stripe so far.
    struct Failure {
        std::size_t member = 0;
        std::int64_t cut = 0;      // where the output ends after it
        bool reading = false;      // else writing
        ReadResult read;           // of a failed read
        std::int64_t position = 0; // on the member, or in the output
        int errorNumber = 0;       // of a failed write
    };

    // Copies the next stripe. Returns early, the stripe taken back if begun,
    // when the observer changed the count while a member was slow to answer.
    void copyStripe();
    bool failureSettled(std::int64_t stripe, std::int64_t slice) const;
    // Writes the slices of the window read; the bytes it wrote.
    std::int64_t writeSlices(const WindowReader::Window& window);
    void consider(const Failure& failure);
    [[noreturn]] void fail();

    const CopyJob& m_job;
    const StripeMap& m_map;
    const std::int64_t m_sliceBytes;
    const std::int64_t m_slicesPerStripe;
    std::shared_ptr<SliceFill> m_fill;
    WindowReader m_reader;
    std::optional<Failure> m_failure;
    std::vector<std::vector<UnreadableArea>> m_memberAreas; // of the stripe, by member
    std::vector<UnreadableArea> m_areas;
};

} // namespace quill::join
