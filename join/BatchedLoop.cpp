#include "join/CopyJob.h"
#include "join/Messages.h"

#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::join {

namespace {

// Stripes between two checkpoints; a batch never reaches past the next one,
// so a cancel there leaves exactly the stripes the plain loop would have.
constexpr std::int64_t CheckpointSpacing = 256;

// Reads a run of consecutive blocks from every image, then writes them
// interleaved in as few calls as the system allows, straight from the read
// buffers. When a single stripe does not fit the buffer, it is copied in
// pieces instead. The output and the notifications come out exactly as from
// the plain loop, including after a failure or a change of stripesLeft by the
// observer in the middle of a batch.
class BatchedCopy {
public:
    BatchedCopy(const CopyJob& job, std::size_t bufferBytes);
    void run();

private:
    void copyBatch(std::int64_t stripes);
    void copyStripeInPieces();
    void write(std::int64_t count);
    void rewindTo(std::int64_t position);

    const CopyJob& m_job;
    std::int64_t m_stripeBytes; // a stripe when no image is short; 0 when that overflows
    std::int64_t m_capacity = 0;
    std::unique_ptr<std::byte[]> m_buffer;
    bool m_regularOutput = false;
    bool m_rewindable = false;
    std::int64_t m_stripe = 0;     // index of the next stripe, which gives its read offset
    std::int64_t m_bytesTotal = 0; // bytes read so far, which is also the bytes written
    std::vector<std::int64_t> m_got;
    std::vector<iovec> m_parts;
    std::vector<std::int64_t> m_stripeEnds;
};

BatchedCopy::BatchedCopy(const CopyJob& job, std::size_t bufferBytes)
    : m_job(job), m_stripeBytes(0), m_got(job.images.size())
{
    const auto count = static_cast<std::int64_t>(job.images.size());
    const auto limit = static_cast<std::int64_t>(bufferBytes);
    if (job.blockSize <= limit / count) {
        m_stripeBytes = job.blockSize * count;
        // A short join needs no more than its own stripes.
        m_capacity = std::min(limit, m_stripeBytes * std::min(job.stripesLeft, CheckpointSpacing));
    } else {
        m_capacity = limit;
    }
    m_buffer = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(m_capacity));

    struct stat status {};
    m_regularOutput = ::fstat(job.output, &status) == 0 && S_ISREG(status.st_mode);
    // A pipe cannot take back the end of a batch that the observer stopped
    // short, so it gets one stripe per batch.
    m_rewindable = ::lseek(job.output, 0, SEEK_CUR) >= 0;
}

void BatchedCopy::run()
{
    while (m_job.stripesLeft > 0) {
        const std::int64_t left = m_job.stripesLeft;
        if (m_stripeBytes > 0 && m_stripeBytes <= m_capacity) {
            const std::int64_t untilCheckpoint = (left & (CheckpointSpacing - 1)) + 1;
            copyBatch(std::min({left, untilCheckpoint, m_capacity / m_stripeBytes,
                                m_rewindable ? CheckpointSpacing : std::int64_t{1}}));
        } else {
            copyStripeInPieces();
        }
    }
}

void BatchedCopy::copyBatch(std::int64_t stripes)
{
    const std::int64_t block = m_job.blockSize;
    const std::int64_t span = stripes * block; // what each image gives to this batch
    const std::size_t imageCount = m_job.images.size();

    // The plain loop stops at the first failing block in stripe order, so
    // every image is read and the earliest failure wins.
    std::int64_t failedStripe = stripes;
    std::size_t failedImage = imageCount;
    for (std::size_t i = 0; i < imageCount; ++i) {
        const ReadResult read = readFully(m_job.files, m_job.images[i].file.get(),
                                          m_buffer.get() + i * span, span, m_stripe * block);
        m_got[i] = read.count;
        if (read.failed && read.count / block < failedStripe) {
            failedStripe = read.count / block;
            failedImage = i;
        }
    }

    m_parts.clear();
    m_stripeEnds.clear();
    std::int64_t total = 0;
    for (std::int64_t j = 0; j <= std::min(failedStripe, stripes - 1); ++j) {
        const std::size_t images = j == failedStripe ? failedImage : imageCount;
        for (std::size_t i = 0; i < images; ++i) {
            const std::int64_t length = std::clamp<std::int64_t>(m_got[i] - j * block, 0, block);
            if (length > 0) {
                m_parts.push_back(iovec{m_buffer.get() + i * span + j * block,
                                        static_cast<std::size_t>(length)});
                total += length;
            }
        }
        if (j < failedStripe) {
            m_stripeEnds.push_back(total);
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
    // follows it is taken back, before a checkpoint can see it.
    std::int64_t end = m_bytesTotal + written;
    const std::int64_t left = m_job.stripesLeft;
    const auto takeBackAfter = [this, &end] {
        if (end > m_bytesTotal) {
            rewindTo(m_bytesTotal);
            end = m_bytesTotal;
        }
    };
    const std::int64_t start = m_bytesTotal;
    for (std::size_t j = 0; j < whole; ++j) {
        m_bytesTotal = start + m_stripeEnds[j];
        ++m_stripe;
        if (reportStripeDone(m_job)) {
            takeBackAfter();
        }
        countStripe(m_job, m_bytesTotal);
        if (m_job.stripesLeft != left - static_cast<std::int64_t>(j) - 1) {
            takeBackAfter();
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

void copyBatched(const CopyJob& job, std::size_t bufferBytes)
{
    if (job.stripesLeft > 0) {
        BatchedCopy(job, bufferBytes).run();
    }
}

} // namespace quill::join
