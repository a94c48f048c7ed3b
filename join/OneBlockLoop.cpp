/*
 * Copies stripe by stripe through a buffer of one block: each member's block, in list order, is
 * read, padded with zeros and written before the next member is touched. A read that fails
 * therefore leaves the blocks before it in the output and nothing of its own. The loop takes its
 * position from the job anew for each stripe and reports a stripe through finishStripe once all
 * its blocks are written.
 */
#include "join/CopyJob.h"
#include "join/Messages.h"

#include <cstring>
#include <memory>

namespace quill::join {

void copyOneBlockAtATime(const CopyJob& job)
{
    if (job.stripesLeft <= 0) {
        return;
    }
    const StripeMap& map = job.plan.stripes;
    const auto buffer =
        std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(map.blockSize()));
    std::int64_t bytesWritten = job.progress.bytesWritten;
    std::vector<MemberRange> unreadable;
    std::vector<UnreadableArea> areas;
    while (job.stripesLeft > 0) {
        const std::int64_t stripe = job.progress.stripesDone;
        areas.clear();
        for (std::size_t member = 0; member < job.images.size(); ++member) {
            const BlockPlace block = blockToCopy(map, member, stripe);
            if (block.length == 0) {
                continue;
            }
            unreadable.clear();
            const ReadResult read =
                readMember(*job.files, job.images[member].file.get(), buffer.get(),
                           block.dataLength, block.memberPosition, job.fillUnreadable, unreadable);
            if (read.count < block.dataLength) {
                throw readFailure(job, member, read, block.memberPosition + read.count);
            }
            addUnreadable(job, member, unreadable, areas);
            // The buffer starts uninitialised and later holds the previous block, so its tail must
            // be cleared: with a length of 4096 and 1000 bytes of data, the last 3096 become
            // zeros.
            std::memset(buffer.get() + block.dataLength, 0,
                        static_cast<std::size_t>(block.length - block.dataLength));
            iovec bytes{buffer.get(), static_cast<std::size_t>(block.length)};
            const WriteResult written = writeFully(*job.files, job.output, &bytes, 1);
            if (written.count != block.length) {
                // The position includes the part of this block that was still accepted.
                throw messages::cannotWrite(job.outputName, written.errorNumber,
                                            bytesWritten + written.count);
            }
            job.writeBack.wrote(block.length);
            bytesWritten += block.length;
        }
        finishStripe(job, bytesWritten, areas);
    }
}

} // namespace quill::join
