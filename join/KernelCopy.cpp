#include "join/CopyJob.h"
#include "join/KernelMoves.h"
#include "join/Messages.h"
#include "join/WindowReader.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace quill::join {

namespace {

// A block's bytes read and written go through a buffer of at most this much,
// not of the block's size: the blocks the kernel moves need none, and a
// block may be 1 GiB.
constexpr std::int64_t PieceBytes = std::int64_t{4} << 20;

// The most moved in the kernel by one call: a copy of a 1 GiB block from a
// slow disk would keep the front end from its events for seconds.
constexpr std::int64_t MovePieceBytes = std::int64_t{64} << 20;

class KernelCopy {
public:
    explicit KernelCopy(const CopyJob& job) : m_job(job), m_map(job.plan.stripes) {}

    void run()
    {
        m_lastChance = std::chrono::steady_clock::now();
        // On to the end even once every member has fallen back to being
        // read: the batched loops' windows begin at the first stripe.
        while (m_job.stripesLeft > 0) {
            copyStripe();
        }
    }

private:
    void copyStripe()
    {
        const std::int64_t stripe = m_job.progress.stripesDone;
        const std::int64_t base = m_map.bytesAfter(stripe);
        const bool large = m_map.stripeBytes() > PieceBytes;
        std::int64_t shared = 0;
        std::int64_t copied = 0;
        m_areas.clear();
        for (std::size_t member = 0; member < m_job.images.size(); ++member) {
            const BlockPlace block = blockToCopy(m_map, member, stripe);
            if (block.length == 0) {
                continue;
            }
            std::int64_t from = 0; // of the block, what is left to write
            while (from < block.dataLength) {
                const std::int64_t piece = std::min(MovePieceBytes, block.dataLength - from);
                const Moved moved = m_job.moves->move(member, block.memberPosition + from,
                                                      block.outputPosition + from, piece);
                if (moved == Moved::NotMoved) {
                    break;
                }
                (moved == Moved::Shared ? shared : copied) += piece;
                from += piece;
                if (large && given(base, block.outputPosition + from)) {
                    return;
                }
            }
            writeBlock(member, block, from);
            if (large && given(base, block.outputPosition + block.length)) {
                return;
            }
        }
        // Write-back is told of the bytes left in the page cache to write,
        // not of those shared, which leave nothing to write, and only once
        // the output's offset is past them, where it looks for their end;
        // nothing else here needs the offset, which a share does not move.
        const std::int64_t end = m_map.bytesAfter(stripe + 1);
        const std::int64_t dirty = end - m_map.bytesAfter(stripe) - shared;
        if (dirty > 0) {
            if (::lseek(m_job.output, end, SEEK_SET) != end) {
                throw messages::cannotWrite(m_job.outputName, errno, end);
            }
            m_job.writeBack.wrote(dirty);
        }
        m_job.progress.bytesShared += shared;
        m_job.progress.bytesCopied += copied;
        finishStripe(m_job, end, m_areas);
        if ((m_job.stripesLeft & 0xFF) == 0xFF) {
            m_lastChance = std::chrono::steady_clock::now(); // a checkpoint was one
        }
    }

    // In a stripe larger than a buffer, after each piece moved or written,
    // with the bytes in the output up to `done`: now and then the front end
    // hears how far the stripe has come, and about every 100 ms without a
    // checkpoint it has its chance to process its events (waiting), as
    // while a slow member is read; a kernel copy from a slow disk is one.
    // True when the observer cancelled the run then: the stripe begun is
    // taken back, as the batched loops take it back.
    bool given(std::int64_t base, std::int64_t done)
    {
        m_job.progress.bytesWritten = done;
        m_job.observer.copying(m_job.progress);
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastChance < WindowReader::WaitingInterval) {
            return false;
        }
        m_lastChance = now;
        m_job.observer.waiting(m_job.progress);
        if (m_job.stripesLeft > 0) {
            return false;
        }
        rewindOutput(m_job, base);
        m_job.progress.bytesWritten = base;
        return true;
    }

    // Reads and writes the block's bytes from `from` on as the one-block
    // loop does: the member's up to its dataLength, then zeros. A read that
    // fails leaves none of the block in the output.
    void writeBlock(std::size_t member, const BlockPlace& block, std::int64_t from)
    {
        if (from >= block.length) {
            return;
        }
        if (m_buffer == nullptr) {
            m_capacity = std::min(PieceBytes, m_map.blockSize());
            m_buffer = std::make_unique_for_overwrite<std::byte[]>(
                static_cast<std::size_t>(m_capacity));
        }
        for (std::int64_t at = from; at < block.length;) {
            const std::int64_t piece = std::min(m_capacity, block.length - at);
            const std::int64_t data = std::clamp<std::int64_t>(block.dataLength - at, 0, piece);
            if (data > 0) {
                m_unreadable.clear();
                const ReadResult read = readMember(
                    *m_job.files, m_job.images[member].file.get(), m_buffer.get(), data,
                    block.memberPosition + at, m_job.fillUnreadable, m_unreadable);
                if (read.count < data) {
                    rewindOutput(m_job, block.outputPosition);
                    throw readFailure(m_job, member, read, block.memberPosition + at + read.count);
                }
                addUnreadable(m_job, member, m_unreadable, m_areas);
            }
            std::memset(m_buffer.get() + data, 0, static_cast<std::size_t>(piece - data));
            const std::int64_t position = block.outputPosition + at;
            if (::lseek(m_job.output, position, SEEK_SET) != position) {
                throw messages::cannotWrite(m_job.outputName, errno, position);
            }
            iovec bytes{m_buffer.get(), static_cast<std::size_t>(piece)};
            const WriteResult written = writeFully(*m_job.files, m_job.output, &bytes, 1);
            if (written.count != piece) {
                throw messages::cannotWrite(m_job.outputName, written.errorNumber,
                                            position + written.count);
            }
            at += piece;
        }
    }

    const CopyJob& m_job;
    const StripeMap& m_map;
    std::unique_ptr<std::byte[]> m_buffer;
    std::int64_t m_capacity = 0;
    std::chrono::steady_clock::time_point m_lastChance;
    std::vector<MemberRange> m_unreadable;
    std::vector<UnreadableArea> m_areas;
};

} // namespace

void copyInKernel(const CopyJob& job)
{
    if (job.moves == nullptr || job.rows != nullptr) {
        return;
    }
    KernelCopy(job).run();
}

} // namespace quill::join
