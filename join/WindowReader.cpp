#include "join/WindowReader.h"

#include "join/FileHandle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <utility>

namespace quill::join {

namespace {

std::atomic<int> g_readingThreads = 0;

// Starts `body` on a detached thread that takes no signals, so that a signal
// for the process goes to the thread that runs the join, where the front
// end's handler and the interrupted calls expect it; the caller's mask stays.
template <typename Body> void startWithoutSignals(Body body)
{
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) {
        throw std::system_error(errno, std::generic_category(), "pthread_sigmask");
    }
    try {
        std::thread(std::move(body)).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A descriptor of the reader's own for the same open file, so that the join
// may close its own while a read stuck on this one still runs; no later open
// can then take over the number the stuck thread reads from. A join of a
// thousand members needs twice as many descriptors as the usual soft limit
// of 1024 allows, so that limit is raised to the hard one when it is hit.
FileHandle duplicate(int fd)
{
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0 && errno == EMFILE) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        }
    }
    return FileHandle(copy);
}

// One member as a reading thread holds it.
struct Part {
    std::size_t member = 0;
    FileHandle file;
};

} // namespace

struct WindowReader::Shared {
    struct Slot {
        std::unique_ptr<std::byte[]> buffer;
        std::int64_t first = 0;
        std::int64_t stripes = 0;
        std::size_t membersDone = 0;
    };

    Shared(std::shared_ptr<Fill> memberFill, std::size_t members, std::size_t windowBytes,
           std::int64_t stripes, int slotCount)
        : fill(std::move(memberFill)), memberCount(members), windowStripes(stripes),
          slots(static_cast<std::size_t>(slotCount))
    {
        for (Slot& slot : slots) {
            slot.buffer = std::make_unique_for_overwrite<std::byte[]>(windowBytes);
        }
    }

    int indexOf(std::int64_t window) const
    {
        return static_cast<int>(window % static_cast<std::int64_t>(slots.size()));
    }
    Slot& slotOf(std::int64_t window) { return slots[static_cast<std::size_t>(indexOf(window))]; }

    // Fixes the extent of the next window, the same for every member
    // whichever reaches it first.
    void defineNext()
    {
        Slot& slot = slotOf(defined);
        slot.first = nextFirst;
        slot.stripes = std::min(windowStripes, end - nextFirst);
        slot.membersDone = 0;
        nextFirst += slot.stripes;
        ++defined;
    }

    bool mayRead(std::int64_t window) const
    {
        return window < released + static_cast<std::int64_t>(slots.size()) &&
               (window < defined || nextFirst < end);
    }

    bool ready() const
    {
        return released < defined &&
               slots[static_cast<std::size_t>(indexOf(released))].membersDone == memberCount;
    }

    void serve(std::vector<Part>& parts);

    const std::shared_ptr<Fill> fill;
    const std::size_t memberCount;
    const std::int64_t windowStripes;

    std::mutex mutex;
    std::condition_variable work; // a slot came free, the end moved, or the reader is going
    std::condition_variable done; // a member finished a window, or a thread ended
    std::vector<Slot> slots;
    std::int64_t defined = 0;   // windows whose extent is fixed
    std::int64_t nextFirst = 0; // the first stripe of the window to define next
    std::int64_t released = 0;  // windows the caller has handed back
    std::int64_t end = 0;
    int threadsRunning = 0;
    std::atomic<bool> stopping = false;
};

void WindowReader::Shared::serve(std::vector<Part>& parts)
{
    std::int64_t window = 0;
    std::unique_lock lock(mutex);
    for (;;) {
        work.wait(lock, [&] { return stopping || mayRead(window); });
        if (stopping) {
            break;
        }
        if (window == defined) {
            defineNext();
        }
        const int index = indexOf(window);
        Slot& slot = slots[static_cast<std::size_t>(index)];
        std::byte* const buffer = slot.buffer.get();
        const std::int64_t first = slot.first;
        const std::int64_t stripes = slot.stripes;
        lock.unlock();
        // What the fill finds it keeps by slot and member; the caller looks
        // at it only once membersDone, under the lock, counts the member.
        for (Part& part : parts) {
            if (stopping) {
                break;
            }
            fill->read(index, part.member, part.file.get(), buffer, first, stripes);
        }
        lock.lock();
        slot.membersDone += parts.size();
        if (slot.membersDone == memberCount) {
            done.notify_all();
        }
        ++window;
    }
}

WindowReader::WindowReader(std::shared_ptr<Fill> fill, const std::vector<int>& members,
                           std::size_t windowBytes, std::int64_t windowStripes, int slots)
{
    bool threaded = slots > 0;
    const std::size_t count = members.size();
    const auto threadCount = static_cast<std::size_t>(
        std::min<std::size_t>(count, static_cast<std::size_t>(MaxReadingThreads)));
    // Descriptors first: without enough of them the members are read on the
    // calling thread, as on a single processor.
    std::vector<std::vector<Part>> partsByThread(threaded ? threadCount : 0);
    for (std::size_t i = 0; i < count && threaded; ++i) {
        FileHandle file = duplicate(members[i]);
        if (!file.isOpen()) {
            threaded = false;
            partsByThread.clear();
            break;
        }
        // Doubles the kernel's readahead, as cat asks for it.
        ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        partsByThread[i % threadCount].push_back(Part{i, std::move(file)});
    }
    m_shared = std::make_shared<Shared>(std::move(fill), count, windowBytes, windowStripes,
                                        threaded ? slots : 1);
    m_threaded = threaded;
    if (!threaded) {
        m_members = members;
        return;
    }
    for (std::vector<Part>& parts : partsByThread) {
        {
            const std::lock_guard lock(m_shared->mutex);
            ++m_shared->threadsRunning;
        }
        ++g_readingThreads;
        try {
            startWithoutSignals([shared = m_shared, parts = std::move(parts)]() mutable {
                ::pthread_setname_np(::pthread_self(), "quill-read");
                shared->serve(parts);
                // Its descriptors are closed before it counts as ended, so
                // that a join leaves none open behind it.
                parts.clear();
                {
                    const std::lock_guard lock(shared->mutex);
                    --shared->threadsRunning;
                    shared->done.notify_all();
                }
                shared.reset();
                --g_readingThreads;
            });
        } catch (...) {
            --g_readingThreads;
            {
                const std::lock_guard lock(m_shared->mutex);
                --m_shared->threadsRunning;
            }
            stop();
            throw;
        }
    }
}

WindowReader::~WindowReader()
{
    stop();
}

void WindowReader::stop()
{
    if (!m_threaded) {
        return;
    }
    std::unique_lock lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->work.notify_all();
    // Reads that are merely under way end within the grace; one stuck in the
    // kernel is left to its thread, which frees what it holds when it returns.
    m_shared->done.wait_for(lock, StuckReadGrace, [this] { return m_shared->threadsRunning == 0; });
}

int WindowReader::slots() const
{
    return m_threaded ? static_cast<int>(m_shared->slots.size()) : 0;
}

const WindowReader::Window* WindowReader::next(std::int64_t end, const KeepWaiting& keepWaiting)
{
    Shared& shared = *m_shared;
    if (!m_threaded) {
        // On the calling thread, member after member.
        shared.end = std::max(shared.end, end);
        shared.defineNext();
        const Shared::Slot& slot = shared.slots[0];
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            shared.fill->read(0, i, m_members[i], slot.buffer.get(), slot.first, slot.stripes);
        }
        m_window = Window{0, slot.buffer.get(), slot.first, slot.stripes};
        return &m_window;
    }

    std::unique_lock lock(shared.mutex);
    if (m_taken) {
        m_taken = false;
        ++shared.released;
    }
    shared.end = std::max(shared.end, end);
    shared.work.notify_all();
    auto deadline = std::chrono::steady_clock::now() + WaitingInterval;
    while (!shared.ready()) {
        if (shared.done.wait_until(lock, deadline) == std::cv_status::timeout && !shared.ready()) {
            lock.unlock();
            const bool go = keepWaiting();
            lock.lock();
            if (!go) {
                return nullptr;
            }
            deadline = std::chrono::steady_clock::now() + WaitingInterval;
        }
    }
    m_taken = true;
    const int index = shared.indexOf(shared.released);
    const Shared::Slot& slot = shared.slots[static_cast<std::size_t>(index)];
    m_window = Window{index, slot.buffer.get(), slot.first, slot.stripes};
    return &m_window;
}

std::size_t windowBytesFor(std::size_t memberCount, int slots)
{
    constexpr std::size_t PerMember = std::size_t{256} << 10;
    constexpr std::size_t MiB = std::size_t{1} << 20;
    // Read ahead, a window fits the processor's cache while it is written
    // out. In step on a single processor, every window costs a few switches
    // between threads, which a larger one spreads over more bytes.
    const std::size_t least = slots > 1 ? MiB : 4 * MiB;
    return std::clamp(memberCount * PerMember, least, 12 * MiB);
}

int readingThreadsAlive()
{
    return g_readingThreads;
}

} // namespace quill::join
