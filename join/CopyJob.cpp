#include "join/CopyJob.h"

#include "join/Messages.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::join {

BlockPlace blockToCopy(const StripeMap& map, std::size_t member, std::int64_t stripe)
{
    if (stripe >= map.stripeCount()) {
        BlockPlace none;
        none.member = member;
        none.stripe = stripe;
        none.outputPosition = map.outputSize();
        none.memberPosition = map.memberOffset(member) + stripe * map.blockSize();
        return none;
    }
    BlockPlace block = map.place(member, stripe);
    block.dataLength = std::min(block.dataLength, block.length);
    return block;
}

TransferError readFailure(const CopyJob& job, std::size_t member, const ReadResult& read,
                          std::int64_t position)
{
    const std::string& name = *job.images[member].name;
    if (read.failed) {
        return messages::cannotRead(name, read.errorNumber, position);
    }
    return messages::endedEarly(name, position, job.plan.memberSizes[member]);
}

void addUnreadable(const StripeMap& map, std::size_t member, const std::vector<MemberRange>& ranges,
                   std::vector<UnreadableArea>& areas)
{
    for (const MemberRange& range : ranges) {
        for (std::int64_t at = range.begin; at < range.end;) {
            const BlockPlace block =
                map.place(member, (at - map.memberOffset(member)) / map.blockSize());
            const std::int64_t end = std::min(range.end, block.memberPosition + block.dataLength);
            if (end <= at) {
                break; // no read reaches past a block's bytes
            }
            const std::int64_t output = block.outputPosition + (at - block.memberPosition);
            UnreadableArea* last = areas.empty() ? nullptr : &areas.back();
            if (last != nullptr && last->member == member &&
                last->memberPosition + last->length == at &&
                last->outputPosition + last->length == output) {
                last->length += end - at; // a sector read in two pieces
            } else {
                areas.push_back(UnreadableArea{member, at, output, end - at});
            }
            at = end;
        }
    }
}

// The descriptors are borrowed: the images still own and close them.
std::vector<int> descriptorsOf(const std::vector<OpenImage>& images)
{
    std::vector<int> fds;
    fds.reserve(images.size());
    for (const OpenImage& image : images) {
        fds.push_back(image.file.get());
    }
    return fds;
}

std::vector<CachedReading> cachedReadingOf(const CopyJob& job)
{
    std::vector<CachedReading> cached;
    cached.reserve(job.images.size());
    for (const OpenImage& image : job.images) {
        cached.push_back(job.files->cachedReading(image.file.get()));
    }
    return cached;
}

bool outputRewindable(int output)
{
    // /dev/null and other character devices take any seek and stay where
    // they are, so a seek is tried one byte on and back.
    const off_t here = ::lseek(output, 0, SEEK_CUR);
    if (here < 0) {
        return false;
    }
    const bool moves = ::lseek(output, here + 1, SEEK_SET) == here + 1;
    // The seek back runs whether or not the trial moved, so the position is restored before the
    // answer is given.
    return ::lseek(output, here, SEEK_SET) == here && moves;
}

void rewindOutput(const CopyJob& job, std::int64_t position)
{
    struct stat status {};
    const bool regular = ::fstat(job.output, &status) == 0 && S_ISREG(status.st_mode);
    // Cutting a file does not move its write position, so the seek is needed too; without it the
    // next write would leave a gap of zeros. Outputs that are not regular files are only
    // repositioned.
    if ((regular && ::ftruncate(job.output, position) != 0) ||
        ::lseek(job.output, position, SEEK_SET) != position) {
        throw messages::cannotWrite(job.outputName, errno, position);
    }
}

} // namespace quill::join
