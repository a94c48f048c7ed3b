#pragma once

#include "join/FileLayer.h"
#include "join/ReadingThreads.h"
#include "join/WindowFill.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quill::join {

class WindowSchedule;

// Reads windows of consecutive steps from every member at once, so that
// every member disk is kept busy while the caller writes: on reading threads
// (ReadingThreads.h) that hold descriptors of their own (OwnDescriptor.h),
// scheduled by a WindowSchedule; or, with no slots or no descriptors to be
// had, inside next() on the calling thread, member after member. A member's
// part of a window is one sequential range of that member.
//
// Threads rather than io_uring: on files in the page cache io_uring copies on
// the thread that submits, which is the one that writes, so the copies in and
// out of the window could not overlap; on disks and FUSE files it hands each
// read to a kernel worker, which is a thread per read in flight anyway. Plain
// threads give both, and a read stuck in the kernel stays the business of
// the one thread that made it. When the reader goes, such a thread is left
// to itself with the schedule, the fill and its descriptors, which it frees
// once the read returns; the caller never waits for it longer than
// StuckReadGrace.
class WindowReader {
public:
    using Fill = WindowFill;

    struct Window {
        int slot = 0;
        std::byte* buffer = nullptr;
        std::int64_t first = 0;
        std::int64_t count = 0;
    };

    // Gives up on the window being waited for when it returns false; called
    // about every WaitingInterval while the caller waits.
    using KeepWaiting = std::function<bool()>;

    static constexpr auto WaitingInterval = std::chrono::milliseconds(100);
    static constexpr auto StuckReadGrace = std::chrono::milliseconds(500);
    static constexpr int MaxReadingThreads = 64;
    static constexpr int ReadAheadSlots = 3;

    // Windows of up to `windowLength` steps from step 0 on, each into a
    // buffer of `windowBytes`, read into `slots` buffers: with ReadAheadSlots
    // the reading runs that many windows ahead of the writing; with 1 every
    // member is read at once, but only once the window before is handed back,
    // which keeps the one window in the processor's cache on a single
    // processor; with 0 on the calling thread. `cached` says for each member
    // how the pass may read it (none: only its thread).
    WindowReader(std::shared_ptr<Fill> fill, const std::vector<int>& members,
                 std::size_t windowBytes, std::int64_t windowLength, int slots,
                 const std::vector<CachedReading>& cached = {});
    ~WindowReader();
    WindowReader(const WindowReader&) = delete;
    WindowReader& operator=(const WindowReader&) = delete;

    // How many slots the windows are read into (0: on the calling thread).
    int slots() const;

    // Hands back the window taken before, lets the reading go on up to step
    // `end` (never less than before), and returns the next window once every
    // member has read its part; null when keepWaiting gave up first, in which
    // case the next call waits for the same window.
    const Window* next(std::int64_t end, const KeepWaiting& keepWaiting);

private:
    bool startThreads(const std::vector<int>& members, std::size_t windowBytes,
                      std::int64_t windowLength, int slots,
                      const std::vector<CachedReading>& cached);

    std::shared_ptr<Fill> m_fill;
    std::shared_ptr<WindowSchedule> m_schedule;
    std::vector<int> m_members; // read on the calling thread when not threaded
    bool m_threaded = false;
    Window m_window;
};

// The bytes of one window for a join of `memberCount` members read into
// `slots` windows: a request of 256 KiB or more on every member (the
// kernel's readahead reads on from there while the window is written), yet
// at most 12 MiB, so that three windows stay well within the join's memory
// bound for a thousand members. With `remote` members (NbdMember.h) at
// least 8 MiB.
std::size_t windowBytesFor(std::size_t memberCount, int slots, bool remote = false);

} // namespace quill::join
