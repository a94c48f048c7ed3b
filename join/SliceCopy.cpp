#include "join/SliceCopy.h"

#include "join/Messages.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quill::join {

// One member's slice of a window as its read left it.
struct SlicePart {
    std::int64_t outputPosition = 0; // where the slice goes
    std::int64_t blockStart = 0;     // where the block it belongs to starts in the output
    std::int64_t length = 0;         // bytes in the window: read, then zeros
    bool failed = false;
    ReadResult read;           // of a read that came back short
    std::int64_t position = 0; // on the member, where it stopped
    std::vector<UnreadableArea> areas;
    std::vector<MemberRange> unreadable;
};

// Reads a member's slice of a block into the member's place in the window
// (member times the slice size), zeros where the member lacks bytes, rescuing
// unreadable sectors as zeros where asked to. Shared with the reading
// threads, which may outlive the copy: it keeps its own copy of the map, its
// results, and each member's piece reader, used by one reading thread at a
// time.
class SliceFill final : public PartFill<SlicePart> {
public:
    SliceFill(const StripeMap& map, std::shared_ptr<FileLayer> files, bool fillUnreadable,
              std::size_t members, int slots, std::int64_t sliceBytes, std::int64_t slicesPerStripe)
        : PartFill(members, slots), m_map(map), m_files(std::move(files)),
          m_fillUnreadable(fillUnreadable), m_sliceBytes(sliceBytes),
          m_slicesPerStripe(slicesPerStripe), m_readers(members)
    {
    }

private:
    // Windows are one slice long: slice `first` is slice first %
    // slicesPerStripe of stripe first / slicesPerStripe.
    void readPart(SlicePart& part, std::size_t member, int fd, std::byte* buffer,
                  std::int64_t first, std::int64_t /*count*/) override
    {
        const Slice slice = prepare(part, member, buffer, first);
        if (slice.dataTo > slice.from) {
            const std::int64_t at = slice.block.memberPosition + slice.from;
            const ReadResult read =
                m_readers[member].read(*m_files, fd, slice.place, slice.dataTo - slice.from, at,
                                       slice.block.memberPosition + slice.block.dataLength,
                                       m_fillUnreadable, part.unreadable);
            addUnreadable(m_map, member, part.unreadable, part.areas);
            if (read.count < slice.dataTo - slice.from) {
                part.failed = true;
                part.read = read;
                part.position = at + read.count;
                return;
            }
        }
        fillZeros(slice);
    }

    Cached readPartCached(SlicePart& part, std::size_t member, int fd, std::byte* buffer,
                          std::int64_t first, std::int64_t /*count*/) override
    {
        const Slice slice = prepare(part, member, buffer, first);
        if (slice.dataTo > slice.from) {
            iovec whole{slice.place, static_cast<std::size_t>(slice.dataTo - slice.from)};
            const ReadResult read =
                readCachedFully(*m_files, fd, &whole, 1, slice.block.memberPosition + slice.from);
            const Cached found = outcome(read, slice.dataTo - slice.from);
            if (found != Cached::Read) {
                return found;
            }
        }
        fillZeros(slice);
        return Cached::Read;
    }

    // A member's slice of its block: bytes [from, to) of the block, of which
    // those before dataTo come from the member, read to `place`.
    struct Slice {
        BlockPlace block;
        std::int64_t from = 0;
        std::int64_t to = 0;
        std::int64_t dataTo = 0;
        std::byte* place = nullptr;
    };

    Slice prepare(SlicePart& part, std::size_t member, std::byte* buffer, std::int64_t first)
    {
        Slice slice;
        slice.block = blockToCopy(m_map, member, first / m_slicesPerStripe);
        slice.from = first % m_slicesPerStripe * m_sliceBytes;
        slice.to = std::min(slice.from + m_sliceBytes, slice.block.length);
        slice.dataTo = std::min(slice.to, slice.block.dataLength);
        slice.place = buffer + static_cast<std::int64_t>(member) * m_sliceBytes;
        part.outputPosition = slice.block.outputPosition + slice.from;
        part.blockStart = slice.block.outputPosition;
        part.length = std::max<std::int64_t>(0, slice.to - slice.from);
        part.failed = false;
        part.areas.clear();
        return slice;
    }

    // Zeros where the member lacks bytes of the slice.
    static void fillZeros(const Slice& slice)
    {
        const std::int64_t zerosFrom = std::max(slice.from, slice.block.dataLength);
        if (zerosFrom < slice.to) {
            std::memset(slice.place + (zerosFrom - slice.from), 0,
                        static_cast<std::size_t>(slice.to - zerosFrom));
        }
    }

    const StripeMap m_map;
    const std::shared_ptr<FileLayer> m_files; // kept alive by the threads that read
    const bool m_fillUnreadable;
    const std::int64_t m_sliceBytes;
    const std::int64_t m_slicesPerStripe;
    std::vector<PieceReader> m_readers;
};

SliceCopy::SliceCopy(const CopyJob& job, std::int64_t sliceBytes, int slots)
    : m_job(job), m_map(job.plan.stripes), m_sliceBytes(sliceBytes),
      m_slicesPerStripe((job.plan.stripes.blockSize() + sliceBytes - 1) / sliceBytes),
      m_fill(std::make_shared<SliceFill>(m_map, job.files, job.fillUnreadable, job.images.size(),
                                         slots, sliceBytes, m_slicesPerStripe)),
      m_reader(m_fill, descriptorsOf(job.images),
               static_cast<std::size_t>(sliceBytes) * job.images.size(), 1, slots,
               cachedReadingOf(job)),
      m_memberAreas(job.images.size())
{
}

void SliceCopy::run()
{
    while (m_job.stripesLeft > 0) {
        copyStripe();
    }
}

void SliceCopy::copyStripe()
{
    const std::int64_t stripe = m_job.progress.stripesDone;
    const std::int64_t base = m_map.bytesAfter(stripe);
    const std::int64_t left = m_job.stripesLeft;
    m_failure.reset();
    for (auto& areas : m_memberAreas) {
        areas.clear();
    }
    // Only the last stripe has shorter blocks, and no stripe with bytes to
    // copy follows it: its slices past the longest block are never asked
    // for, and never read but for the windows read ahead.
    std::int64_t longest = 0;
    for (std::size_t member = 0; member < m_job.images.size(); ++member) {
        longest = std::max(longest, blockToCopy(m_map, member, stripe).length);
    }
    const std::int64_t slices = (longest + m_sliceBytes - 1) / m_sliceBytes;
    std::int64_t written = 0;
    for (std::int64_t slice = 0; slice < slices && !failureSettled(stripe, slice); ++slice) {
        // The reading goes on as far as the stripes left reach.
        const std::int64_t most = INT64_MAX / m_slicesPerStripe;
        const std::int64_t reach = std::max<std::int64_t>(m_job.stripesLeft, 1);
        const std::int64_t stripesEnd = reach > most - stripe ? most : stripe + reach;
        const WindowReader::Window* window =
            m_reader.next(stripesEnd * m_slicesPerStripe, [this, left, slice] {
                m_job.observer.waiting(m_job.progress);
                // Before its first slice the stripe can simply not begin;
                // once begun it is finished, unless the run was cancelled.
                return slice == 0 ? m_job.stripesLeft == left : m_job.stripesLeft > 0;
            });
        if (window == nullptr) {
            if (slice > 0) {
                rewindOutput(m_job, base);
                m_job.progress.bytesWritten = base;
            }
            return; // the loop acts on the count the observer set
        }
        written += writeSlices(*window);
        m_job.progress.bytesWritten = base + written;
        m_job.observer.copying(m_job.progress);
    }
    if (m_failure) {
        fail();
    }
    m_areas.clear();
    for (const auto& areas : m_memberAreas) {
        m_areas.insert(m_areas.end(), areas.begin(), areas.end());
    }
    const std::int64_t end = m_map.bytesAfter(stripe + 1);
    if (::lseek(m_job.output, end, SEEK_SET) != end) {
        throw messages::cannotWrite(m_job.outputName, errno, end);
    }
    finishStripe(m_job, end, m_areas);
}

// Whether every member ahead of the failure found has been copied (or read,
// for the member whose write failed) to the end of its block: nothing
// further can change what the stripe comes to.
bool SliceCopy::failureSettled(std::int64_t stripe, std::int64_t slice) const
{
    if (!m_failure) {
        return false;
    }
    const std::int64_t from = slice * m_sliceBytes;
    for (std::size_t member = 0; member <= m_failure->member; ++member) {
        if (member == m_failure->member && m_failure->reading) {
            break;
        }
        if (from < blockToCopy(m_map, member, stripe).length) {
            return false;
        }
    }
    return true;
}

std::int64_t SliceCopy::writeSlices(const WindowReader::Window& window)
{
    const std::vector<SlicePart>& parts = m_fill->parts(window.slot);
    std::int64_t written = 0;
    for (std::size_t member = 0; member < m_job.images.size(); ++member) {
        if (m_failure &&
            (member > m_failure->member || (member == m_failure->member && m_failure->reading))) {
            break;
        }
        const SlicePart& part = parts[member];
        if (part.failed) {
            consider(Failure{member, part.blockStart, true, part.read, part.position, 0});
            continue;
        }
        if (m_failure && member == m_failure->member) {
            continue; // its write failed: only a failed read could still come first
        }
        auto& areas = m_memberAreas[member];
        for (const UnreadableArea& area : part.areas) {
            if (!areas.empty() &&
                areas.back().memberPosition + areas.back().length == area.memberPosition) {
                areas.back().length += area.length; // a sector read in two slices
            } else {
                areas.push_back(area);
            }
        }
        if (part.length == 0) {
            continue;
        }
        if (::lseek(m_job.output, part.outputPosition, SEEK_SET) != part.outputPosition) {
            throw messages::cannotWrite(m_job.outputName, errno, part.outputPosition);
        }
        iovec slice{window.buffer + static_cast<std::int64_t>(member) * m_sliceBytes,
                    static_cast<std::size_t>(part.length)};
        const WriteResult result = writeFully(*m_job.files, m_job.output, &slice, 1);
        m_job.writeBack.wrote(result.count);
        written += result.count;
        if (result.count < part.length) {
            const std::int64_t at = part.outputPosition + result.count;
            consider(Failure{member, at, false, {}, at, result.errorNumber});
        }
    }
    return written;
}

// Keeps the failure the one-block loop would meet first: the one where the
// output would end sooner, a read before a write at the same place, as it
// reads a block whole before it writes it.
void SliceCopy::consider(const Failure& failure)
{
    if (!m_failure || failure.cut < m_failure->cut ||
        (failure.cut == m_failure->cut && failure.reading && !m_failure->reading)) {
        m_failure = failure;
    }
}

void SliceCopy::fail()
{
    const Failure failure = *m_failure;
    rewindOutput(m_job, failure.cut);
    m_job.progress.bytesWritten = failure.cut;
    if (failure.reading) {
        throw readFailure(m_job, failure.member, failure.read, failure.position);
    }
    throw messages::cannotWrite(m_job.outputName, failure.errorNumber, failure.position);
}

} // namespace quill::join
