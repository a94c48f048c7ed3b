/*
 * Paces an output's write-back by its file offset. Counts passed to wrote() add up until a range
 * is due; startRange() then starts writing the new range and waits for the one before. flush()
 * uses none of that state, so it still syncs after range write-back has been turned off.
 * waitWhileRunning() keeps the observer informed while slow work runs on another thread.
 */
#include "join/WriteBack.h"

#include "join/Messages.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::join {

WriteBack::WriteBack(FileLayer& files, int output, const std::string& outputName,
                     std::int64_t rangeBytes)
    : m_files(files), m_output(output), m_outputName(outputName), m_rangeBytes(rangeBytes)
{
    struct stat status {};
    m_enabled = rangeBytes > 0 && ::fstat(output, &status) == 0 &&
                (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode));
    if (m_enabled) {
        const off_t position = ::lseek(output, 0, SEEK_CUR);
        m_enabled = position >= 0;
        // Ranges begin at the current offset, which need not be 0; equal previous ends mean
        // nothing to wait for.
        m_started = m_previousBegin = m_previousEnd = position;
    }
}

void WriteBack::wrote(std::int64_t count)
{
    if (!m_enabled) {
        return;
    }
    m_pending += count;
    if (m_pending < m_rangeBytes) {
        return;
    }
    // The offset, not the sum of counts, gives the range's end, so an output that was cut back is
    // noticed.
    const off_t end = ::lseek(m_output, 0, SEEK_CUR);
    if (end < 0) {
        throw messages::cannotWrite(m_outputName, errno, -1);
    }
    startRange(end);
}

void WriteBack::flush()
{
    if (m_files.dataSync(m_output) == 0) {
        return;
    }
    // Saved first, as fstat may overwrite errno.
    const int error = errno;
    struct stat status {};
    const bool storage =
        ::fstat(m_output, &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode));
    if (!storage && (error == EINVAL || error == EROFS)) {
        return;
    }
    throw messages::cannotWrite(m_outputName, error, -1);
}

void WriteBack::startRange(std::int64_t end)
{
    m_pending = 0;
    if (end <= m_started) {
        // Taken back (a cancel cut the output): start again from there.
        m_started = end;
        // Leaves the previous range empty, so the next start waits for nothing.
        m_previousBegin = m_previousEnd = std::min(m_previousBegin, end);
        return;
    }
    sync(m_started, end, SYNC_FILE_RANGE_WRITE);
    // With 4 MiB ranges, reaching 8 MiB starts 4 to 8 and waits for 0 to 4.
    if (m_previousEnd > m_previousBegin) {
        sync(m_previousBegin, m_previousEnd,
             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    m_previousBegin = m_started;
    m_previousEnd = end;
    m_started = end;
}

void WriteBack::sync(std::int64_t begin, std::int64_t end, unsigned flags)
{
    if (m_files.syncRange(m_output, begin, end - begin, flags) == 0) {
        return;
    }
    const int error = errno;
    if (error == ENOSYS || error == EOPNOTSUPP || error == ESPIPE) {
        m_enabled = false; // this file cannot be written back range by range
        return;
    }
    // The disk refused data the run has already counted as written: a
    // failing or full disk (thin provisioning) says so here.
    throw messages::cannotWrite(m_outputName, error, -1);
}

void waitWhileRunning(const std::function<void()>& work, JoinObserver& observer,
                      const JoinProgress& progress)
{
    // A deferred launch would never become ready, and the loop below would not end.
    std::future<void> done = std::async(std::launch::async, work);
    try {
        while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            observer.waiting(progress);
        }
    } catch (...) {
        // The work still holds the output: it ends before anything unwinds.
        done.wait();
        throw;
    }
    done.get();
}

} // namespace quill::join
