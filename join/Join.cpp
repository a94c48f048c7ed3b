#include "join/Join.h"

#include "join/CopyJob.h"
#include "join/FileSize.h"
#include "join/Messages.h"
#include "join/RunOptions.h"

namespace quill::join {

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
    const std::vector<OpenImage> images = openImages(request.images);
    const std::string outputName = outputPath(request.directory, request.fileName);
    FileHandle output = createOutput(outputName, images);

    const OpenImage& first = images.front();
    const std::int64_t size = openFileSize(first.file.get(), first.status);
    if (size < 0) {
        throw messages::cannotRead(*first.name);
    }
    stripesLeft = stripeCount(size, request.blockSize);
    observer.sizesAnnounced(size, finalSize(size, images.size()));
    observer.runStarted(stripesLeft);

    const CopyJob job{images,      output.get(), outputName,
                      request.blockSize, stripesLeft, observer,
                      options.files != nullptr ? *options.files : systemFileLayer()};
    if (options.loop == CopyLoop::OneBlockAtATime) {
        copyOneBlockAtATime(job);
    } else {
        copyBatched(job, options.bufferBytes, options.reading);
    }
    observer.runEnded();
    if (!output.close()) {
        throw messages::cannotWrite(outputName);
    }
}

} // namespace quill::join
