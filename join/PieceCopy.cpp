/*
 * Gathers pieces of one stripe's blocks in a fixed buffer and writes it out whenever it is full
 * and at the end of the stripe. Blocks follow each other in the buffer without gaps, so one write
 * may carry the end of one block and the start of the next. Throughout copyStripe, `written`
 * counts what the output has and `filled` what still waits, and their sum is the output position
 * of the next byte.
 */
#include "join/PieceCopy.h"

#include "join/Messages.h"

#include <algorithm>
#include <cstring>

namespace quill::join {

// `bufferBytes` must be positive: with no room in the buffer, copyStripe would never get ahead.
PieceCopy::PieceCopy(const CopyJob& job, std::int64_t bufferBytes)
    : m_job(job), m_capacity(bufferBytes),
      m_buffer(std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(bufferBytes))),
      m_rewindable(outputRewindable(job.output))
{
}

void PieceCopy::run()
{
    while (m_job.stripesLeft > 0) {
        copyStripe();
    }
}

void PieceCopy::copyStripe()
{
    const StripeMap& map = m_job.plan.stripes;
    const std::int64_t stripe = m_job.progress.stripesDone;
    std::int64_t filled = 0;                            // bytes waiting in the buffer
    std::int64_t written = m_job.progress.bytesWritten; // bytes in the output
    m_areas.clear();
    for (std::size_t member = 0; member < m_job.images.size(); ++member) {
        const BlockPlace block = blockToCopy(map, member, stripe);
        // Counts the waiting bytes too, so that a failure later in the block can tell where the
        // block begins in the output.
        const std::int64_t blockStart = written + filled;
        PieceReader reader;
        for (std::int64_t done = 0; done < block.length;) {
            if (filled == m_capacity) {
                write(filled, written);
                written += filled;
                filled = 0;
                m_job.progress.bytesWritten = written;
                m_job.observer.copying(m_job.progress);
            }
            std::byte* const place = m_buffer.get() + filled;
            // With a capacity of 10 and blocks of 6, the second block first gets a piece of 4,
            // then the full buffer is written, and its last 2 bytes start the next one.
            std::int64_t piece = std::min(block.length - done, m_capacity - filled);
            if (done < block.dataLength) {
                // A piece ends where the member's data ends, so it is either read or zeroed, never
                // both.
                piece = std::min(piece, block.dataLength - done);
                const std::int64_t at = block.memberPosition + done;
                const ReadResult read = reader.read(
                    *m_job.files, m_job.images[member].file.get(), place, piece, at,
                    block.memberPosition + block.dataLength, m_job.fillUnreadable, m_unreadable);
                addUnreadable(m_job, member, m_unreadable, m_areas);
                if (read.count < piece) {
                    // The one-block loop reads a block whole and writes none
                    // of a block that fails, so neither may this.
                    if (blockStart > written) {
                        // The whole blocks waiting ahead of the failing one still go out: with
                        // `written` at 100 and the block starting at 106, the first 6 bytes of the
                        // buffer are written.
                        write(blockStart - written, written);
                    } else if (blockStart < written && m_rewindable) {
                        // Part of the failing block has already been written, so the output goes
                        // back to where that block began.
                        rewindOutput(m_job, blockStart);
                    }
                    throw readFailure(m_job, member, read, at + read.count);
                }
            } else {
                std::memset(place, 0, static_cast<std::size_t>(piece));
            }
            filled += piece;
            done += piece;
        }
    }
    write(filled, written);
    // `written` does not yet include the write just made, hence the sum.
    finishStripe(m_job, written + filled, m_areas);
}

void PieceCopy::write(std::int64_t count, std::int64_t at)
{
    iovec bytes{m_buffer.get(), static_cast<std::size_t>(count)};
    const WriteResult written = writeFully(*m_job.files, m_job.output, &bytes, 1);
    if (written.count != count) {
        throw messages::cannotWrite(m_job.outputName, written.errorNumber, at + written.count);
    }
    m_job.writeBack.wrote(count);
}

} // namespace quill::join
