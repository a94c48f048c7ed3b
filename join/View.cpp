#include "join/View.h"

#include "join/FileSize.h"
#include "join/Messages.h"
#include "join/SectorRetry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace quill::join {

View::View(Layout layout, FileLayer& files)
    : m_layout(std::move(layout)), m_files(files), m_members(openImages(m_layout.images)),
      m_sizes(measure(m_members, files)), m_map(m_layout.blockSize, m_layout.offset, m_sizes)
{
}

std::int64_t View::read(std::int64_t position, std::byte* buffer, std::int64_t length) const
{
    if (position < 0 || length < 0) {
        throw std::invalid_argument("View::read: negative position or length");
    }
    if (position >= size() || length == 0) {
        return 0;
    }
    const std::int64_t end = std::min(size(), position + std::min(length, size() - position));

    // Walk the blocks in the order they stand in the output and collect, for
    // each member, the run of its bytes the range needs; a member's blocks
    // follow one another on it, so the whole run comes in one scattered read.
    std::vector<MemberRun> runs(m_map.memberCount());
    BlockPlace block = m_map.locate(position);
    std::int64_t at = position;
    while (true) {
        const std::int64_t blockEnd = std::min(end, block.outputPosition + block.length);
        const std::int64_t dataEnd = std::min(blockEnd, block.outputPosition + block.dataLength);
        if (at < dataEnd) {
            MemberRun& run = runs[block.member];
            const std::int64_t memberPosition = block.memberPosition + (at - block.outputPosition);
            if (run.bytes == 0) {
                run.start = memberPosition;
            } else if (run.start + run.bytes != memberPosition) {
                throw std::logic_error("View::read: a member's blocks do not follow one another");
            }
            run.parts.push_back(
                iovec{buffer + (at - position), static_cast<std::size_t>(dataEnd - at)});
            run.bytes += dataEnd - at;
        }
        // Where a member shorter than the first has no more bytes, the join
        // writes zeros.
        const std::int64_t zerosFrom = std::max(at, dataEnd);
        if (zerosFrom < blockEnd) {
            std::memset(buffer + (zerosFrom - position), 0,
                        static_cast<std::size_t>(blockEnd - zerosFrom));
        }
        at = blockEnd;
        if (at >= end) {
            break;
        }
        block = block.member + 1 < m_map.memberCount() ? m_map.place(block.member + 1, block.stripe)
                                                       : m_map.place(0, block.stripe + 1);
    }

    for (std::size_t member = 0; member < runs.size(); ++member) {
        MemberRun& run = runs[member];
        if (run.bytes == 0) {
            continue;
        }
        ReadResult got = readFully(m_files, m_members[member].file.get(), run.parts.data(),
                                   run.parts.size(), run.start);
        const std::string& name = *m_members[member].name;
        if (got.failed) {
            got = readAgain(member, run, got.count);
        }
        if (got.failed) {
            throw messages::cannotRead(name, got.errorNumber, run.start + got.count);
        }
        // The size measured at the start says these bytes exist; a member
        // that ends before them has shrunk, and what is missing is unknown.
        if (got.count < run.bytes) {
            throw TransferError(TransferError::Direction::Read, messages::cannotRead(name).what(),
                                name,
                                "it ended there, although it had " +
                                    std::to_string(m_sizes[member]) + " bytes when it was opened",
                                EIO, run.start + got.count);
        }
    }
    return end - position;
}

ReadResult View::readAgain(std::size_t member, MemberRun& run, std::int64_t done) const
{
    // A read through the page cache fails for a whole page or more around a
    // bad sector; read again around it, the read fails only if a sector it
    // wants does.
    const std::int64_t rest = run.bytes - done;
    const auto bytes = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(rest));
    SectorRetry retry(m_files, m_members[member].file.get());
    const ReadResult again = retry.read(bytes.get(), rest, run.start + done);
    // readFully left the part it stopped in shortened to what it did not
    // get, and those after it as they were: they hold the rest, counted
    // from the end.
    std::size_t part = run.parts.size();
    for (std::int64_t left = rest; left > 0;) {
        left -= static_cast<std::int64_t>(run.parts[--part].iov_len);
    }
    for (std::int64_t scattered = 0; scattered < again.count; ++part) {
        const std::int64_t length =
            std::min(static_cast<std::int64_t>(run.parts[part].iov_len), again.count - scattered);
        std::memcpy(run.parts[part].iov_base, bytes.get() + scattered,
                    static_cast<std::size_t>(length));
        scattered += length;
    }
    return ReadResult{done + again.count, again.failed, again.errorNumber};
}

} // namespace quill::join
