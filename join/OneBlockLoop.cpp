#include "join/CopyJob.h"
#include "join/Messages.h"

#include <memory>

namespace quill::join {

void copyOneBlockAtATime(const CopyJob& job)
{
    if (job.stripesLeft <= 0) {
        return;
    }
    const auto buffer =
        std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(job.blockSize));
    std::int64_t bytesTotal = 0;
    for (std::int64_t stripe = 0; job.stripesLeft > 0; ++stripe) {
        for (const OpenImage& image : job.images) {
            const ReadResult read = readFully(job.files, image.file.get(), buffer.get(),
                                              job.blockSize, stripe * job.blockSize);
            if (read.failed) {
                throw messages::cannotRead(*image.name, read.errorNumber,
                                           stripe * job.blockSize + read.count);
            }
            iovec part{buffer.get(), static_cast<std::size_t>(read.count)};
            if (writeFully(job.files, job.output, &part, 1) != read.count) {
                throw messages::cannotWrite(job.outputName);
            }
            bytesTotal += read.count;
        }
        finishStripe(job, bytesTotal);
    }
}

} // namespace quill::join
