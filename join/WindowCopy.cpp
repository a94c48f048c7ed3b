#include "join/WindowCopy.h"

#include "join/BatchPlan.h"
#include "join/Messages.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quill::join {

namespace {

// Stripes between two checkpoints; a batch never reaches past the next one,
// so a cancel there leaves exactly the stripes the one-block loop would have.
constexpr std::int64_t CheckpointSpacing = 256;

} // namespace

// One member's part of a window as its read left it, with the reading's
// scratch.
struct MemberPart {
    std::int64_t readTo = ReadInFull;
    ReadResult stop;
    std::vector<UnreadableArea> areas;
    std::vector<iovec> places;
    std::vector<MemberRange> unreadable;
};

// Reads a member's blocks of a window straight to their places in the
// output's order, zeros where the member lacks bytes, rescuing unreadable
// sectors as zeros where asked to. Shared with the reading threads, which may
// outlive the copy: it keeps its own copy of the map and its results.
class MemberFill final : public PartFill<MemberPart> {
public:
    MemberFill(const StripeMap& map, std::shared_ptr<FileLayer> files, bool fillUnreadable,
               std::size_t members, int slots)
        : PartFill(members, slots), m_map(map), m_files(std::move(files)),
          m_fillUnreadable(fillUnreadable)
    {
    }

private:
    // A window is `stripes` stripes from stripe `first`.
    void readPart(MemberPart& part, std::size_t member, int fd, std::byte* buffer,
                  std::int64_t first, std::int64_t stripes) override
    {
        const std::int64_t wanted = prepare(part, member, buffer, first, stripes);
        const std::int64_t start = m_map.memberOffset(member) + first * m_map.blockSize();
        const ReadResult read =
            readFully(*m_files, fd, part.places.data(), part.places.size(), start);
        if (read.count == wanted) {
            return;
        }
        if (read.failed) {
            // A read of many blocks fails as a whole on many a disk: the
            // block that fails, and what is readable before it, are found as
            // the one-block loop finds them.
            readBlocksFrom(part, member, fd, buffer, m_map.bytesAfter(first), first + stripes,
                           start + read.count);
            return;
        }
        part.readTo = start + read.count;
        part.stop = read;
    }

    Cached readPartCached(MemberPart& part, std::size_t member, int fd, std::byte* buffer,
                          std::int64_t first, std::int64_t stripes) override
    {
        const std::int64_t wanted = prepare(part, member, buffer, first, stripes);
        const ReadResult read =
            readCachedFully(*m_files, fd, part.places.data(), part.places.size(),
                            m_map.memberOffset(member) + first * m_map.blockSize());
        return outcome(read, wanted);
    }

    // Makes the part ready for a read of the member's blocks of the stripes
    // given straight to their places, zeros where the member lacks bytes;
    // returns the bytes the read is to bring.
    std::int64_t prepare(MemberPart& part, std::size_t member, std::byte* buffer,
                         std::int64_t first, std::int64_t stripes)
    {
        part.readTo = ReadInFull;
        part.stop = ReadResult{};
        part.areas.clear();
        part.places.clear();
        const std::int64_t base = m_map.bytesAfter(first);
        std::int64_t wanted = 0;
        // Whole blocks, a million to the GiB at 512 bytes, go without the
        // general rule.
        const std::int64_t whole = std::clamp(m_map.wholeBlocks(member), first, first + stripes);
        const std::int64_t blockSize = m_map.blockSize();
        std::byte* wholePlace = buffer + static_cast<std::int64_t>(member) * blockSize;
        for (std::int64_t stripe = first; stripe < whole; ++stripe) {
            part.places.push_back(iovec{wholePlace, static_cast<std::size_t>(blockSize)});
            wholePlace += m_map.stripeBytes();
        }
        wanted += (whole - first) * blockSize;
        for (std::int64_t stripe = whole; stripe < first + stripes; ++stripe) {
            const BlockPlace block = blockToCopy(m_map, member, stripe);
            std::byte* const place = buffer + (block.outputPosition - base);
            if (block.dataLength > 0) {
                part.places.push_back(iovec{place, static_cast<std::size_t>(block.dataLength)});
                wanted += block.dataLength;
            }
            if (block.length > block.dataLength) {
                std::memset(place + block.dataLength, 0,
                            static_cast<std::size_t>(block.length - block.dataLength));
            }
        }
        return wanted;
    }

    // Reads the member's blocks again one at a time, from the block that
    // failed on, as the one-block loop reads them, rescuing unreadable
    // sectors if asked to.
    void readBlocksFrom(MemberPart& part, std::size_t member, int fd, std::byte* buffer,
                        std::int64_t base, std::int64_t end, std::int64_t position)
    {
        const std::int64_t from = (position - m_map.memberOffset(member)) / m_map.blockSize();
        for (std::int64_t stripe = from; stripe < end; ++stripe) {
            const BlockPlace block = blockToCopy(m_map, member, stripe);
            if (block.dataLength == 0) {
                continue;
            }
            part.unreadable.clear();
            const ReadResult read =
                readMember(*m_files, fd, buffer + (block.outputPosition - base), block.dataLength,
                           block.memberPosition, m_fillUnreadable, part.unreadable);
            addUnreadable(m_map, member, part.unreadable, part.areas);
            if (read.count < block.dataLength) {
                part.readTo = block.memberPosition + read.count;
                part.stop = read;
                return;
            }
        }
    }

    const StripeMap m_map;
    const std::shared_ptr<FileLayer> m_files; // kept alive by the threads that read
    const bool m_fillUnreadable;
};

WindowCopy::WindowCopy(const CopyJob& job, std::int64_t windowStripes, std::int64_t stripeBytes,
                       int slots)
    : m_job(job), m_map(job.plan.stripes), m_rewindable(outputRewindable(job.output)),
      m_fill(std::make_shared<MemberFill>(job.plan.stripes, job.files, job.fillUnreadable,
                                          job.images.size(), slots)),
      m_reader(m_fill, descriptorsOf(job.images),
               static_cast<std::size_t>(windowStripes * stripeBytes), windowStripes, slots,
               cachedReadingOf(job))
{
}

// The stripes of the batch that starts when `left` stripes are left.
std::int64_t WindowCopy::batchLength(std::int64_t left) const
{
    const std::int64_t untilCheckpoint = (left & (CheckpointSpacing - 1)) + 1;
    return std::min({left, untilCheckpoint, m_rewindable ? CheckpointSpacing : std::int64_t{1}});
}

void WindowCopy::run()
{
    while (m_job.stripesLeft > 0) {
        const std::int64_t left = m_job.stripesLeft;
        const Window* window = windowAt(left);
        if (window == nullptr) {
            continue; // the observer changed the count while a member was slow
        }
        const std::int64_t stripe = m_job.progress.stripesDone;
        copyBatch(*window, std::min(batchLength(left), window->first + window->stripes - stripe));
    }
}

// The window that holds the next stripe. Stripes are copied in order, one
// after the other whatever the observer does, so it is always the current
// window or the one after it; the reading goes on as far as `left` reaches.
// While the members are still being read the observer is given its chance
// now and then; null when it changed stripesLeft meanwhile, which the loop
// then acts on before any further stripe.
const WindowCopy::Window* WindowCopy::windowAt(std::int64_t left)
{
    const std::int64_t stripe = m_job.progress.stripesDone;
    if (m_window != nullptr && stripe < m_window->first + m_window->stripes) {
        return m_window;
    }
    const std::int64_t end = left > INT64_MAX - stripe ? INT64_MAX : stripe + left;
    m_window = nullptr;
    const WindowReader::Window* read = m_reader.next(end, [this, left] {
        m_job.observer.waiting(m_job.progress);
        return m_job.stripesLeft == left;
    });
    if (read == nullptr) {
        return nullptr;
    }
    const std::size_t memberCount = m_job.images.size();
    const std::vector<MemberPart>& parts = m_fill->parts(read->slot);
    m_view.buffer = read->buffer;
    m_view.first = read->first;
    m_view.stripes = read->count;
    m_view.base = m_map.bytesAfter(read->first);
    m_view.readTo.resize(memberCount);
    m_view.stops.resize(memberCount);
    m_view.areas.clear();
    for (std::size_t member = 0; member < memberCount; ++member) {
        const MemberPart& part = parts[member];
        m_view.readTo[member] = part.readTo;
        m_view.stops[member] = part.stop;
        m_view.areas.insert(m_view.areas.end(), part.areas.begin(), part.areas.end());
    }
    // Output order is stripe order, and in a stripe member order.
    std::sort(m_view.areas.begin(), m_view.areas.end(),
              [](const UnreadableArea& a, const UnreadableArea& b) {
                  return a.outputPosition < b.outputPosition;
              });
    m_window = &m_view;
    return m_window;
}

void WindowCopy::copyBatch(const Window& window, std::int64_t stripes)
{
    const std::int64_t first = m_job.progress.stripesDone;
    const std::int64_t start = m_map.bytesAfter(first);
    const BatchWrite plan = planBatchWrite(m_map, first, stripes, window.readTo);
    iovec bytes{const_cast<std::byte*>(window.buffer) + (start - window.base),
                static_cast<std::size_t>(plan.bytes)};
    const WriteResult written = writeFully(*m_job.files, m_job.output, &bytes, 1);
    m_job.writeBack.wrote(written.count);

    // The observer may change the count in any call. The one-block loop would
    // then stop or go on right after that stripe, so whatever of this batch
    // follows it is taken back, before a checkpoint can see it, and the batch
    // ends there: a later call that sets the count back to what this batch
    // expects must not make it carry on over the stripes taken back.
    const std::int64_t end = start + written.count;
    const std::int64_t left = m_job.stripesLeft;
    auto area = std::lower_bound(
        window.areas.begin(), window.areas.end(), start,
        [](const UnreadableArea& a, std::int64_t position) { return a.outputPosition < position; });
    for (std::int64_t j = 0; j < plan.stripes; ++j) {
        const std::int64_t stripeEnd = m_map.bytesAfter(first + j + 1);
        if (stripeEnd > end) {
            break; // the write failed in this stripe
        }
        m_stripeAreas.clear();
        for (; area != window.areas.end() && area->outputPosition < stripeEnd; ++area) {
            m_stripeAreas.push_back(*area);
        }
        const bool changed = reportStripeDone(m_job, stripeEnd, m_stripeAreas);
        if (changed && end > stripeEnd) {
            rewindOutput(m_job, stripeEnd);
        }
        countStripe(m_job);
        if (changed || m_job.stripesLeft != left - j - 1) {
            if (!changed && end > stripeEnd) {
                rewindOutput(m_job, stripeEnd);
            }
            return;
        }
    }
    if (written.count < plan.bytes) {
        throw messages::cannotWrite(m_job.outputName, written.errorNumber, end);
    }
    if (plan.failedMember) {
        const std::size_t member = *plan.failedMember;
        throw readFailure(m_job, member, window.stops[member], window.readTo[member]);
    }
}

} // namespace quill::join
