#include "join/Join.h"

#include "join/CopyJob.h"
#include "join/FileSize.h"
#include "join/KernelMoves.h"
#include "join/Messages.h"
#include "join/RunOptions.h"
#include "join/DdrescueMapfile.h"
#include "join/RowCopy.h"

#include <algorithm>
#include <stdexcept>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::join {

namespace {

// By member: what its ddrescue mapfiles do not mark finished. What does not
// fit its image goes into the plan's warnings.
std::vector<std::vector<MemberRange>> markedAreas(const JoinRequest& request, JoinPlan& plan)
{
    std::vector<std::vector<MemberRange>> marked(plan.memberSizes.size());
    for (const MemberMapfile& mapfile : request.memberMapfiles) {
        if (mapfile.member >= marked.size() || mapfile.member == request.missing ||
            mapfile.member == request.alsoMissing) {
            throw std::invalid_argument("runJoin: a mapfile for no member that is there");
        }
        std::vector<MemberRange>& areas = marked[mapfile.member];
        const std::int64_t size = plan.memberSizes[mapfile.member];
        const MapfileAreas read = readMapfile(mapfile.path, size);
        for (std::string& warning :
             mapfileWarnings(read, mapfile.path, request.images[mapfile.member], size)) {
            plan.warnings.push_back(std::move(warning));
        }
        const std::vector<MemberRange>& more = read.unfinished;
        areas.insert(areas.end(), more.begin(), more.end());
        std::sort(areas.begin(), areas.end(),
                  [](const MemberRange& a, const MemberRange& b) { return a.begin < b.begin; });
        std::vector<MemberRange> merged;
        for (const MemberRange& area : areas) {
            if (!merged.empty() && merged.back().end >= area.begin) {
                merged.back().end = std::max(merged.back().end, area.end);
            } else {
                merged.push_back(area);
            }
        }
        areas = std::move(merged);
    }
    return marked;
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
    if (request.missing && !request.level->hasRedundancy() && !request.fillUnreadable) {
        throw Error(messages::cannotRead(request.images.at(*request.missing)).what(),
                    request.images[*request.missing],
                    "a striped member that is missing leaves its blocks as zeros, which only a "
                    "join that fills what cannot be read writes");
    }
    const OpenMembers members = openMembers(request.images, request.missing, request.alsoMissing);
    const std::vector<OpenImage>& images = members.images;
    JoinPlan plan =
        makePlan(Layout{request.images, request.blockSize, request.offset, request.level,
                        request.missing, request.memberSize, request.memberOffsets,
                        request.alsoMissing},
                 request.output, measure(members, *files));
    RowSources rows{members, markedAreas(request, plan), request.checkParity};
    const bool byRows = plan.stripes.level().hasRedundancy() || request.missing ||
                        std::any_of(rows.marked.begin(), rows.marked.end(),
                                    [](const auto& areas) { return !areas.empty(); });
    // Judged before the plan is told: a run that is refused says only why,
    // not first what it would have written (a member's length warned of).
    const std::vector<KeptFile> kept = keptFiles(request);
    refuseHarmfulWrites(plan.output, request.otherOutputs, images, kept);
    observer.planned(plan);
    // Judged again as it is opened: planned() may have waited long on a
    // question to the user, time enough for the paths to lead elsewhere.
    FileHandle output = createOutput(plan.output, request.otherOutputs, images, kept);

    stripesLeft = plan.stripeCount();
    observer.sizesAnnounced(plan);
    observer.runStarted(plan);

    JoinProgress progress{0, plan.stripeCount(), 0};
    WriteBack writeBack(*files, output.get(), plan.output);
    KernelMoves moves(images, output.get(), plan.output, *files, request.plainCopy, progress);
    const CopyJob job{images,   output.get(), plan.output,
                      plan,     request.fillUnreadable, stripesLeft,
                      observer, files,        progress,
                      writeBack, byRows ? &rows : nullptr, moves.any() ? &moves : nullptr};
    try {
        // Only with every member moved in the kernel: one read and written
        // among them would be read on this thread, where a member that hangs
        // would keep a cancel waiting, and without the others' read-ahead.
        if (job.moves != nullptr && job.moves->all() && !byRows) {
            copyInKernel(job);
        } else if (options.loop == CopyLoop::OneBlockAtATime && !byRows) {
            copyOneBlockAtATime(job);
        } else {
            copyBatched(job, options.bufferBytes, options.reading);
        }
    } catch (...) {
        // The front end's last record, written after a failure, claims the
        // stripes done: they are put on the disk first, as far as it takes
        // them. The failure that ended the run is the one reported.
        try {
            writeBack.flush();
        } catch (const Error&) {
        }
        throw;
    }
    // What write-back has left, with the front end kept responsive: the run
    // is written only once the disk holds it.
    waitWhileRunning([&] { writeBack.flush(); }, observer, progress);
    // Ended only once closed: a close can be the first to report that a
    // write failed.
    if (!output.close()) {
        throw messages::cannotWrite(plan.output, errno, -1);
    }
    observer.runEnded(progress);
}

} // namespace quill::join
