#pragma once

#include "join/FileLayer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quill::join {

// Reads windows of consecutive stripes from every member at once, so that
// every member disk is kept busy while the caller writes.
//
// The pass goes through the windows in order as far as the slots and the
// end the caller asked for allow, and reads every member's part that is in
// memory already: from a file kept in memory, or what a read that never
// waits for a disk can take. Whatever else it hands to the member's own
// reading thread (one per member, up to MaxReadingThreads, a thread taking
// several members otherwise), each member at its own pace. A member's part
// of a window is one sequential range of that member. So members in memory
// are copied by one thread beside the one that writes, not by many that take
// turns on the writer's processor, and members on disks are still all read
// at once. Reading ahead, the pass is a thread of its own; in step, it runs
// in next(), on the calling thread.
//
// Threads rather than io_uring: on files in the page cache io_uring copies on
// the thread that submits, which is the one that writes, so the copies in and
// out of the window could not overlap; on disks and FUSE files it hands each
// read to a kernel worker, which is a thread per read in flight anyway. Plain
// threads give both, and a read stuck in the kernel stays the business of
// the one thread that made it.
//
// A read can hang for as long as a dying disk takes, and a thread in the
// kernel cannot be stopped. So the buffers, the Fill and the descriptors (the
// reader's own duplicates of the members') are shared by the threads and the
// reader: when the reader goes, a thread still in a read is left to itself
// and frees them once the read returns; the caller never waits for it longer
// than StuckReadGrace.
class WindowReader {
public:
    // Reads one member's part of a window. Shared with the reading threads,
    // which may outlive the reader: it must hold nothing its creator frees.
    class Fill {
    public:
        enum class Cached { Read, NotCached, Unsupported };

        virtual ~Fill() = default;
        // Reads `member`'s blocks of stripes [first, first + stripes) from
        // `fd` into `buffer`, the slot's; on a reading thread. What it
        // found it keeps by slot and member, for the caller to look at once
        // next() hands that slot out.
        virtual void read(int slot, std::size_t member, int fd, std::byte* buffer,
                          std::int64_t first, std::int64_t stripes) = 0;
        // The same, but only if every byte of it is in memory already
        // (FileLayer::readCachedVectorAt): Read when it was, NotCached when
        // read() is still to be called, Unsupported when the member's file
        // cannot tell.
        virtual Cached readCached(int slot, std::size_t member, int fd, std::byte* buffer,
                                  std::int64_t first, std::int64_t stripes);

    protected:
        // What a cached read of `wanted` bytes that ended as `read` found.
        static Cached outcome(const ReadResult& read, std::int64_t wanted);
    };

    struct Window {
        int slot = 0;
        std::byte* buffer = nullptr;
        std::int64_t first = 0;
        std::int64_t stripes = 0;
    };

    // Gives up on the window being waited for when it returns false; called
    // about every WaitingInterval while the caller waits.
    using KeepWaiting = std::function<bool()>;

    static constexpr auto WaitingInterval = std::chrono::milliseconds(100);
    static constexpr auto StuckReadGrace = std::chrono::milliseconds(500);
    static constexpr int MaxReadingThreads = 64;
    static constexpr int ReadAheadSlots = 3;

    // Windows of up to `windowStripes` stripes from stripe 0 on, each into a
    // buffer of `windowBytes`, read on threads of their own into `slots`
    // buffers: with ReadAheadSlots the reading runs that many windows ahead
    // of the writing; with 1 every member is read at once, but only once the
    // window before is handed back, which keeps the one window in the
    // processor's cache on a single processor. With 0 slots each window is
    // read inside next(), on the calling thread, member after member; so it
    // is too when the descriptors for the threads cannot be had. `cached`
    // says for each member how the pass may read it (none: only its thread).
    WindowReader(std::shared_ptr<Fill> fill, const std::vector<int>& members,
                 std::size_t windowBytes, std::int64_t windowStripes, int slots,
                 const std::vector<CachedReading>& cached = {});
    ~WindowReader();
    WindowReader(const WindowReader&) = delete;
    WindowReader& operator=(const WindowReader&) = delete;

    // How many slots the windows are read into.
    int slots() const;

    // Hands back the window taken before, lets the reading go on up to
    // stripe `end` (never less than before), and returns the next window once
    // every member has read its part; null when keepWaiting gave up first,
    // in which case the next call waits for the same window.
    const Window* next(std::int64_t end, const KeepWaiting& keepWaiting);

private:
    struct Shared;
    void stop();

    std::shared_ptr<Shared> m_shared;
    std::vector<int> m_members; // read on the calling thread when not threaded
    bool m_threaded = false;
    Window m_window;
    bool m_taken = false;
};

// The bytes of one window for a join of `memberCount` members read into
// `slots` windows: a request of 256 KiB or more on every member (the
// kernel's readahead reads on from there while the window is written), yet
// at most 12 MiB, so that three windows stay well within the join's memory
// bound for a thousand members.
std::size_t windowBytesFor(std::size_t memberCount, int slots);

// Reading threads of this process still alive, stuck reads included; for
// tests that wait for a read they released.
int readingThreadsAlive();

} // namespace quill::join
