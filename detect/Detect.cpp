#include "detect/Detect.h"

#include "common/Error.h"
#include "detect/Anchors.h"
#include "detect/Decision.h"
#include "detect/Stages.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

namespace quill::detect {
namespace {

// The share of the work each stage takes, for the progress: the anchor
// scan, the continuity sample, the checks (one more sample's worth).
struct Work {
    double total = 0;
    double done = 0;
    std::int64_t smallest = 0;

    explicit Work(const std::vector<const MemberSource*>& members) : smallest(members[0]->size())
    {
        std::int64_t scan = 0;
        for (const MemberSource* member : members) {
            scan += std::min(member->size(), AnchorScanBytes);
            smallest = std::min(smallest, member->size());
        }
        total = static_cast<double>(scan) +
                2.0 * static_cast<double>(sample()) * static_cast<double>(members.size());
    }
    std::int64_t sample() const { return std::min(smallest, SampleBytes); }
};

// Measures each region's continuity and collects the candidate layouts:
// for each start its anchors give, each block size worth trying, the order
// the votes give.
std::vector<Trial> candidates(const std::vector<const MemberSource*>& members,
                              std::vector<Region>& regions, Work& work, const Progress& progress,
                              bool parity, bool memberMissing)
{
    std::vector<Trial> trials;
    for (Region& region : regions) {
        const std::int64_t length =
            std::min(SampleBytes, std::max<std::int64_t>(work.smallest - region.start, 0)) / 512 *
            512;
        if (length < 64 * 1024)
            continue;
        const double before = work.done;
        const double share = 1.0 / static_cast<double>(regions.size());
        region.continuity =
            std::make_unique<Continuity>(members, region.start, length, [&](std::int64_t d) {
                progress("measuring how the data continues",
                         (before + static_cast<double>(d) * share) / work.total);
            });
        work.done += static_cast<double>(length) * static_cast<double>(members.size()) * share;
        // Anchors with the same volume start share their tallies.
        std::map<std::int64_t, std::vector<const Anchor*>> starts;
        for (const Anchor* anchor : region.anchors)
            if (starts.size() < MaxStartsPerRegion ||
                starts.count(anchor->position - anchor->volumePosition))
                starts[anchor->position - anchor->volumePosition].push_back(anchor);
        for (const auto& [start, group] : starts)
            for (const std::int64_t b : blockSizes(*region.continuity, start)) {
                if (parity)
                    addParityOrders(*region.continuity, b, group, members, memberMissing, trials);
                else
                    addOrders(*region.continuity, b, group, trials);
            }
    }
    // With parity every block size and start is tried in each rotation.
    const std::size_t keep = parity ? MaxCandidates * ParityRotations : MaxCandidates;
    if (trials.size() > keep)
        trials.resize(keep);
    return trials;
}

} // namespace

Detection detectLayout(const std::vector<const MemberSource*>& members, const Progress& progress)
{
    return detectLayout(members, progress, false);
}

Detection detectLayout(const std::vector<const MemberSource*>& members, const Progress& progress,
                       bool memberMissing)
{
    const std::size_t n = members.size();
    if (n < 2)
        throw std::invalid_argument("detectLayout: at least two members are needed");
    Detection result;
    if (memberMissing && n + 1 < join::FewestParityMembers) {
        result.reason = "a member can be missing only from a parity array of three members or more";
        return result;
    }
    if (!memberMissing)
        if (std::optional<Detection> md = layoutFromMd(members))
            return std::move(*md);

    Work work(members);
    progress("looking for the start of the volume", 0);
    RowEvidence rows(n);
    std::vector<Anchor> anchors = findAnchors(
        members,
        [&](std::int64_t done) {
            work.done = static_cast<double>(done);
            progress("looking for the start of the volume", work.done / work.total);
        },
        &rows, memberMissing);
    if (std::optional<Detection> copies = layoutFromCopies(members, rows))
        return std::move(*copies);
    // Parity over every member, on nearly every row with data, is what no
    // plain stripe set shows; without it (or with a member lost) nothing but
    // the structures tells the levels apart, and a lost member makes sense
    // only with parity.
    const bool parity = memberMissing || rows.parityHolds();
    if (!memberMissing && rows.parityMostly()) {
        result.level = join::StripedWithParity;
        result.reason = "parity holds on " + std::to_string(rows.parityRows()) + " of " +
                        std::to_string(rows.rows()) +
                        " rows with data, not on all: a member may be stale or damaged";
        return result;
    }
    if (parity)
        result.level = join::StripedWithParity;
    if (parity && !memberMissing)
        result.evidence.push_back("parity: the XOR over all images is zero on " +
                                  std::to_string(rows.parityRows()) + " of " +
                                  std::to_string(rows.rows()) + " sectors with data");
    if (anchors.empty()) {
        result.reason = "no partition table, boot sector or file-system superblock in the first " +
                        bytesText(AnchorScanBytes - (128 << 10)) +
                        " of any image: the start of the volume is unknown";
        return result;
    }
    std::stable_sort(anchors.begin(), anchors.end(), [](const Anchor& a, const Anchor& b) {
        return a.strength != b.strength ? a.strength > b.strength : a.position < b.position;
    });
    std::vector<Region> regions = volumeStarts(anchors);
    std::vector<Trial> trials = candidates(members, regions, work, progress, parity, memberMissing);
    for (std::size_t i = 0; i < trials.size(); ++i) {
        progress("checking candidate layouts",
                 (work.done + static_cast<double>(i + 1) / static_cast<double>(trials.size()) *
                                  static_cast<double>(work.sample()) * static_cast<double>(n)) /
                     work.total);
        confirm(members, trials[i]);
    }
    std::stable_sort(trials.begin(), trials.end(),
                     [](const Trial& a, const Trial& b) { return a.score > b.score; });
    decide(trials, members, result);
    progress("done", 1);
    return result;
}

Detection detectLayout(const std::vector<std::string>& paths, const Progress& progress)
{
    std::vector<std::string> present;
    for (const std::string& path : paths)
        if (path != join::MissingMember)
            present.push_back(path);
    if (paths.size() - present.size() > 1)
        throw Error("at most one member can be given as \"missing\"");
    const std::vector<std::unique_ptr<FileMember>> files = openMembers(present);
    std::vector<const MemberSource*> members;
    for (const auto& file : files)
        members.push_back(file.get());
    return detectLayout(members, progress, present.size() < paths.size());
}

} // namespace quill::detect
