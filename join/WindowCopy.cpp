#include "join/WindowCopy.h"

#include "join/BatchPlan.h"
#include "join/Messages.h"

#include <algorithm>
#include <cstring>

namespace quill::join {

namespace {

// Stripes between two checkpoints; a batch never reaches past the next one,
// so a cancel there leaves exactly the stripes the one-block loop would have.
constexpr std::int64_t CheckpointSpacing = 256;

} // namespace

WindowCopy::WindowCopy(const CopyJob& job, std::int64_t windowStripes, std::int64_t stripeBytes,
                       bool readAhead)
    : m_job(job), m_map(job.plan.stripes), m_windowStripes(windowStripes), m_readAhead(readAhead),
      m_rewindable(outputRewindable(job.output))
{
    const auto bytes = static_cast<std::size_t>(windowStripes * stripeBytes);
    for (int i = 0; i < (m_readAhead ? Slots : 1); ++i) {
        m_windows[i].buffer = std::make_unique_for_overwrite<std::byte[]>(bytes);
    }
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
        const Window& window = windowAt(left);
        const std::int64_t stripe = m_job.progress.stripesDone;
        copyBatch(window, std::min(batchLength(left), window.first + window.stripes - stripe));
    }
}

// The window that holds the next stripe. Stripes are copied in order, one
// after the other whatever the observer does, so it is always the current
// window or the one after it; the reading goes on as far as `left` reaches.
const WindowCopy::Window& WindowCopy::windowAt(std::int64_t left)
{
    const std::int64_t stripe = m_job.progress.stripesDone;
    if (m_window != nullptr && stripe < m_window->first + m_window->stripes) {
        return *m_window;
    }
    if (!m_readAhead) {
        read(m_windows[0], stripe, std::min(left, m_windowStripes));
        m_window = &m_windows[0];
        return *m_window;
    }
    if (!m_reader) {
        m_reader.emplace(Slots, m_windowStripes,
                         [this](int slot, std::int64_t first, std::int64_t stripes) {
                             read(m_windows[slot], first, stripes);
                         });
    }
    const std::int64_t end = left > INT64_MAX - stripe ? INT64_MAX : stripe + left;
    m_window = &m_windows[m_reader->next(end).slot];
    return *m_window;
}

// Touches nothing but the window, so that it can run beside the writing.
void WindowCopy::read(Window& window, std::int64_t first, std::int64_t stripes) const
{
    window.first = first;
    window.stripes = stripes;
    window.base = m_map.bytesAfter(first);
    const std::size_t memberCount = m_job.images.size();
    window.readTo.assign(memberCount, ReadInFull);
    window.stops.assign(memberCount, ReadResult{});
    window.areas.clear();
    for (std::size_t member = 0; member < memberCount; ++member) {
        readMemberOf(window, member);
    }
    // Output order is stripe order, and in a stripe member order.
    std::sort(window.areas.begin(), window.areas.end(),
              [](const UnreadableArea& a, const UnreadableArea& b) {
                  return a.outputPosition < b.outputPosition;
              });
}

void WindowCopy::readMemberOf(Window& window, std::size_t member) const
{
    window.places.clear();
    std::int64_t wanted = 0;
    for (std::int64_t stripe = window.first; stripe < window.first + window.stripes; ++stripe) {
        const BlockPlace block = blockToCopy(m_map, member, stripe);
        std::byte* const place = window.buffer.get() + (block.outputPosition - window.base);
        if (block.dataLength > 0) {
            window.places.push_back(iovec{place, static_cast<std::size_t>(block.dataLength)});
            wanted += block.dataLength;
        }
        if (block.length > block.dataLength) {
            std::memset(place + block.dataLength, 0,
                        static_cast<std::size_t>(block.length - block.dataLength));
        }
    }
    const std::int64_t start = m_map.offset() + window.first * m_map.blockSize();
    const ReadResult read = readFully(m_job.files, m_job.images[member].file.get(),
                                      window.places.data(), window.places.size(), start);
    if (read.count == wanted) {
        return;
    }
    if (read.failed && m_job.fillUnreadable) {
        rescueFrom(window, member, start + read.count);
        return;
    }
    window.readTo[member] = start + read.count;
    window.stops[member] = read;
}

// Reads the member's blocks again one at a time, from the block that failed
// on, as the one-block loop reads them.
void WindowCopy::rescueFrom(Window& window, std::size_t member, std::int64_t position) const
{
    const std::int64_t from = (position - m_map.offset()) / m_map.blockSize();
    for (std::int64_t stripe = from; stripe < window.first + window.stripes; ++stripe) {
        const BlockPlace block = blockToCopy(m_map, member, stripe);
        if (block.dataLength == 0) {
            continue;
        }
        window.unreadable.clear();
        const ReadResult read =
            readMember(m_job.files, m_job.images[member].file.get(),
                       window.buffer.get() + (block.outputPosition - window.base), block.dataLength,
                       block.memberPosition, true, window.unreadable);
        addUnreadable(m_job, member, window.unreadable, window.areas);
        if (read.count < block.dataLength) {
            window.readTo[member] = block.memberPosition + read.count;
            window.stops[member] = read;
            return;
        }
    }
}

void WindowCopy::copyBatch(const Window& window, std::int64_t stripes)
{
    const std::int64_t first = m_job.progress.stripesDone;
    const std::int64_t start = m_map.bytesAfter(first);
    const BatchWrite plan = planBatchWrite(m_map, first, stripes, window.readTo);
    iovec part{window.buffer.get() + (start - window.base), static_cast<std::size_t>(plan.bytes)};
    const WriteResult written = writeFully(m_job.files, m_job.output, &part, 1);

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
