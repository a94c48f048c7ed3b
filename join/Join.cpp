#include "join/Join.h"

#include "join/CopyJob.h"
#include "join/FileSize.h"
#include "join/Messages.h"
#include "join/RunOptions.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::join {

namespace {

// Written only once the disk holds it: a disk that runs out of room only at
// write-back (thin provisioning, a failing USB disk) says so here. A pipe or
// a character device has nothing to flush.
void flush(int output, const std::string& name)
{
    if (::fdatasync(output) == 0) {
        return;
    }
    const int error = errno;
    struct stat status {};
    const bool storage =
        ::fstat(output, &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode));
    if (!storage && (error == EINVAL || error == EROFS)) {
        return;
    }
    throw messages::cannotWrite(name, error, -1);
}

} // namespace

void runJoin(const JoinRequest& request, std::int64_t& stripesLeft, JoinObserver& observer)
{
    runJoin(request, stripesLeft, observer, RunOptions{});
}

void runJoin(const JoinRequest& request, std::int64_t& stripesLeft, JoinObserver& observer,
             const RunOptions& options)
{
    if (!mayStart(request.images.size())) {
        return;
    }
    if (request.blockSize <= 0) {
        throw messages::noBlockSize();
    }
    // Everything is checked before the output is touched, so a refused join
    // leaves no file behind and truncates nothing.
    const std::shared_ptr<FileLayer> files =
        options.files != nullptr ? options.files : systemFileLayer();
    const std::vector<OpenImage> images = openImages(request.images);
    const JoinPlan plan = makePlan(Layout{request.images, request.blockSize, request.offset},
                                   request.output, measure(images, *files));
    observer.planned(plan);
    FileHandle output = createOutput(plan.output, request.otherOutputs, images);

    stripesLeft = plan.stripeCount();
    observer.sizesAnnounced(plan);
    observer.runStarted(plan);

    JoinProgress progress{0, plan.stripeCount(), 0};
    WriteBack writeBack(*files, output.get(), plan.output);
    const CopyJob job{images,      output.get(), plan.output, plan,    request.fillUnreadable,
                      stripesLeft, observer,     files,       progress, writeBack};
    if (options.loop == CopyLoop::OneBlockAtATime) {
        copyOneBlockAtATime(job);
    } else {
        copyBatched(job, options.bufferBytes, options.reading);
    }
    // What write-back has left, with the front end kept responsive.
    waitWhileRunning([&] { flush(output.get(), plan.output); }, observer, progress);
    // Ended only once closed: a close can be the first to report that a
    // write failed.
    if (!output.close()) {
        throw messages::cannotWrite(plan.output, errno, -1);
    }
    observer.runEnded(progress);
}

} // namespace quill::join
