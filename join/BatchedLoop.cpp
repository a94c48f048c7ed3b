#include "join/CopyJob.h"
#include "join/Messages.h"
#include "join/ReadAhead.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::join {

namespace {

// Stripes between two checkpoints; a batch never reaches past the next one,
// so a cancel there leaves exactly the stripes the plain loop would have.
constexpr std::int64_t CheckpointSpacing = 256;

// Windows read ahead of the writing: while one is written, the next ones are
// read.
constexpr int WindowSlots = 3;

// With a single processor the reading cannot overlap the writing, and
// handing windows from thread to thread only costs.
int processorsToRunOn()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Consecutive stripes as read, laid out as in the output: block j of image i
// at (j * images + i) * blockSize; with how far each image's read got.
struct Window {
    std::unique_ptr<std::byte[]> buffer;
    std::int64_t first = 0;
    std::int64_t stripes = 0;
    bool whole = false; // every block of every image read in full
    std::vector<ReadResult> got;
    std::vector<iovec> places; // where one image's blocks go
};

// Reads a window of consecutive blocks from every image, each block straight
// to its place in the output's order, then writes the stripes in as few calls
// as the system allows, a batch per call that never reaches past a
// checkpoint. Where the process may use two processors, the windows are read
// on a second thread while the ones before are written. When a single stripe
// does not fit the buffer, it is copied in pieces instead. The output and the
// notifications come out exactly as from the plain loop, including after a
// failure or a change of stripesLeft by the observer in the middle of a
// batch; the observer is only ever called on the thread that runs the join,
// and a failed read ahead of the last stripe the plain loop would have copied
// is never reported.
class BatchedCopy {
public:
    BatchedCopy(const CopyJob& job, std::size_t bufferBytes, Reading reading);
    void run();

private:
    std::int64_t batchLength(std::int64_t left) const;
    const Window& windowAt(std::int64_t left);
    void read(Window& window, std::int64_t first, std::int64_t stripes) const;
    void copyBatch(const Window& window, std::int64_t stripes);
    void copyStripeInPieces();
    void write(std::int64_t count);
    void rewindTo(std::int64_t position);

    const CopyJob& m_job;
    std::int64_t m_stripeBytes; // a stripe when no image is short; 0 when that overflows
    std::int64_t m_capacity = 0;
    bool m_inPieces = false;               // a stripe does not fit the buffer
    bool m_readAhead;                      // else the windows are read inline
    std::unique_ptr<std::byte[]> m_buffer; // for stripes copied in pieces
    Window m_windows[WindowSlots];
    const Window* m_window = nullptr; // the one being written
    bool m_regularOutput = false;
    bool m_rewindable = false;
    std::int64_t m_stripe = 0;     // index of the next stripe, which gives its read offset
    std::int64_t m_bytesTotal = 0; // bytes read so far, which is also the bytes written
    std::vector<iovec> m_parts;
    std::vector<std::int64_t> m_stripeEnds;
    std::optional<ReadAhead> m_reader; // after the windows, so that it stops before they go
};

BatchedCopy::BatchedCopy(const CopyJob& job, std::size_t bufferBytes, Reading reading)
    : m_job(job), m_stripeBytes(0), m_readAhead(reading == Reading::Ahead ||
                                               (reading == Reading::Auto && processorsToRunOn() > 1))
{
    const auto count = static_cast<std::int64_t>(job.images.size());
    const auto limit = static_cast<std::int64_t>(bufferBytes);
    if (job.blockSize <= limit / count) {
        m_stripeBytes = job.blockSize * count;
        // A short join needs no more than its own stripes.
        m_capacity = std::min(limit, m_stripeBytes * job.stripesLeft);
    } else {
        m_capacity = limit;
    }
    m_inPieces = m_stripeBytes == 0 || m_stripeBytes > m_capacity;
    const auto bytes = static_cast<std::size_t>(m_capacity);
    if (m_inPieces) {
        m_buffer = std::make_unique_for_overwrite<std::byte[]>(bytes);
    } else {
        for (int i = 0; i < (m_readAhead ? WindowSlots : 1); ++i) {
            m_windows[i].buffer = std::make_unique_for_overwrite<std::byte[]>(bytes);
        }
    }

    struct stat status {};
    m_regularOutput = ::fstat(job.output, &status) == 0 && S_ISREG(status.st_mode);
    // A pipe cannot take back the end of a batch that the observer stopped
    // short, so it gets one stripe per batch.
    m_rewindable = ::lseek(job.output, 0, SEEK_CUR) >= 0;
}

// The stripes of the batch that starts when `left` stripes are left, or 0
// when a stripe has to be copied in pieces.
std::int64_t BatchedCopy::batchLength(std::int64_t left) const
{
    if (m_inPieces) {
        return 0;
    }
    const std::int64_t untilCheckpoint = (left & (CheckpointSpacing - 1)) + 1;
    return std::min({left, untilCheckpoint, m_rewindable ? CheckpointSpacing : std::int64_t{1}});
}

void BatchedCopy::run()
{
    while (m_job.stripesLeft > 0) {
        const std::int64_t left = m_job.stripesLeft;
        const std::int64_t stripes = batchLength(left);
        if (stripes == 0) {
            copyStripeInPieces();
            continue;
        }
        const Window& window = windowAt(left);
        copyBatch(window, std::min(stripes, window.first + window.stripes - m_stripe));
    }
}

// The window that holds the next stripe. Stripes are copied in order, one
// after the other whatever the observer does, so it is always the current
// window or the one after it; the reading goes on as far as `left` reaches.
const Window& BatchedCopy::windowAt(std::int64_t left)
{
    if (m_window != nullptr && m_stripe < m_window->first + m_window->stripes) {
        return *m_window;
    }
    if (!m_readAhead) {
        read(m_windows[0], m_stripe, std::min(left, m_capacity / m_stripeBytes));
        m_window = &m_windows[0];
        return *m_window;
    }
    if (!m_reader) {
        m_reader.emplace(WindowSlots, m_capacity / m_stripeBytes,
                         [this](int slot, std::int64_t first, std::int64_t stripes) {
                             read(m_windows[slot], first, stripes);
                         });
    }
    const std::int64_t end = left > INT64_MAX - m_stripe ? INT64_MAX : m_stripe + left;
    m_window = &m_windows[m_reader->next(end).slot];
    return *m_window;
}

// Touches nothing but the window, so that it can run beside the writing.
void BatchedCopy::read(Window& window, std::int64_t first, std::int64_t stripes) const
{
    const std::int64_t block = m_job.blockSize;
    const std::size_t imageCount = m_job.images.size();
    window.first = first;
    window.stripes = stripes;
    window.whole = true;
    window.got.resize(imageCount);
    for (std::size_t i = 0; i < imageCount; ++i) {
        std::byte* const place = window.buffer.get() + static_cast<std::int64_t>(i) * block;
        window.places.clear();
        for (std::int64_t j = 0; j < stripes; ++j) {
            window.places.push_back(
                iovec{place + j * m_stripeBytes, static_cast<std::size_t>(block)});
        }
        window.got[i] = readFully(m_job.files, m_job.images[i].file.get(), window.places.data(),
                                  window.places.size(), first * block);
        window.whole = window.whole && window.got[i].count == stripes * block;
    }
}

void BatchedCopy::copyBatch(const Window& window, std::int64_t stripes)
{
    const std::int64_t block = m_job.blockSize;
    const std::int64_t from = m_stripe - window.first; // the batch's first stripe in the window
    const std::size_t imageCount = m_job.images.size();
    std::byte* const start = window.buffer.get() + from * m_stripeBytes;

    // The plain loop stops at the first failing block in stripe order.
    std::int64_t failedStripe = stripes;
    std::size_t failedImage = imageCount;
    m_parts.clear();
    m_stripeEnds.clear();
    std::int64_t total = 0;
    if (window.whole) {
        total = stripes * m_stripeBytes;
        m_parts.push_back(iovec{start, static_cast<std::size_t>(total)});
        for (std::int64_t j = 1; j <= stripes; ++j) {
            m_stripeEnds.push_back(j * m_stripeBytes);
        }
    } else {
        for (std::size_t i = 0; i < imageCount; ++i) {
            const ReadResult& got = window.got[i];
            const std::int64_t whole = std::max<std::int64_t>(got.count - from * block, 0) / block;
            if (got.failed && whole < failedStripe) {
                failedStripe = whole;
                failedImage = i;
            }
        }
        // Short and missing blocks leave gaps; the rest is written in runs.
        for (std::int64_t j = 0; j <= std::min(failedStripe, stripes - 1); ++j) {
            const std::size_t images = j == failedStripe ? failedImage : imageCount;
            for (std::size_t i = 0; i < images; ++i) {
                const std::int64_t length =
                    std::clamp<std::int64_t>(window.got[i].count - (from + j) * block, 0, block);
                if (length == 0) {
                    continue;
                }
                std::byte* const place =
                    start + j * m_stripeBytes + static_cast<std::int64_t>(i) * block;
                iovec* const last = m_parts.empty() ? nullptr : &m_parts.back();
                if (last != nullptr && static_cast<std::byte*>(last->iov_base) + last->iov_len == place) {
                    last->iov_len += static_cast<std::size_t>(length);
                } else {
                    m_parts.push_back(iovec{place, static_cast<std::size_t>(length)});
                }
                total += length;
            }
            if (j < failedStripe) {
                m_stripeEnds.push_back(total);
            }
        }
    }

    const std::int64_t written =
        writeFully(m_job.files, m_job.output, m_parts.data(), m_parts.size());
    const bool writeFailed = written < total;
    const auto whole = static_cast<std::size_t>(
        std::upper_bound(m_stripeEnds.begin(), m_stripeEnds.end(), written) -
        m_stripeEnds.begin());

    // The observer may change the count in any call. The plain loop would
    // then stop or go on right after that stripe, so whatever of this batch
    // follows it is taken back, before a checkpoint can see it, and the batch
    // ends there: a later call that sets the count back to what this batch
    // expects must not make it carry on over the stripes taken back.
    const std::int64_t end = m_bytesTotal + written;
    const std::int64_t left = m_job.stripesLeft;
    const std::int64_t first = m_bytesTotal;
    for (std::size_t j = 0; j < whole; ++j) {
        m_bytesTotal = first + m_stripeEnds[j];
        ++m_stripe;
        const bool changed = reportStripeDone(m_job);
        if (changed && end > m_bytesTotal) {
            rewindTo(m_bytesTotal);
        }
        countStripe(m_job, m_bytesTotal);
        if (changed || m_job.stripesLeft != left - static_cast<std::int64_t>(j) - 1) {
            if (!changed && end > m_bytesTotal) {
                rewindTo(m_bytesTotal);
            }
            return;
        }
    }
    if (writeFailed) {
        throw messages::cannotWrite(m_job.outputName);
    }
    if (failedImage < imageCount) {
        throw messages::cannotRead(*m_job.images[failedImage].name);
    }
}

void BatchedCopy::copyStripeInPieces()
{
    const std::int64_t block = m_job.blockSize;
    std::int64_t filled = 0;            // bytes waiting in the buffer
    std::int64_t written = m_bytesTotal; // bytes in the output
    for (const OpenImage& image : m_job.images) {
        const std::int64_t blockStart = written + filled;
        std::int64_t done = 0;
        while (done < block) {
            if (filled == m_capacity) {
                write(filled);
                written += filled;
                filled = 0;
            }
            const std::int64_t want = std::min(block - done, m_capacity - filled);
            const ReadResult read = readFully(m_job.files, image.file.get(), m_buffer.get() + filled,
                                              want, m_stripe * block + done);
            filled += read.count;
            done += read.count;
            if (read.failed) {
                // The plain loop reads a block whole and writes none of a
                // block that fails, so neither may this.
                if (blockStart > written) {
                    write(blockStart - written);
                } else if (blockStart < written && m_rewindable) {
                    rewindTo(blockStart);
                }
                throw messages::cannotRead(*image.name);
            }
            if (read.count < want) {
                break;
            }
        }
    }
    write(filled);
    m_bytesTotal = written + filled;
    ++m_stripe;
    finishStripe(m_job, m_bytesTotal);
}

void BatchedCopy::write(std::int64_t count)
{
    iovec part{m_buffer.get(), static_cast<std::size_t>(count)};
    if (writeFully(m_job.files, m_job.output, &part, 1) != count) {
        throw messages::cannotWrite(m_job.outputName);
    }
}

void BatchedCopy::rewindTo(std::int64_t position)
{
    if ((m_regularOutput && ::ftruncate(m_job.output, position) != 0) ||
        ::lseek(m_job.output, position, SEEK_SET) != position) {
        throw messages::cannotWrite(m_job.outputName);
    }
}

} // namespace

void copyBatched(const CopyJob& job, std::size_t bufferBytes, Reading reading)
{
    if (job.stripesLeft > 0) {
        BatchedCopy(job, bufferBytes, reading).run();
    }
}

} // namespace quill::join
