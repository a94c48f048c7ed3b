#pragma once

#include "JoinTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <random>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quill::join::test {

// Long enough for any machine, short enough that a broken reader fails the
// test instead of hanging it.
inline constexpr auto Patience = std::chrono::seconds(30);

// Reads that take their time: random pauses before some, so that members
// finish their windows in changing orders; reads of one member that reach a
// given offset can be held until released (a hanging disk), the released read
// then failing as a dying disk's does; reads can be made to wait until a
// number of them are under way at once. Records where every read started.
class PacedFiles : public FaultyFiles {
public:
    explicit PacedFiles(unsigned seed) : m_random(seed) {}

    void holdReadsOf(const std::string& path, std::int64_t offset)
    {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        m_heldInode = status.st_ino;
        m_heldFrom = offset;
    }
    void release()
    {
        const std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // Every read waits until `count` reads are under way together.
    void gatherReads(int count) { m_gather = count; }

    int mostAtOnce() const { return m_mostAtOnce; }
    bool held() const { return m_heldNow > 0; }
    std::vector<std::int64_t> offsetsRead()
    {
        const std::lock_guard lock(m_mutex);
        return m_offsets;
    }
    std::vector<sigset_t> masks()
    {
        const std::lock_guard lock(m_mutex);
        return m_masks;
    }

    ssize_t readVectorAt(int fd, const iovec* parts, int partCount, off_t offset) override
    {
        if (!pace(fd, offset, totalLength(std::vector<iovec>(parts, parts + partCount)))) {
            errno = EIO;
            return -1;
        }
        const ssize_t done = FaultyFiles::readVectorAt(fd, parts, partCount, offset);
        --m_underWay;
        return done;
    }
    ssize_t readAt(int fd, void* buffer, std::size_t count, off_t offset) override
    {
        const iovec part{buffer, count};
        return readVectorAt(fd, &part, 1, offset);
    }

private:
    // False for a read that was held and released.
    bool pace(int fd, off_t offset, std::size_t length)
    {
        std::unique_lock lock(m_mutex);
        m_offsets.push_back(offset);
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        m_masks.push_back(mask);
        const int now = ++m_underWay;
        m_mostAtOnce = std::max(m_mostAtOnce.load(), now);
        m_changed.notify_all();
        if (m_gather > 0) {
            m_changed.wait_for(lock, Patience,
                               [&] { return m_underWay >= m_gather || m_mostAtOnce >= m_gather; });
        }
        struct stat status {};
        if (m_heldFrom >= 0 && ::fstat(fd, &status) == 0 && status.st_ino == m_heldInode &&
            offset + static_cast<off_t>(length) > m_heldFrom) {
            ++m_heldNow;
            m_changed.wait(lock, [&] { return m_released; });
            --m_heldNow;
            --m_underWay;
            return false;
        }
        // One read in four waits, long enough for the others to overtake it.
        const auto pause = std::chrono::microseconds(m_random() % 4 == 0 ? m_random() % 400 : 0);
        lock.unlock();
        std::this_thread::sleep_for(pause);
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::mt19937 m_random;
    std::vector<std::int64_t> m_offsets;
    std::vector<sigset_t> m_masks;
    std::atomic<int> m_underWay = 0;
    std::atomic<int> m_mostAtOnce = 0;
    std::atomic<int> m_heldNow = 0;
    int m_gather = 0;
    ino_t m_heldInode = 0;
    std::int64_t m_heldFrom = -1;
    bool m_released = false;
};

// Waits for the reading threads that a test left in a held read to end once
// released, so that nothing outlives the test's file layer.
void expectEveryReadingThreadToEnd();

} // namespace quill::join::test
