#pragma once

#include "join/FileLayer.h"
#include "join/Join.h"

#include <cstdint>
#include <functional>
#include <string>

namespace quill::join {

// Bytes after which the output's write-back is started.
inline constexpr std::int64_t WriteBackRangeBytes = std::int64_t{4} << 20;

// Keeps the output's dirty data bounded while a join runs. Without it the
// page cache takes the whole output at memory speed and the final flush then
// writes all of it to a slow disk in one go, with the progress long at its
// end. Every few MiB the range written since the last start is handed to the
// disk, and the run waits until the range before it is on the disk; so the
// progress shown is what reached the disk, and the final flush has about one
// range left to write.
//
// Only a regular file or a block device is written back; for anything else
// (a pipe, a character device) every call does nothing.
class WriteBack {
public:
    WriteBack(FileLayer& files, int output, const std::string& outputName,
              std::int64_t rangeBytes = WriteBackRangeBytes);
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // After a write of `count` bytes to the output succeeded. Throws the
    // output's TransferError, with its errno, when the disk refuses a range.
    void wrote(std::int64_t count);
    // Has everything written so far on the disk, the file's size included
    // (fdatasync): a disk that runs out of room only at write-back (thin
    // provisioning, a failing USB disk) says so here, as the output's
    // TransferError. A pipe or a character device has nothing to flush.
    void flush();

private:
    void startRange(std::int64_t end);
    void sync(std::int64_t begin, std::int64_t end, unsigned flags);

    FileLayer& m_files;
    int m_output;
    const std::string& m_outputName;
    std::int64_t m_rangeBytes;
    bool m_enabled = false;
    // Bytes written since the last range was started.
    std::int64_t m_pending = 0;
    // Where the range not yet started begins.
    std::int64_t m_started = 0;
    // The range started last, not yet waited for.
    std::int64_t m_previousBegin = 0;
    std::int64_t m_previousEnd = 0;
};

// Runs `work` (the final flush) on a helper thread and meanwhile tells the
// observer it is waiting about every 100 ms, so that a front end can repaint
// and take note of a close. Returns once `work` has ended, also when the
// observer throws; the observer's exception, else `work`'s, is rethrown.
void waitWhileRunning(const std::function<void()>& work, JoinObserver& observer,
                      const JoinProgress& progress);

} // namespace quill::join
