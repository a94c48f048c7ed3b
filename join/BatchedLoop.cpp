#include "join/CopyJob.h"
#include "join/NbdMember.h"
#include "join/PieceCopy.h"
#include "join/RowCopy.h"
#include "join/SliceCopy.h"
#include "join/WindowCopy.h"

#include <algorithm>
#include <sched.h>

namespace quill::join {

namespace {

// With a single processor the reading cannot overlap the writing: reading
// windows ahead then only pushes the one being written out of the
// processor's cache. The members are still read at once, so that every disk
// is kept busy and a hanging one never holds up the observer.
int processorsToRunOn()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

int slotsFor(Reading reading)
{
    switch (reading) {
    case Reading::Ahead:
        return WindowReader::ReadAheadSlots;
    case Reading::InStep:
        return 1;
    case Reading::Inline:
        return 0;
    case Reading::Auto:
        break;
    }
    return processorsToRunOn() > 1 ? WindowReader::ReadAheadSlots : 1;
}

} // namespace

void copyBatched(const CopyJob& job, std::size_t bufferBytes, Reading reading)
{
    if (job.stripesLeft <= 0) {
        return;
    }
    const auto count = static_cast<std::int64_t>(job.images.size());
    const int slots = slotsFor(reading);
    const bool remote =
        std::any_of(job.images.begin(), job.images.end(), [](const OpenImage& image) {
            return nbdMemberOf(image.file.get()) != nullptr;
        });
    const auto limit = static_cast<std::int64_t>(
        bufferBytes == DefaultBufferBytes ? windowBytesFor(job.images.size(), slots, remote)
                                          : bufferBytes);
    if (job.rows != nullptr) {
        RowCopy(job, *job.rows, static_cast<std::size_t>(limit), slots).run();
        return;
    }
    const std::int64_t block = job.plan.stripes.blockSize();
    // A stripe when it fits the buffer; a short join needs no more than its
    // own stripes.
    if (block <= limit / count) {
        const std::int64_t stripeBytes = block * count;
        const std::int64_t stripes = std::min(limit / stripeBytes, job.stripesLeft);
        WindowCopy(job, stripes, stripeBytes, slots).run();
    } else if (outputRewindable(job.output)) {
        // Every member's block a slice at a time, all members at once; a
        // slice of a sector at least, as a window switches threads.
        SliceCopy(job, std::max<std::int64_t>(SectorSize, limit / count), slots).run();
    } else {
        PieceCopy(job, limit).run();
    }
}

} // namespace quill::join
