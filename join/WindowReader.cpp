#include "join/WindowReader.h"

#include "join/FileHandle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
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
    CachedReading cached = CachedReading::Never; // the pass's only
};

} // namespace

WindowReader::Fill::Cached WindowReader::Fill::readCached(int, std::size_t, int, std::byte*,
                                                          std::int64_t, std::int64_t)
{
    return Cached::Unsupported;
}

WindowReader::Fill::Cached WindowReader::Fill::outcome(const ReadResult& read,
                                                       std::int64_t wanted)
{
    if (read.count == wanted) {
        return Cached::Read;
    }
    return read.failed && read.errorNumber == EOPNOTSUPP ? Cached::Unsupported : Cached::NotCached;
}

struct WindowReader::Shared {
    struct Slot {
        std::unique_ptr<std::byte[]> buffer;
        std::int64_t first = 0;
        std::int64_t stripes = 0;
        std::size_t membersDone = 0;
    };

    // A member's part of a window the pass left to the member's thread.
    struct Handed {
        int slot = 0;
        std::size_t part = 0; // in the thread's parts
    };

    // What the pass hands one member thread, in the order it is to read it.
    struct Queue {
        std::condition_variable wake;
        std::deque<Handed> handed;
    };

    // Where each member's thread holds it: thread, and part in it.
    struct Place {
        std::size_t thread = 0;
        std::size_t part = 0;
    };

    Shared(std::shared_ptr<Fill> memberFill, std::size_t members, std::size_t windowBytes,
           std::int64_t stripes, int slotCount, std::size_t threadCount,
           std::vector<Place> memberPlaces)
        : fill(std::move(memberFill)), memberCount(members), windowStripes(stripes),
          places(std::move(memberPlaces)), slots(static_cast<std::size_t>(slotCount)),
          pending(members)
    {
        for (Slot& slot : slots) {
            slot.buffer = std::make_unique_for_overwrite<std::byte[]>(windowBytes);
        }
        for (std::size_t i = 0; i < threadCount; ++i) {
            queues.push_back(std::make_unique<Queue>());
        }
    }

    int indexOf(std::int64_t window) const
    {
        return static_cast<int>(window % static_cast<std::int64_t>(slots.size()));
    }

    // Fixes the extent of the next window.
    void defineNext()
    {
        Slot& slot = slots[static_cast<std::size_t>(indexOf(defined))];
        slot.first = nextFirst;
        slot.stripes = std::min(windowStripes, end - nextFirst);
        slot.membersDone = 0;
        nextFirst += slot.stripes;
        ++defined;
    }

    bool mayDefine() const
    {
        return defined < released + static_cast<std::int64_t>(slots.size()) && nextFirst < end;
    }

    bool ready() const
    {
        return released < defined &&
               slots[static_cast<std::size_t>(indexOf(released))].membersDone == memberCount;
    }

    struct PassScratch {
        std::vector<std::size_t> handing;
        std::vector<bool> busy; // by place in the pass's members
    };

    // Goes through the windows on a thread of its own, as far as it may.
    void pass(std::vector<Part>& members);
    // Defines the next window, reads what of it is in memory and hands the
    // rest to the members' threads; called with the lock held, and only
    // when mayDefine().
    void passWindow(std::unique_lock<std::mutex>& lock, std::vector<Part>& members,
                    PassScratch& scratch);
    void serve(std::size_t thread, std::vector<Part>& parts);

    const std::shared_ptr<Fill> fill;
    const std::size_t memberCount;
    const std::int64_t windowStripes;
    const std::vector<Place> places; // by member; unused for members only the pass reads

    std::mutex mutex;
    std::condition_variable work; // a slot came free, the end moved, or the reader is going
    std::condition_variable done; // a member finished a window, or a thread ended
    std::vector<Slot> slots;
    std::vector<std::unique_ptr<Queue>> queues; // by member thread
    std::vector<int> pending;                   // by member: parts handed, not yet read
    std::int64_t defined = 0;   // windows whose extent is fixed
    std::int64_t nextFirst = 0; // the first stripe of the window to define next
    std::int64_t released = 0;  // windows the caller has handed back
    std::int64_t end = 0;
    int threadsRunning = 0;
    std::atomic<bool> stopping = false;

    // In step, the pass runs inside next() on the calling thread: on a
    // single processor a thread of its own would only take turns with it.
    bool passInline = false;
    std::vector<Part> inlineMembers;
    PassScratch inlineScratch;
};

void WindowReader::Shared::pass(std::vector<Part>& members)
{
    PassScratch scratch;
    std::unique_lock lock(mutex);
    for (;;) {
        work.wait(lock, [&] { return stopping || mayDefine(); });
        if (stopping) {
            break;
        }
        passWindow(lock, members, scratch);
    }
}

void WindowReader::Shared::passWindow(std::unique_lock<std::mutex>& lock,
                                      std::vector<Part>& members, PassScratch& scratch)
{
    const int index = indexOf(defined);
    defineNext();
    Slot& slot = slots[static_cast<std::size_t>(index)];
    std::byte* const buffer = slot.buffer.get();
    const std::int64_t first = slot.first;
    const std::int64_t stripes = slot.stripes;
    // A member whose thread is still behind is left to it, so that a disk is
    // read in order by one thread and its readahead holds.
    scratch.busy.clear();
    for (const Part& member : members) {
        scratch.busy.push_back(member.cached == CachedReading::Try && pending[member.member] > 0);
    }
    lock.unlock();
    // What the fill finds it keeps by slot and member; the caller looks at it
    // only once membersDone, under the lock, counts the member.
    std::size_t readHere = 0;
    scratch.handing.clear();
    for (std::size_t i = 0; i < members.size(); ++i) {
        Part& member = members[i];
        if (stopping) {
            break;
        }
        bool read = false;
        if (member.cached == CachedReading::Always) {
            fill->read(index, member.member, member.file.get(), buffer, first, stripes);
            read = true;
        } else if (member.cached == CachedReading::Try && !scratch.busy[i]) {
            const Fill::Cached cached =
                fill->readCached(index, member.member, member.file.get(), buffer, first, stripes);
            read = cached == Fill::Cached::Read;
            if (cached == Fill::Cached::Unsupported) {
                member.cached = CachedReading::Never;
                member.file = FileHandle();
            }
        }
        if (read) {
            ++readHere;
        } else {
            scratch.handing.push_back(member.member);
        }
    }
    lock.lock();
    slot.membersDone += readHere;
    for (const std::size_t member : scratch.handing) {
        Queue& queue = *queues[places[member].thread];
        queue.handed.push_back(Handed{index, places[member].part});
        ++pending[member];
        queue.wake.notify_one();
    }
    if (slot.membersDone == memberCount) {
        done.notify_all();
    }
}

void WindowReader::Shared::serve(std::size_t thread, std::vector<Part>& parts)
{
    Queue& queue = *queues[thread];
    std::unique_lock lock(mutex);
    for (;;) {
        queue.wake.wait(lock, [&] { return stopping || !queue.handed.empty(); });
        if (stopping) {
            break;
        }
        const Handed handed = queue.handed.front();
        queue.handed.pop_front();
        Slot& slot = slots[static_cast<std::size_t>(handed.slot)];
        std::byte* const buffer = slot.buffer.get();
        const std::int64_t first = slot.first;
        const std::int64_t stripes = slot.stripes;
        Part& part = parts[handed.part];
        lock.unlock();
        fill->read(handed.slot, part.member, part.file.get(), buffer, first, stripes);
        lock.lock();
        --pending[part.member];
        if (++slot.membersDone == memberCount) {
            done.notify_all();
        }
    }
}

WindowReader::WindowReader(std::shared_ptr<Fill> fill, const std::vector<int>& members,
                           std::size_t windowBytes, std::int64_t windowStripes, int slots,
                           const std::vector<CachedReading>& cached)
{
    bool threaded = slots > 0;
    const std::size_t count = members.size();
    const auto how = [&](std::size_t member) {
        return cached.empty() ? CachedReading::Never : cached[member];
    };
    std::size_t ownThreads = 0; // members that need a thread of their own
    for (std::size_t i = 0; i < count; ++i) {
        ownThreads += how(i) != CachedReading::Always;
    }
    const std::size_t threadCount =
        std::min(ownThreads, static_cast<std::size_t>(MaxReadingThreads));
    // Descriptors first: without enough of them the members are read on the
    // calling thread, as on a single processor.
    const auto ownCopy = [&](int fd) {
        FileHandle file = duplicate(fd);
        if (!file.isOpen()) {
            threaded = false;
        } else {
            // Doubles the kernel's readahead, as cat asks for it.
            ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        return file;
    };
    std::vector<Part> passParts;
    std::vector<std::vector<Part>> partsByThread(threadCount);
    std::vector<Shared::Place> places(count);
    for (std::size_t i = 0, own = 0; i < count && threaded; ++i) {
        passParts.push_back(Part{i, how(i) == CachedReading::Never ? FileHandle() : ownCopy(members[i]),
                                 how(i)});
        if (how(i) != CachedReading::Always) {
            const std::size_t thread = own++ % threadCount;
            places[i] = Shared::Place{thread, partsByThread[thread].size()};
            partsByThread[thread].push_back(Part{i, ownCopy(members[i])});
        }
    }
    if (!threaded) {
        passParts.clear();
        partsByThread.clear();
    }
    m_shared = std::make_shared<Shared>(std::move(fill), count, windowBytes, windowStripes,
                                        threaded ? slots : 1, threaded ? threadCount : 0,
                                        std::move(places));
    m_threaded = threaded;
    if (!threaded) {
        m_members = members;
        return;
    }
    const auto start = [this](auto body) {
        {
            const std::lock_guard lock(m_shared->mutex);
            ++m_shared->threadsRunning;
        }
        ++g_readingThreads;
        try {
            startWithoutSignals([shared = m_shared, body = std::move(body)]() mutable {
                ::pthread_setname_np(::pthread_self(), "quill-read");
                body(*shared);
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
    };
    // Each body closes its descriptors before its thread counts as ended, so
    // that a join leaves none open behind it.
    for (std::size_t thread = 0; thread < partsByThread.size(); ++thread) {
        start([thread, parts = std::move(partsByThread[thread])](Shared& shared) mutable {
            shared.serve(thread, parts);
            parts.clear();
        });
    }
    if (slots == 1) {
        m_shared->passInline = true;
        m_shared->inlineMembers = std::move(passParts);
        return;
    }
    start([parts = std::move(passParts)](Shared& shared) mutable {
        shared.pass(parts);
        parts.clear();
    });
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
    for (const auto& queue : m_shared->queues) {
        queue->wake.notify_all();
    }
    // Reads that are merely under way end within the grace; one stuck in the
    // kernel is left to its thread, which frees what it holds when it returns.
    m_shared->done.wait_for(lock, StuckReadGrace, [this] { return m_shared->threadsRunning == 0; });
    m_shared->inlineMembers.clear();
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
    if (shared.passInline) {
        if (shared.mayDefine()) {
            shared.passWindow(lock, shared.inlineMembers, shared.inlineScratch);
        }
    } else {
        shared.work.notify_all();
    }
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
