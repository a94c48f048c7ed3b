/*
 * Moves windows through a ring of slots: a pass defines the next window and reads what it may
 * itself, reading threads read the parts handed to their queues, and next() gives out the windows
 * in order, each once all its members are counted. Windows numbered below m_released are handed
 * back, those below m_defined have been given a slot. With threads, one mutex guards these
 * counters, the slots and the queues, and is let go during reads. Each threadStarts() needs its
 * threadEnds(), which stop() waits for.
 */
#include "join/WindowSchedule.h"

#include <algorithm>
#include <utility>

namespace quill::join {

WindowSchedule::WindowSchedule(std::shared_ptr<WindowFill> fill, std::size_t members,
                               std::size_t windowBytes, std::int64_t windowLength, int slotCount,
                               std::size_t threadCount, std::vector<Seat> seats)
    : m_fill(std::move(fill)), m_memberCount(members), m_windowLength(windowLength),
      m_seats(std::move(seats)), m_slots(static_cast<std::size_t>(slotCount)), m_pending(members)
{
    for (Slot& slot : m_slots) {
        slot.buffer = std::make_unique_for_overwrite<std::byte[]>(windowBytes);
    }
    for (std::size_t i = 0; i < threadCount; ++i) {
        m_queues.push_back(std::make_unique<Queue>());
    }
}

// With 3 slots, windows 1, 4 and 7 all use slot 1.
int WindowSchedule::indexOf(std::int64_t window) const
{
    return static_cast<int>(window % static_cast<std::int64_t>(m_slots.size()));
}

// The window that reaches m_end may be short: with a length of 4 and an end of 10, the windows get
// 4, 4 and 2 steps. If m_end grows later, the next window starts at 10.
void WindowSchedule::defineNext()
{
    Slot& slot = m_slots[static_cast<std::size_t>(indexOf(m_defined))];
    slot.first = m_nextFirst;
    slot.count = std::min(m_windowLength, m_end - m_nextFirst);
    slot.membersDone = 0;
    m_nextFirst += slot.count;
    ++m_defined;
}

// With 3 slots and 2 windows released, windows up to number 4 may be defined; window 5 would
// overwrite the slot of window 2, which is not handed back yet.
bool WindowSchedule::mayDefine() const
{
    return m_defined < m_released + static_cast<std::int64_t>(m_slots.size()) &&
           m_nextFirst < m_end;
}

// Without the first comparison, the full membersDone left in a slot by a released window would
// pass for that of the window still to be defined there.
bool WindowSchedule::ready() const
{
    return m_released < m_defined &&
           m_slots[static_cast<std::size_t>(indexOf(m_released))].membersDone == m_memberCount;
}

void WindowSchedule::threadStarts()
{
    const std::lock_guard lock(m_mutex);
    ++m_threadsRunning;
}

void WindowSchedule::threadEnds()
{
    const std::lock_guard lock(m_mutex);
    --m_threadsRunning;
    m_done.notify_all();
}

void WindowSchedule::pass(std::vector<MemberFile>& members)
{
    PassScratch scratch;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [&] { return m_stopping || mayDefine(); });
        if (m_stopping) {
            break;
        }
        passWindow(lock, members, scratch);
    }
}

void WindowSchedule::passInNext(std::vector<MemberFile> members)
{
    m_passInline = true;
    m_inlineMembers = std::move(members);
}

void WindowSchedule::passWindow(std::unique_lock<std::mutex>& lock,
                                std::vector<MemberFile>& members, PassScratch& scratch)
{
    const int index = indexOf(m_defined);
    defineNext();
    Slot& slot = m_slots[static_cast<std::size_t>(index)];
    std::byte* const buffer = slot.buffer.get();
    const std::int64_t first = slot.first;
    const std::int64_t count = slot.count;
    // A member whose thread is still behind is left to it, so that a disk is
    // read in order by one thread and its readahead holds.
    scratch.busy.clear();
    for (const MemberFile& member : members) {
        // Only a pass adds to m_pending, so a member found idle here stays idle while the lock is
        // dropped.
        scratch.busy.push_back(member.cached == CachedReading::Try && m_pending[member.member] > 0);
    }
    lock.unlock();
    // What the fill finds it keeps for the caller, who looks at it only once
    // membersDone, under the lock, counts the member.
    std::size_t readHere = 0;
    scratch.handing.clear();
    for (std::size_t i = 0; i < members.size(); ++i) {
        MemberFile& member = members[i];
        // Members not reached are neither read nor handed on, so this window never becomes ready.
        if (m_stopping) {
            break;
        }
        bool read = false;
        if (member.cached == CachedReading::Always) {
            m_fill->read(index, member.member, member.file.get(), buffer, first, count);
            read = true;
        } else if (member.cached == CachedReading::Try && !scratch.busy[i]) {
            const WindowFill::Cached cached =
                m_fill->readCached(index, member.member, member.file.get(), buffer, first, count);
            read = cached == WindowFill::Cached::Read;
            if (cached == WindowFill::Cached::Unsupported) {
                // Holds for later windows too, which then go straight to the member's thread.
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
        Queue& queue = *m_queues[m_seats[member].thread];
        queue.handed.push_back(Handed{index, m_seats[member].index});
        ++m_pending[member];
        queue.wake.notify_one();
    }
    if (slot.membersDone == m_memberCount) {
        m_done.notify_all();
    }
}

void WindowSchedule::serve(std::size_t thread, std::vector<MemberFile>& files)
{
    Queue& queue = *m_queues[thread];
    std::unique_lock lock(m_mutex);
    for (;;) {
        queue.wake.wait(lock, [&] { return m_stopping || !queue.handed.empty(); });
        if (m_stopping) {
            break;
        }
        const Handed handed = queue.handed.front();
        queue.handed.pop_front();
        Slot& slot = m_slots[static_cast<std::size_t>(handed.slot)];
        std::byte* const buffer = slot.buffer.get();
        const std::int64_t first = slot.first;
        const std::int64_t count = slot.count;
        MemberFile& file = files[handed.index];
        lock.unlock();
        // The slot cannot be redefined during this read: its window is not ready, and so not
        // released, until this part is counted.
        m_fill->read(handed.slot, file.member, file.file.get(), buffer, first, count);
        lock.lock();
        --m_pending[file.member];
        if (++slot.membersDone == m_memberCount) {
            m_done.notify_all();
        }
    }
}

int WindowSchedule::next(std::int64_t end, const KeepWaiting& keepWaiting)
{
    std::unique_lock lock(m_mutex);
    // Only a window that was given out is released, so a call after a give-up waits for the same
    // one.
    if (m_taken) {
        m_taken = false;
        ++m_released;
    }
    m_end = std::max(m_end, end);
    if (m_passInline) {
        if (mayDefine()) {
            passWindow(lock, m_inlineMembers, m_inlineScratch);
        }
    } else {
        m_work.notify_all();
    }
    // The deadline is kept across wakeups, so that parts finished for other windows cannot put off
    // keepWaiting().
    auto deadline = std::chrono::steady_clock::now() + WaitingInterval;
    while (!ready()) {
        if (m_done.wait_until(lock, deadline) == std::cv_status::timeout && !ready()) {
            lock.unlock();
            const bool go = keepWaiting();
            lock.lock();
            if (!go) {
                return -1;
            }
            deadline = std::chrono::steady_clock::now() + WaitingInterval;
        }
    }
    m_taken = true;
    return indexOf(m_released);
}

// Takes no lock and returns slot 0, so it suits only a schedule with one slot and no threads.
int WindowSchedule::defineInline(std::int64_t end)
{
    m_end = std::max(m_end, end);
    defineNext();
    return 0;
}

void WindowSchedule::stop(std::chrono::milliseconds grace)
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_work.notify_all();
    for (const auto& queue : m_queues) {
        queue->wake.notify_all();
    }
    // A read stuck beyond the grace does not hold up the caller; its thread sees m_stopping once
    // the read returns.
    m_done.wait_for(lock, grace, [this] { return m_threadsRunning == 0; });
    m_inlineMembers.clear();
}

} // namespace quill::join
