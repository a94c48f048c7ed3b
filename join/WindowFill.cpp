/*
 * Supplies the default refusal of cached reads and turns the result of a tried one into a verdict.
 */
#include "join/WindowFill.h"

#include <cerrno>

namespace quill::join {

WindowFill::Cached WindowFill::readCached(int, std::size_t, int, std::byte*, std::int64_t,
                                          std::int64_t)
{
    return Cached::Unsupported;
}

WindowFill::Cached WindowFill::outcome(const ReadResult& read, std::int64_t wanted)
{
    if (read.count == wanted) {
        return Cached::Read;
    }
    // A short read without failure counts as NotCached.
    return read.failed && read.errorNumber == EOPNOTSUPP ? Cached::Unsupported : Cached::NotCached;
}

} // namespace quill::join
