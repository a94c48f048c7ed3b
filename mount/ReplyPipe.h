#pragma once

#include "join/FileHandle.h"

#include <cstddef>
#include <cstdint>

namespace quill::mount {

// The system's page: the unit in which a pipe holds what is spliced into it.
std::size_t pageSize();

// A pipe that holds a read's reply on its way from the members to
// /dev/fuse: the pages of a member's file are moved into it (splice) rather
// than copied into the process, and the reply is moved on from it. Filled
// before anything is sent, so that a member that fails leaves the request
// unanswered and free to be read as always. One pipe serves one thread.
class ReplyPipe {
public:
    // Throws quill::Error when the system gives no pipe.
    ReplyPipe();

    // Whether the pipe can hold `pages` buffers (a member's bytes take one
    // for each page of its file they touch), grown to that where the system
    // allows it.
    bool holds(std::size_t pages);
    // Moves `length` bytes of `fd` from `position` on into the pipe, behind
    // those already there; false where a read fails, the file ends before
    // them or the pipe is full. The pipe then holds some of them and is to
    // be thrown away.
    bool take(int fd, std::int64_t position, std::int64_t length);
    // Whether anything is left in the pipe (or that cannot be told).
    bool holdsBytes() const;

    // The end the reply is taken from.
    int readEnd() const { return m_read.get(); }

private:
    join::FileHandle m_read;
    join::FileHandle m_write;
    std::size_t m_pages = 0;
};

} // namespace quill::mount
