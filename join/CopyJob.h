#pragma once

#include "join/FileLayer.h"
#include "join/Join.h"
#include "join/MemberRead.h"
#include "join/OpenFiles.h"
#include "join/RunOptions.h"
#include "join/TransferError.h"
#include "join/WriteBack.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quill::join {

// Everything a copy loop works on once the files are open.
struct CopyJob {
    const std::vector<OpenImage>& images;
    int output;
    const std::string& outputName;
    const JoinPlan& plan;
    bool fillUnreadable;
    std::int64_t& stripesLeft;
    JoinObserver& observer;
    // Shared with the reading threads, which may outlive the job.
    std::shared_ptr<FileLayer> files;
    // stripesDone is also the index of the next stripe: stripes are copied in
    // order whatever the observer does.
    JoinProgress& progress;
    // Told of every write to the output that succeeded.
    WriteBack& writeBack;
    // Set when the rows need more than the members' bytes side by side
    // (RowCopy); `images` then holds the members that are there.
    const struct RowSources* rows = nullptr;
    // Set when some member's bytes can be moved in the kernel (KernelMoves).
    class KernelMoves* moves = nullptr;
};

// The block of `member` in `stripe` as the loops copy it: its dataLength
// bytes read, then zeros up to its length. A stripe past the plan's last (a
// front end ran the join on) has nothing, and neither has a block wholly
// past the output's end.
BlockPlace blockToCopy(const StripeMap& map, std::size_t member, std::int64_t stripe);

// The error for a read of `member` that failed, or ended before the size the
// member had at the start, at byte `position` of the member.
TransferError readFailure(const CopyJob& job, std::size_t member, const ReadResult& read,
                          std::int64_t position);

// The areas of `member` that `ranges` name, split at the blocks they lie in,
// as the observer is told them.
void addUnreadable(const StripeMap& map, std::size_t member, const std::vector<MemberRange>& ranges,
                   std::vector<UnreadableArea>& areas);
inline void addUnreadable(const CopyJob& job, std::size_t member,
                          const std::vector<MemberRange>& ranges,
                          std::vector<UnreadableArea>& areas)
{
    addUnreadable(job.plan.stripes, member, ranges, areas);
}

// The members' descriptors, in list order.
std::vector<int> descriptorsOf(const std::vector<OpenImage>& images);

// How each member may be read without waiting for a disk, in list order.
std::vector<CachedReading> cachedReadingOf(const CopyJob& job);

// Whether the output can take back what was written past a point: a pipe
// cannot, nor an output whose seek does not move (/dev/null); both are
// written in order.
bool outputRewindable(int output);

// Takes the output back to `position`: a regular file is cut there, and the
// next write lands there.
void rewindOutput(const CopyJob& job, std::int64_t position);

// The bookkeeping after every stripe, the same for every loop, in two steps
// so that a loop can act between them. The observer may change stripesLeft
// in either call.

// Tells the observer the stripe's unreadable areas and that it is done;
// true when it changed stripesLeft.
inline bool reportStripeDone(const CopyJob& job, std::int64_t bytesWritten,
                             const std::vector<UnreadableArea>& areas = {})
{
    const std::int64_t before = job.stripesLeft;
    for (const UnreadableArea& area : areas) {
        job.observer.unreadable(area);
    }
    job.progress.bytesWritten = bytesWritten;
    ++job.progress.stripesDone;
    job.observer.stripeDone(job.progress);
    // A record of the run claims only bytes the disk holds: a power loss
    // right after it must not leave it naming bytes that never landed.
    if (job.observer.wantsRecord(job.progress)) {
        job.writeBack.flush();
        job.observer.recordProgress(job.progress);
    }
    return job.stripesLeft != before;
}

// A checkpoint follows a stripe that leaves the low 8 bits of stripesLeft all
// set, also when the observer has driven it below 0.
inline void countStripe(const CopyJob& job)
{
    --job.stripesLeft;
    if ((job.stripesLeft & 0xFF) == 0xFF) {
        job.observer.checkpoint(job.progress);
    }
}

inline void finishStripe(const CopyJob& job, std::int64_t bytesWritten,
                         const std::vector<UnreadableArea>& areas = {})
{
    reportStripeDone(job, bytesWritten, areas);
    countStripe(job);
}

// Copy stripes while stripesLeft is above 0; both throw on a failed read or
// write, leaving in the output what the one-block loop would have left.
void copyOneBlockAtATime(const CopyJob& job);
// Block by block, each block shared or copied in the kernel where its member
// and the output allow (KernelMoves), else read and written as by the
// one-block loop; for the joins without rows, when job.moves is set and
// takes every member to begin with. A stripe larger than a buffer is moved in
// pieces, with the observer told (copying) and given its chance (waiting)
// between them as while a slow member is read; a cancel then takes it back.
void copyInKernel(const CopyJob& job);
void copyBatched(const CopyJob& job, std::size_t bufferBytes, Reading reading);

} // namespace quill::join
