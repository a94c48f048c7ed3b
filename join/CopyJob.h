#pragma once

#include "join/FileLayer.h"
#include "join/Join.h"
#include "join/OpenFiles.h"
#include "join/RunOptions.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quill::join {

// Everything a copy loop works on once the files are open.
struct CopyJob {
    const std::vector<OpenImage>& images;
    int output;
    const std::string& outputName;
    std::int64_t blockSize;
    std::int64_t& stripesLeft;
    JoinObserver& observer;
    FileLayer& files;
};

// The bookkeeping after every stripe, the same for every loop, in two steps
// so that a loop can act between them. The observer may change stripesLeft
// in either call.

// Tells the observer; true when it changed stripesLeft.
inline bool reportStripeDone(const CopyJob& job)
{
    const std::int64_t before = job.stripesLeft;
    job.observer.stripeDone();
    return job.stripesLeft != before;
}

// A checkpoint follows a stripe that leaves the low 8 bits of stripesLeft all
// set, also when the observer has driven it below 0.
inline void countStripe(const CopyJob& job, std::int64_t bytesTotal)
{
    --job.stripesLeft;
    if ((job.stripesLeft & 0xFF) == 0xFF) {
        job.observer.checkpoint(bytesTotal);
    }
}

inline void finishStripe(const CopyJob& job, std::int64_t bytesTotal)
{
    reportStripeDone(job);
    countStripe(job, bytesTotal);
}

// Copy stripes while stripesLeft is above 0; both throw on a failed read or
// write, leaving in the output what the plain loop would have left.
void copyOneBlockAtATime(const CopyJob& job);
void copyBatched(const CopyJob& job, std::size_t bufferBytes, Reading reading);

} // namespace quill::join
