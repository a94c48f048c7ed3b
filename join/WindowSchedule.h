#pragma once

#include "join/FileHandle.h"
#include "join/FileLayer.h"
#include "join/WindowFill.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quill::join {

// One member's file as the reading side holds it: a descriptor of its own.
struct MemberFile {
    std::size_t member = 0;
    FileHandle file;
    CachedReading cached = CachedReading::Never; // how the pass may read it
};

// Where a member's own thread keeps it: the thread, and the index in the
// thread's files.
struct Seat {
    std::size_t thread = 0;
    std::size_t index = 0;
};

// The windows being read on threads, and who reads what of them: shared by
// the reader, the pass and the members' threads, so that a thread still in a
// read when the reader goes keeps it until the read returns.
//
// The pass goes through the windows in order as far as the slots and the end
// the caller asked for allow, and reads every member's part that is in
// memory already: from a file kept in memory, or what a read that never
// waits for a disk can take. Whatever else it hands to the member's own
// thread (up to WindowReader::MaxReadingThreads, a thread taking several
// members otherwise), each member at its own pace. Members in memory are
// thus copied by one thread beside the one that writes, not by many that
// take turns on the writer's processor, and members on disks are still all
// read at once. Reading ahead, the pass is a thread of its own; in step, it
// runs in next(), on the calling thread.
class WindowSchedule {
public:
    using KeepWaiting = std::function<bool()>;

    // How often keepWaiting is asked while next() waits.
    static constexpr auto WaitingInterval = std::chrono::milliseconds(100);

    WindowSchedule(std::shared_ptr<WindowFill> fill, std::size_t members, std::size_t windowBytes,
                   std::int64_t windowLength, int slotCount, std::size_t threadCount,
                   std::vector<Seat> seats);

    // The pass on a thread of its own, until stopped.
    void pass(std::vector<MemberFile>& members);
    // Makes next() run the pass on the calling thread, over `members`.
    void passInNext(std::vector<MemberFile> members);
    // A member thread's loop: reads what the pass hands it, until stopped.
    void serve(std::size_t thread, std::vector<MemberFile>& files);

    // A thread that runs pass() or serve() counts itself in and out, so that
    // stop() knows when none runs any more.
    void threadStarts();
    void threadEnds();

    // Hands back the window taken before, lets the reading go on up to step
    // `end` (never less than before), and returns the slot of the next
    // window once every member has read its part; -1 when keepWaiting gave up
    // first, in which case the next call waits for the same window.
    int next(std::int64_t end, const KeepWaiting& keepWaiting);
    // The extent of the window in `slot`, and its buffer.
    std::byte* buffer(int slot) const { return slotAt(slot).buffer.get(); }
    std::int64_t first(int slot) const { return slotAt(slot).first; }
    std::int64_t count(int slot) const { return slotAt(slot).count; }
    int slots() const { return static_cast<int>(m_slots.size()); }

    // Stops every thread: reads that are merely under way end within the
    // grace; one stuck in the kernel is left to its thread.
    void stop(std::chrono::milliseconds grace);

    // The one window read on the calling thread, when there are no threads.
    int defineInline(std::int64_t end);
    WindowFill& fill() const { return *m_fill; }

private:
    struct Slot {
        std::unique_ptr<std::byte[]> buffer;
        std::int64_t first = 0;
        std::int64_t count = 0;
        std::size_t membersDone = 0;
    };

    // A member's part of a window the pass left to the member's thread.
    struct Handed {
        int slot = 0;
        std::size_t index = 0; // in the thread's files
    };

    // What the pass hands one member thread, in the order it is to read it.
    struct Queue {
        std::condition_variable wake;
        std::deque<Handed> handed;
    };

    struct PassScratch {
        std::vector<std::size_t> handing;
        std::vector<bool> busy; // by index in the pass's members
    };

    const Slot& slotAt(int slot) const { return m_slots[static_cast<std::size_t>(slot)]; }
    int indexOf(std::int64_t window) const;
    void defineNext();
    bool mayDefine() const;
    bool ready() const;
    // Defines the next window, reads what of it is in memory and hands the
    // rest to the members' threads; called with the lock held, and only
    // when mayDefine().
    void passWindow(std::unique_lock<std::mutex>& lock, std::vector<MemberFile>& members,
                    PassScratch& scratch);

    const std::shared_ptr<WindowFill> m_fill;
    const std::size_t m_memberCount;
    const std::int64_t m_windowLength;
    const std::vector<Seat> m_seats; // by member; unused for members only the pass reads

    std::mutex m_mutex;
    std::condition_variable m_work; // a slot came free, the end moved, or the reader is going
    std::condition_variable m_done; // a member finished a window, or a thread ended
    std::vector<Slot> m_slots;
    std::vector<std::unique_ptr<Queue>> m_queues; // by member thread
    std::vector<int> m_pending;                   // by member: parts handed, not yet read
    std::int64_t m_defined = 0;                   // windows whose extent is fixed
    std::int64_t m_nextFirst = 0;                 // the first step of the window to define next
    std::int64_t m_released = 0;                  // windows the caller has handed back
    bool m_taken = false;                         // the caller holds window m_released
    std::int64_t m_end = 0;
    int m_threadsRunning = 0;
    std::atomic<bool> m_stopping = false;

    // In step, the pass runs inside next() on the calling thread: on a
    // single processor a thread of its own would only take turns with it.
    bool m_passInline = false;
    std::vector<MemberFile> m_inlineMembers;
    PassScratch m_inlineScratch;
};

} // namespace quill::join
