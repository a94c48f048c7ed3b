#include "detect/Detect.h"

#include "detect/Anchors.h"
#include "detect/Checks.h"
#include "detect/Continuity.h"
#include "detect/MdSuperblock.h"
#include "detect/Volume.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quill::detect {
namespace {

constexpr std::size_t BlockSizesPerStart = 8;
constexpr std::size_t LargeBlockSizesPerStart = 4;
constexpr std::size_t MaxCandidates = 48;
constexpr std::size_t MaxRegions = 3;
constexpr std::size_t MaxStartsPerRegion = 6;

std::string bytesText(std::int64_t bytes)
{
    if (bytes >= 1024 && bytes % 1024 == 0) {
        if (bytes >= (1 << 20) && bytes % (1 << 20) == 0)
            return std::to_string(bytes >> 20) + " MiB";
        return std::to_string(bytes / 1024) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

join::Layout layoutOf(const std::vector<const MemberSource*>& members,
                      const std::vector<std::size_t>& order, std::int64_t blockSize,
                      std::int64_t offset)
{
    join::Layout layout;
    for (const std::size_t m : order)
        layout.images.push_back(members[m]->name());
    layout.blockSize = blockSize;
    layout.offset = offset;
    return layout;
}

// A layout under test: its order as member indices and what backs it.
struct Trial {
    std::int64_t blockSize = 0;
    std::int64_t offset = 0;
    std::vector<std::size_t> order;
    const Continuity* continuity = nullptr;
    std::string anchor;
    // Filled by the evaluation.
    Verdict verdict;
    int cycleVotes = 0, selfVotes = 0, otherVotes = 0;
    std::size_t linksSupported = 0;
    std::vector<std::string> unsupported;
    std::size_t boundariesCrossed = 0;
    bool everyMemberPlaced = false; // by two or more structures that check out on each
    double score = 0;

    int statsNet() const { return cycleVotes - selfVotes - otherVotes; }
};

// The member order that starts the volume: the cycle `successor` entered
// where the anchor's block must fall.
std::optional<Trial> placeAnchor(const Anchor& anchor, std::int64_t blockSize,
                                 const std::vector<std::size_t>& successor)
{
    const std::int64_t n = static_cast<std::int64_t>(successor.size());
    const std::int64_t block = anchor.volumePosition / blockSize;
    const std::int64_t offset =
        anchor.position - (block / n) * blockSize - anchor.volumePosition % blockSize;
    if (offset < 0)
        return std::nullopt;
    // Walk back block % n steps from the anchor's member to the first.
    std::vector<std::size_t> predecessor(successor.size());
    for (std::size_t i = 0; i < successor.size(); ++i)
        predecessor[successor[i]] = i;
    std::size_t first = anchor.member;
    for (std::int64_t step = 0; step < block % n; ++step)
        first = predecessor[first];
    Trial trial;
    trial.blockSize = blockSize;
    trial.offset = offset;
    std::size_t m = first;
    for (std::int64_t k = 0; k < n; ++k) {
        trial.order.push_back(m);
        m = successor[m];
    }
    trial.anchor = anchor.what;
    return trial;
}

void evaluate(const std::vector<const MemberSource*>& members, Trial& trial)
{
    Volume volume(members, trial.order, trial.blockSize, trial.offset);
    trial.verdict = checkVolume(volume);
    trial.boundariesCrossed = volume.boundariesCrossed();
    trial.everyMemberPlaced =
        std::all_of(trial.order.begin(), trial.order.end(),
                    [&](std::size_t m) { return volume.structuresOn(m) >= 2; });
    const std::size_t n = trial.order.size();
    Tally tally;
    if (trial.continuity != nullptr)
        tally = trial.continuity->tally(trial.blockSize,
                                        ((trial.offset % trial.blockSize) + trial.blockSize) %
                                            trial.blockSize);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t from = trial.order[k];
        const std::size_t to = trial.order[(k + 1) % n];
        int wins = 0, row = 0;
        if (!tally.counts.empty()) {
            wins = tally.count(from, to);
            row = tally.row(from);
            trial.cycleVotes += wins;
            trial.selfVotes += tally.count(from, from);
            trial.otherVotes += row - wins - (from == to ? 0 : tally.count(from, from));
        }
        // The link must stand out in its row (what follows `from`) and its
        // column (what precedes `to`): votes spread over many members by
        // chance reach neither.
        int rival = 0;
        if (!tally.counts.empty())
            for (std::size_t other = 0; other < n; ++other) {
                if (other != to)
                    rival = std::max(rival, tally.count(from, other));
                if (other != from)
                    rival = std::max(rival, tally.count(other, to));
            }
        const bool byStats = wins >= 6 && wins >= 3 * rival;
        // Structures that check out on both members put each in its place.
        const bool byStructure = volume.links().count({from, to}) > 0 ||
                                 (volume.structuresOn(from) >= 2 && volume.structuresOn(to) >= 2);
        if (byStats || byStructure)
            ++trial.linksSupported;
        else
            trial.unsupported.push_back(members[from]->name() + " -> " + members[to]->name());
    }
    trial.score = trial.verdict.good - 4.0 * trial.verdict.bad + trial.cycleVotes - trial.selfVotes;
    if (!trial.verdict.anchored)
        trial.score -= 1000;
}

bool sameLayout(const Trial& a, const Trial& b)
{
    return a.blockSize == b.blockSize && a.offset == b.offset && a.order == b.order;
}

// The same stripe set read from another start: what a partition of the
// volume would be. Not a rival of the volume that holds it.
bool sameArray(const Trial& a, const Trial& b)
{
    if (a.blockSize != b.blockSize || a.order.size() != b.order.size())
        return false;
    const std::size_t n = a.order.size();
    const auto at = std::find(b.order.begin(), b.order.end(), a.order[0]) - b.order.begin();
    for (std::size_t k = 0; k < n; ++k)
        if (a.order[k] != b.order[(static_cast<std::size_t>(at) + k) % n])
            return false;
    return true;
}

Detection fromMd(const std::vector<const MemberSource*>& members,
                 const std::vector<std::optional<MdSuperblock>>& superblocks)
{
    Detection result;
    const std::size_t n = members.size();
    std::vector<std::size_t> order(n, n);
    const MdSuperblock* first = nullptr;
    for (std::size_t m = 0; m < n; ++m) {
        const auto& sb = superblocks[m];
        if (!sb) {
            result.reason = members[m]->name() + " carries no md superblock, the other images do";
            return result;
        }
        if (!sb->problem.empty()) {
            result.reason = "the md superblock of " + members[m]->name() + " gives " + sb->problem;
            return result;
        }
        result.evidence.push_back(
            "md superblock " + sb->version + " at offset " + std::to_string(sb->where) + " of " +
            members[m]->name() + ": role " + std::to_string(sb->role) + ", chunk " +
            bytesText(sb->chunkBytes) + ", data offset " + std::to_string(sb->dataOffset));
        if (first == nullptr) {
            first = &*sb;
            continue;
        }
        if (sb->arrayId != first->arrayId) {
            result.reason = "the md superblocks of " + members[0]->name() + " and " +
                            members[m]->name() + " belong to different arrays";
            return result;
        }
        if (sb->dataOffset != first->dataOffset || sb->chunkBytes != first->chunkBytes) {
            result.reason = "the md superblocks disagree on the chunk size or data offset";
            return result;
        }
    }
    if (first->level != 0) {
        result.reason = "the md superblocks describe RAID level " + std::to_string(first->level) +
                        ", not a plain stripe set (RAID-0)";
        return result;
    }
    if (first->raidDisks != n) {
        result.reason = "the md superblocks describe " + std::to_string(first->raidDisks) +
                        " members, " + std::to_string(n) + " images were given";
        return result;
    }
    for (std::size_t m = 0; m < n; ++m) {
        const std::int64_t role = superblocks[m]->role;
        if (role < 0 || role >= static_cast<std::int64_t>(n) ||
            order[static_cast<std::size_t>(role)] != n) {
            result.reason = "the md superblocks do not give every image a place of its own";
            return result;
        }
        order[static_cast<std::size_t>(role)] = m;
    }
    result.found = true;
    result.layout = layoutOf(members, order, first->chunkBytes, first->dataOffset);
    result.confidence = 1.0;
    result.candidates.push_back(Candidate{result.layout, 1.0});
    Volume volume(members, order, first->chunkBytes, first->dataOffset);
    const Verdict verdict = checkVolume(volume);
    result.evidence.insert(result.evidence.end(), verdict.evidence.begin(), verdict.evidence.end());
    return result;
}

} // namespace

Detection detectLayout(const std::vector<const MemberSource*>& members, const Progress& progress)
{
    const std::size_t n = members.size();
    if (n < 2)
        throw std::invalid_argument("detectLayout: at least two members are needed");
    Detection result;

    std::vector<std::optional<MdSuperblock>> superblocks;
    bool anyMd = false;
    for (const MemberSource* member : members) {
        superblocks.push_back(readMdSuperblock(*member));
        anyMd = anyMd || superblocks.back().has_value();
    }
    if (anyMd)
        return fromMd(members, superblocks);

    // Work: the anchor scan, the continuity sample, the checks (counted as
    // one more sample's worth).
    std::int64_t scanTotal = 0, smallest = members[0]->size();
    for (const MemberSource* member : members) {
        scanTotal += std::min(member->size(), AnchorScanBytes);
        smallest = std::min(smallest, member->size());
    }
    const double work =
        static_cast<double>(scanTotal) +
        2.0 * static_cast<double>(std::min(smallest, SampleBytes)) * static_cast<double>(n);
    progress("looking for the start of the volume", 0);
    std::vector<Anchor> anchors = findAnchors(members, [&](std::int64_t done) {
        progress("looking for the start of the volume", static_cast<double>(done) / work);
    });
    if (anchors.empty()) {
        result.reason = "no partition table, boot sector or file-system superblock in the first " +
                        bytesText(AnchorScanBytes - (128 << 10)) +
                        " of any image: the start of the volume is unknown";
        return result;
    }
    std::stable_sort(anchors.begin(), anchors.end(), [](const Anchor& a, const Anchor& b) {
        return a.strength != b.strength ? a.strength > b.strength : a.position < b.position;
    });

    // Regions to measure: from where the strongest anchors put the volume's
    // start; anchors close together share one.
    struct Region {
        std::int64_t start;
        std::vector<const Anchor*> anchors;
        std::unique_ptr<Continuity> continuity;
    };
    std::vector<Region> regions;
    for (const Anchor& anchor : anchors) {
        const std::int64_t start =
            std::max<std::int64_t>(anchor.position - anchor.volumePosition, 0);
        auto it = std::find_if(regions.begin(), regions.end(), [&](const Region& r) {
            return std::abs(r.start - start) < SampleBytes / 4;
        });
        if (it == regions.end()) {
            if (regions.size() == MaxRegions)
                continue;
            regions.push_back(Region{start, {}, nullptr});
            it = regions.end() - 1;
        }
        it->start = std::min(it->start, start);
        if (it->anchors.size() < 16)
            it->anchors.push_back(&anchor);
    }

    std::vector<Trial> trials;
    double done = static_cast<double>(scanTotal);
    for (Region& region : regions) {
        const std::int64_t length =
            std::min(SampleBytes, std::max<std::int64_t>(smallest - region.start, 0)) / 512 * 512;
        if (length >= 64 * 1024) {
            const double before = done;
            region.continuity =
                std::make_unique<Continuity>(members, region.start, length, [&](std::int64_t d) {
                    progress("measuring how the data continues",
                             (before + static_cast<double>(d) / regions.size()) / work);
                });
            done += static_cast<double>(length * static_cast<std::int64_t>(n)) /
                    static_cast<double>(regions.size());
        }
        // Anchors with the same volume start share their tallies.
        std::map<std::int64_t, std::vector<const Anchor*>> starts;
        for (const Anchor* anchor : region.anchors)
            if (starts.size() < MaxStartsPerRegion ||
                starts.count(anchor->position - anchor->volumePosition))
                starts[anchor->position - anchor->volumePosition].push_back(anchor);
        for (const auto& [start, group] : starts) {
            std::vector<std::pair<double, std::int64_t>> ranked;
            if (region.continuity) {
                for (std::int64_t b = 512; b <= MaxBlockSize; b += 512) {
                    const std::int64_t phase = ((start % b) + b) % b;
                    ranked.emplace_back(region.continuity->boundaryScore(b, phase), b);
                }
                const std::size_t keep = std::min(BlockSizesPerStart, ranked.size());
                std::partial_sort(
                    ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                    ranked.end(), [](const auto& a, const auto& b) {
                        return a.first != b.first ? a.first > b.first : a.second < b.second;
                    });
                ranked.resize(keep);
                // Where every sector boundary is a block boundary the
                // members' own continuity cannot single the size out.
                auto add = [&](std::int64_t b) {
                    if (std::none_of(ranked.begin(), ranked.end(),
                                     [&](const auto& r) { return r.second == b; }))
                        ranked.emplace_back(0.0, b);
                };
                add(512);
                // Large blocks, against the file system's own alignment.
                std::vector<std::pair<double, std::int64_t>> large;
                for (std::int64_t b = 65536; b <= MaxBlockSize; b += 512)
                    large.emplace_back(
                        region.continuity->boundaryScore(b, ((start % b) + b) % b, true), b);
                const std::size_t largeKeep =
                    std::min<std::size_t>(LargeBlockSizesPerStart, large.size());
                std::partial_sort(large.begin(),
                                  large.begin() + static_cast<std::ptrdiff_t>(largeKeep),
                                  large.end(), std::greater<>());
                for (std::size_t i = 0; i < largeKeep; ++i)
                    add(large[i].second);
            }
            for (const auto& [rank, b] : ranked) {
                const std::int64_t phase = ((start % b) + b) % b;
                const std::vector<std::size_t> successor =
                    bestCycle(region.continuity->tally(b, phase));
                for (const Anchor* anchor : group) {
                    std::optional<Trial> trial = placeAnchor(*anchor, b, successor);
                    if (!trial)
                        continue;
                    trial->continuity = region.continuity.get();
                    if (std::none_of(trials.begin(), trials.end(),
                                     [&](const Trial& t) { return sameLayout(t, *trial); }))
                        trials.push_back(std::move(*trial));
                }
            }
        }
    }
    if (trials.size() > MaxCandidates)
        trials.resize(MaxCandidates);
    for (std::size_t i = 0; i < trials.size(); ++i) {
        progress("checking candidate layouts",
                 (done + static_cast<double>(i + 1) / static_cast<double>(trials.size()) *
                             static_cast<double>(std::min(smallest, SampleBytes) *
                                                 static_cast<std::int64_t>(n))) /
                     work);
        evaluate(members, trials[i]);
    }
    std::stable_sort(trials.begin(), trials.end(),
                     [](const Trial& a, const Trial& b) { return a.score > b.score; });
    for (const Trial& t : trials)
        result.candidates.push_back(
            Candidate{layoutOf(members, t.order, t.blockSize, t.offset), t.score});
    if (trials.empty()) {
        result.reason = "the images are too short to measure";
        return result;
    }

    const Trial& best = trials[0];
    result.layout = result.candidates[0].layout;
    for (const std::string& line : best.verdict.evidence)
        result.evidence.push_back(line);
    if (best.continuity != nullptr && best.cycleVotes > 0)
        result.evidence.push_back(
            "block size " + bytesText(best.blockSize) + ": at " + std::to_string(best.cycleVotes) +
            " block ends the data continues on the next image " + "in this order, at " +
            std::to_string(best.selfVotes) + " on the same image, at " +
            std::to_string(best.otherVotes) + " on another (sampled " +
            bytesText(best.continuity->length()) + " of each image from offset " +
            std::to_string(best.continuity->start()) + ")");
    if (best.boundariesCrossed > 0)
        result.evidence.push_back("checked structures lie whole across " +
                                  std::to_string(best.boundariesCrossed) + " block boundaries");
    if (best.everyMemberPlaced)
        result.evidence.push_back("every image holds structures that check out where this "
                                  "layout puts them");

    // The nearest rival that is not the same array read from another start.
    const Trial* rival = nullptr;
    for (std::size_t i = 1; i < trials.size() && rival == nullptr; ++i)
        if (!sameArray(best, trials[i]))
            rival = &trials[i];
    const double margin = rival != nullptr
                              ? best.score - rival->score
                              : static_cast<double>(best.verdict.good + best.cycleVotes);
    const int evidenceUnits = best.verdict.good + best.cycleVotes;

    std::vector<std::string> why;
    if (!best.verdict.anchored)
        why.push_back("no partition table or file system parses at the start of any candidate");
    if (best.verdict.bad * 20 > best.verdict.good && best.verdict.bad > 0)
        why.push_back(std::to_string(best.verdict.bad) + " structures are out of place against " +
                      std::to_string(best.verdict.good) + " in place");
    if (!best.unsupported.empty()) {
        std::string list;
        for (const std::string& link : best.unsupported)
            list += (list.empty() ? "" : ", ") + link;
        why.push_back("nothing shows that the data continues from " + list);
    }
    // A header followed by data that nothing checks (encrypted, or of no kind
    // the checks know) fixes where the volume starts and on which image, but
    // never the block size: data that looks random continues nowhere, and
    // its votes are chance.
    if (best.boundariesCrossed == 0 && !best.everyMemberPlaced)
        why.push_back("nothing in the volume after its " + best.anchor +
                      " could be checked across a block boundary or on every image; the "
                      "continuity of the data alone does not fix the block size");
    else if (best.statsNet() < 8 && best.boundariesCrossed < 2 * n && !best.everyMemberPlaced)
        why.push_back("too little evidence for the block size (" + std::to_string(best.statsNet()) +
                      " net votes, " + std::to_string(best.boundariesCrossed) +
                      " boundaries crossed by checked structures)");
    if (margin < 10 || (rival != nullptr && margin < 0.05 * std::abs(best.score)))
        why.push_back("the best layout scores " +
                      std::to_string(static_cast<long long>(best.score)) +
                      ", too close to the next (" +
                      std::to_string(static_cast<long long>(best.score - margin)) + ")");
    for (const std::string& problem : best.verdict.problems)
        result.evidence.push_back("against it: " + problem);

    const double strength = 1.0 - std::exp(-static_cast<double>(std::max(evidenceUnits, 0)) / 40.0);
    const double lead = 1.0 - std::exp(-std::max(margin, 0.0) / 30.0);
    result.confidence =
        strength * lead * static_cast<double>(best.linksSupported) / static_cast<double>(n);
    if (why.empty()) {
        result.found = true;
    } else {
        result.confidence = std::min(result.confidence, 0.49);
        for (std::size_t i = 0; i < why.size(); ++i)
            result.reason += (i == 0 ? "" : "; ") + why[i];
    }
    progress("done", 1);
    return result;
}

Detection detectLayout(const std::vector<std::string>& paths, const Progress& progress)
{
    const std::vector<std::unique_ptr<FileMember>> files = openMembers(paths);
    std::vector<const MemberSource*> members;
    for (const auto& file : files)
        members.push_back(file.get());
    return detectLayout(members, progress);
}

} // namespace quill::detect
