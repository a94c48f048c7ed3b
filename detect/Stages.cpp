/*
 * Turns evidence on the members into candidate layouts and weighs each one. Superblocks that agree
 * settle the layout by themselves. Otherwise anchors are grouped into regions, block sizes are
 * ranked by continuity scores at a region's start, and the vote cycle at each size becomes trials,
 * which are then confirmed. Regions leave here without their continuity, which has to be set
 * before sizes and orders can be derived from it. Regions point at anchors and trials at the
 * continuity, so both must outlive their users.
 */
#include "detect/Stages.h"

#include "detect/MdSuperblock.h"
#include "detect/Volume.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace quill::detect {
namespace {

bool sameLayout(const Trial& a, const Trial& b)
{
    return a.blockSize == b.blockSize && a.offset == b.offset && a.order == b.order;
}

// The layout the members' md superblocks give, or why they give none.
Detection fromMd(const std::vector<const MemberSource*>& members,
                 const std::vector<std::optional<MdSuperblock>>& superblocks)
{
    Detection result;
    const std::size_t n = members.size();
    // The value n, which is no valid member index, marks a place that no member has taken yet.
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
            // Points into the caller's vector, which does not change here; the later superblocks
            // are compared with this one.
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
    // Not null here: the caller passes at least one superblock, and the loop has returned for any
    // member without one.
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
        // n members with distinct roles from 0 to n-1 fill every place exactly once. Roles 2, 0, 1
        // on three images give the order 1, 2, 0; a spare's -1 or a repeated role ends the search
        // here.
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
    // The volume's own structures only add evidence here; the verdict changes neither the layout
    // nor the confidence.
    Volume volume(members, order, first->chunkBytes, first->dataOffset);
    const Verdict verdict = checkVolume(volume);
    result.evidence.insert(result.evidence.end(), verdict.evidence.begin(), verdict.evidence.end());
    return result;
}

// The `keep` block sizes whose boundaries score highest, smallest first
// among equals.
std::vector<std::int64_t> topSizes(std::vector<std::pair<double, std::int64_t>> ranked,
                                   std::size_t keep)
{
    // Without this clamp the middle iterator of the partial sort could pass the end of the vector.
    keep = std::min(keep, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                      ranked.end(), [](const auto& a, const auto& b) {
                          return a.first != b.first ? a.first > b.first : a.second < b.second;
                      });
    std::vector<std::int64_t> sizes;
    for (std::size_t i = 0; i < keep; ++i)
        sizes.push_back(ranked[i].second);
    return sizes;
}

} // namespace

std::optional<Detection> layoutFromMd(const std::vector<const MemberSource*>& members)
{
    std::vector<std::optional<MdSuperblock>> superblocks;
    bool anyMd = false;
    for (const MemberSource* member : members) {
        superblocks.push_back(readMdSuperblock(*member));
        anyMd = anyMd || superblocks.back().has_value();
    }
    // Empty only when no member has a superblock. If just some have one, the result is a detection
    // that is not found but carries a reason, so callers must tell the two apart.
    if (!anyMd)
        return std::nullopt;
    return fromMd(members, superblocks);
}

std::vector<Region> volumeStarts(const std::vector<Anchor>& anchors)
{
    std::vector<Region> regions;
    for (const Anchor& anchor : anchors) {
        // An anchor can lie nearer its member's start than its place in the volume, because the
        // other members hold part of what precedes it. The difference is then negative and counts
        // as 0.
        const std::int64_t start =
            std::max<std::int64_t>(anchor.position - anchor.volumePosition, 0);
        // Starts less than 16 MiB apart share a region, as a quarter of the 64 MiB sample; the
        // first region that fits takes the anchor.
        auto it = std::find_if(regions.begin(), regions.end(), [&](const Region& r) {
            return std::abs(r.start - start) < SampleBytes / 4;
        });
        if (it == regions.end()) {
            // Goes on rather than stopping, since a later anchor may still fall into a region that
            // exists.
            if (regions.size() == MaxRegions)
                continue;
            regions.push_back(Region{start, {}, nullptr});
            it = regions.end() - 1;
        }
        // The region begins at the lowest start seen, so the distance for later anchors is
        // measured from there.
        it->start = std::min(it->start, start);
        if (it->anchors.size() < MaxAnchorsPerRegion)
            it->anchors.push_back(&anchor);
    }
    return regions;
}

std::vector<std::int64_t> blockSizes(const Continuity& continuity, std::int64_t start)
{
    std::vector<std::pair<double, std::int64_t>> ranked;
    // The second argument is where block boundaries fall within a block: a start of 1049088 with
    // 65536-byte blocks gives 512. Adding b before the second remainder keeps it non-negative, as
    // C++ remainders take the sign of the dividend.
    for (std::int64_t b = 512; b <= MaxBlockSize; b += 512)
        ranked.emplace_back(continuity.boundaryScore(b, ((start % b) + b) % b), b);
    std::vector<std::int64_t> sizes = topSizes(std::move(ranked), BlockSizesPerStart);
    auto add = [&](std::int64_t b) {
        if (std::find(sizes.begin(), sizes.end(), b) == sizes.end())
            sizes.push_back(b);
    };
    // Where every sector boundary is a block boundary the members' own
    // continuity cannot single the size out.
    add(512);
    // Large blocks, against the file system's own alignment.
    std::vector<std::pair<double, std::int64_t>> large;
    for (std::int64_t b = 65536; b <= MaxBlockSize; b += 512)
        large.emplace_back(continuity.boundaryScore(b, ((start % b) + b) % b, true), b);
    const std::size_t largeKeep = std::min<std::size_t>(LargeBlockSizesPerStart, large.size());
    // Comparing whole pairs with greater puts the larger block size first among equal scores, the
    // reverse of topSizes.
    std::partial_sort(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(largeKeep),
                      large.end(), std::greater<>());
    for (std::size_t i = 0; i < largeKeep; ++i)
        add(large[i].second);
    // At most 13 sizes: 8 by plain score, 512, and 4 large ones, fewer when they coincide.
    return sizes;
}

void addOrders(const Continuity& continuity, std::int64_t blockSize,
               const std::vector<const Anchor*>& anchors, std::vector<Trial>& trials)
{
    if (anchors.empty())
        return;
    const std::int64_t start = anchors.front()->position - anchors.front()->volumePosition;
    const std::int64_t phase = ((start % blockSize) + blockSize) % blockSize;
    // The votes are tallied once, at the phase of the first anchor, and every anchor below enters
    // the same cycle at its own member.
    const std::vector<std::size_t> successor = bestCycle(continuity.tally(blockSize, phase));
    for (const Anchor* anchor : anchors) {
        std::optional<Trial> trial = placeAnchor(*anchor, blockSize, successor);
        if (!trial)
            continue;
        // Kept so that confirm can tally the votes again at the trial's own offset.
        trial->continuity = &continuity;
        // Several anchors often lead to one layout; the first to reach it keeps its trial, and
        // with it the anchor named there.
        if (std::none_of(trials.begin(), trials.end(),
                         [&](const Trial& t) { return sameLayout(t, *trial); }))
            trials.push_back(std::move(*trial));
    }
}

std::optional<Trial> placeAnchor(const Anchor& anchor, std::int64_t blockSize,
                                 const std::vector<std::size_t>& successor)
{
    const std::int64_t n = static_cast<std::int64_t>(successor.size());
    const std::int64_t block = anchor.volumePosition / blockSize;
    // Takes off the full rows before the anchor and its distance into its block. With 3 members
    // and 65536-byte blocks, volume byte 1048576 is block 16, so 5 rows precede it; found at
    // member position 329728, it gives the offset 329728 - 327680 = 2048.
    const std::int64_t offset =
        anchor.position - (block / n) * blockSize - anchor.volumePosition % blockSize;
    if (offset < 0)
        return std::nullopt;
    // Walk back block % n steps from the anchor's member to the first.
    std::vector<std::size_t> predecessor(successor.size());
    // Inverts the cycle. The successors must form one cycle through all members, or the walk below
    // would repeat some and miss others.
    for (std::size_t i = 0; i < successor.size(); ++i)
        predecessor[successor[i]] = i;
    std::size_t first = anchor.member;
    // Block 16 of 3 members is second in its row (16 % 3 = 1), so one step back reaches the member
    // that holds block 0.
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

void confirm(const std::vector<const MemberSource*>& members, Trial& trial)
{
    Volume volume(members, trial.order, trial.blockSize, trial.offset);
    trial.verdict = checkVolume(volume);
    // Asked only after checkVolume, because its checks are what record confirmed structures on the
    // volume.
    trial.boundariesCrossed = volume.boundariesCrossed();
    trial.everyMemberPlaced =
        std::all_of(trial.order.begin(), trial.order.end(),
                    [&](std::size_t m) { return volume.structuresOn(m) >= 2; });
    const std::size_t n = trial.order.size();
    // Stays empty for a trial without continuity; the vote counts are then 0 for every link.
    Tally tally;
    if (trial.continuity != nullptr)
        tally = trial.continuity->tally(trial.blockSize,
                                        ((trial.offset % trial.blockSize) + trial.blockSize) %
                                            trial.blockSize);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t from = trial.order[k];
        // The last member links back to the first, since the next row starts there: n members have
        // n links.
        const std::size_t to = trial.order[(k + 1) % n];
        int wins = 0, row = 0;
        if (!tally.counts.empty()) {
            wins = tally.count(from, to);
            row = tally.row(from);
            // Votes and links are added to what the trial already holds, so confirming the same
            // trial twice would count them double.
            trial.cycleVotes += wins;
            trial.selfVotes += tally.count(from, from);
            // What remains of the row after the link and the member's votes for itself: 100 votes
            // with 70 for the link and 20 for itself leave 10. With a single member the link is
            // the self vote, which must not be subtracted twice.
            trial.otherVotes += row - wins - (from == to ? 0 : tally.count(from, from));
        }
        // The link must stand out in its row (what follows `from`) and its
        // column (what precedes `to`): votes spread over many members by
        // chance reach neither.
        int rival = 0;
        if (!tally.counts.empty())
            for (std::size_t other = 0; other < n; ++other) {
                // The member's votes for itself compete too: a block that seems to continue on its
                // own member speaks against the link.
                if (other != to)
                    rival = std::max(rival, tally.count(from, other));
                if (other != from)
                    rival = std::max(rival, tally.count(other, to));
            }
        const bool byStats = linkByVotes(wins, rival);
        // Structures that check out on both members put each in its place.
        const bool byStructure = volume.links().count({from, to}) > 0 ||
                                 (volume.structuresOn(from) >= 2 && volume.structuresOn(to) >= 2);
        if (byStats || byStructure)
            ++trial.linksSupported;
        else
            trial.unsupported.push_back(members[from]->name() + " -> " + members[to]->name());
    }
    // Comes last, as the score is taken from the trial filled in above.
    trial.score = scoreOf(trial);
}

} // namespace quill::detect
