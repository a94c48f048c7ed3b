#pragma once

#include "join/FileLayer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill::join {

// Reads one member's part of a window: what a copy gives the reading threads
// to do. Windows are counted in the copy's steps (stripes for WindowCopy,
// slices of blocks for SliceCopy): a window is `count` steps from step
// `first`, and a member's part of it is what that member gives to them.
// Shared with the reading threads, which may outlive the copy: a fill must
// own everything it uses.
class WindowFill {
public:
    enum class Cached { Read, NotCached, Unsupported };

    virtual ~WindowFill() = default;
    // Reads `member`'s part of the window in `slot` from `fd` into `buffer`,
    // the slot's; on a reading thread.
    virtual void read(int slot, std::size_t member, int fd, std::byte* buffer, std::int64_t first,
                      std::int64_t count) = 0;
    // The same, but only if every byte of it is in memory already
    // (FileLayer::readCachedVectorAt): Read when it was, NotCached when
    // read() is still to be called, Unsupported when the member's file
    // cannot tell.
    virtual Cached readCached(int slot, std::size_t member, int fd, std::byte* buffer,
                              std::int64_t first, std::int64_t count);

protected:
    // What a cached read of `wanted` bytes that ended as `read` found.
    static Cached outcome(const ReadResult& read, std::int64_t wanted);
};

// A fill that keeps what each member's read found as a Part: a window's
// results are its parts, one per member.
template <typename Part> class PartFill : public WindowFill {
public:
    PartFill(std::size_t members, int slots)
        : m_slots(static_cast<std::size_t>(std::max(slots, 1)), std::vector<Part>(members))
    {
    }

    // The parts of the window read into `slot`, by member; to be looked at
    // only once the reader has handed that window out.
    const std::vector<Part>& parts(int slot) const
    {
        return m_slots[static_cast<std::size_t>(slot)];
    }

    void read(int slot, std::size_t member, int fd, std::byte* buffer, std::int64_t first,
              std::int64_t count) final
    {
        readPart(partOf(slot, member), member, fd, buffer, first, count);
    }
    Cached readCached(int slot, std::size_t member, int fd, std::byte* buffer, std::int64_t first,
                      std::int64_t count) final
    {
        return readPartCached(partOf(slot, member), member, fd, buffer, first, count);
    }

protected:
    virtual void readPart(Part& part, std::size_t member, int fd, std::byte* buffer,
                          std::int64_t first, std::int64_t count) = 0;
    virtual Cached readPartCached(Part& part, std::size_t member, int fd, std::byte* buffer,
                                  std::int64_t first, std::int64_t count) = 0;

private:
    Part& partOf(int slot, std::size_t member)
    {
        return m_slots[static_cast<std::size_t>(slot)][member];
    }

    // By slot, then member: each member's part is written by the one thread
    // that reads that member's part of the window.
    std::vector<std::vector<Part>> m_slots;
};

} // namespace quill::join
