#include "join/CopyJob.h"
#include "join/PieceCopy.h"
#include "join/WindowCopy.h"

#include <algorithm>
#include <sched.h>

namespace quill::join {

namespace {

// With a single processor the reading cannot overlap the writing, and
// handing windows from thread to thread only costs.
int processorsToRunOn()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

} // namespace

void copyBatched(const CopyJob& job, std::size_t bufferBytes, Reading reading)
{
    if (job.stripesLeft <= 0) {
        return;
    }
    const auto count = static_cast<std::int64_t>(job.images.size());
    const auto limit = static_cast<std::int64_t>(bufferBytes);
    const std::int64_t block = job.plan.stripes.blockSize();
    // A stripe when it fits the buffer; a short join needs no more than its
    // own stripes.
    if (block <= limit / count) {
        const std::int64_t stripeBytes = block * count;
        const std::int64_t stripes = std::min(limit / stripeBytes, job.stripesLeft);
        const bool ahead =
            reading == Reading::Ahead || (reading == Reading::Auto && processorsToRunOn() > 1);
        WindowCopy(job, stripes, stripeBytes, ahead).run();
    } else {
        PieceCopy(job, limit).run();
    }
}

} // namespace quill::join
