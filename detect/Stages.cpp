/*
 * Works out how member images of an array were striped together, from md superblocks or from
 * anchors, which tie a position on one member to a position in the volume. Superblocks that agree
 * yield a finished Detection, and members that copy each other yield a Detection that says why
 * nothing is joined. Otherwise anchors are grouped into regions, each region gets block sizes to
 * try, and the add functions append Trial entries to one shared list, skipping layouts already in
 * it. Member order travels either as a list of members by place or as a successor array, where
 * entry m names the member read after m. confirm then joins a trial's volume, checks it and fills
 * in its score. Trials hold bare pointers to their Continuity, which must outlive them.
 */
#include "detect/Stages.h"

#include "detect/Format.h"
#include "detect/MdSuperblock.h"
#include "detect/Parallel.h"
#include "detect/Volume.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <functional>
#include <iterator>

namespace quill::detect {

const std::vector<const join::Level*>& parityLevels()
{
    // Built by the lambda on the first call and kept for the life of the program, so the
    // references handed out stay valid and the names are looked up once.
    static const std::vector<const join::Level*> tried = [] {
        std::vector<const join::Level*> rows;
        for (const std::string_view name :
             {"left-symmetric", "left-asymmetric", "right-symmetric", "right-asymmetric"})
            rows.push_back(join::levelNamed(WithParity, name));
        return rows;
    }();
    return tried;
}
bool sameLayout(const Trial& a, const Trial& b)
{
    // Levels compare by pointer, so both trials must point at the same row of the level table.
    // Votes, score, verdict and the anchor that led to the trial play no part, which lets the
    // callers drop a layout reached twice by different ways.
    return a.blockSize == b.blockSize && a.offset == b.offset && a.order == b.order &&
           a.level == b.level && a.missing == b.missing;
}

namespace {

// The layout the members' md superblocks give, or why they give none.
Detection fromMd(const std::vector<const MemberSource*>& members,
                 const std::vector<std::optional<MdSuperblock>>& superblocks, bool memberMissing,
                 Verdict* checked)
{
    // A refusal is a result with reason set and found not set; evidence gathered up to that point
    // stays in it. The checks run from the single superblock to the whole set, so later steps may
    // rely on what earlier ones established.
    Detection result;
    const std::size_t n = members.size();
    std::vector<std::size_t> order(n, n);
    const MdSuperblock* first = nullptr;
    for (std::size_t m = 0; m < n; ++m) {
        const auto& sb = superblocks[m];
        // Reached when at least one other image has a superblock, as layoutFromMd calls this only
        // then. Once the loop ends every entry holds a value and first is set, which the unchecked
        // dereferences below depend on.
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
        // Everything below takes the chunk size and data offset from the first superblock alone,
        // so they have to be the same on all members.
        if (sb->dataOffset != first->dataOffset || sb->chunkBytes != first->chunkBytes) {
            result.reason = "the md superblocks disagree on the chunk size or data offset";
            return result;
        }
    }
    // Decided before roles, member counts and reshapes are looked at: a mirror has no reading
    // order, so the images are listed as given and none of those checks applies.
    if (first->level == Mirrored) {
        result.level = Mirrored;
        for (const MemberSource* member : members)
            result.layout.images.push_back(member->name());
        result.reason = "the md superblocks describe a mirror (RAID-1): the images are copies of "
                        "one volume, either one is the volume, there is nothing to join";
        return result;
    }
    // A reshape in progress: the array is in its new geometry below the
    // reshape position and in its old one above it, which no one layout
    // says.
    for (std::size_t m = 0; m < n; ++m)
        if (superblocks[m]->reshapePosition >= 0) {
            const MdSuperblock& sb = *superblocks[m];
            result.reason = "the md superblock of " + members[m]->name() +
                            " records a reshape in progress, at byte " +
                            std::to_string(sb.reshapePosition) + " of the array: from " +
                            std::to_string(sb.raidDisks) + " members at level " +
                            std::to_string(sb.level) + " (layout " + std::to_string(sb.layout) +
                            ", chunk " + bytesText(sb.chunkBytes) + ") to " +
                            std::to_string(static_cast<std::int64_t>(sb.raidDisks) +
                                           sb.deltaDisks) +
                            " at level " + std::to_string(sb.newLevel) + " (layout " +
                            std::to_string(sb.newLayout) + ", chunk " +
                            bytesText(sb.newChunkBytes) +
                            "), and one layout joins neither side whole";
            return result;
        }
    Trial trial;
    trial.blockSize = first->chunkBytes;
    trial.offset = first->dataOffset;
    // A stripe set skips the table lookup and keeps the level a new Trial starts with, unless the
    // branch below finds members of several sizes.
    if (first->level != StripeSet) {
        trial.level = join::levelOfMd(first->level, static_cast<int>(first->layout));
        if (trial.level == nullptr) {
            result.reason = "the md superblocks give RAID level " + std::to_string(first->level) +
                            " with layout " + std::to_string(first->layout) +
                            ", which is not joined here";
            return result;
        }
    } else if (first->level == StripeSet && first->layout != 0 && first->chunkBytes > 0 &&
               std::any_of(members.begin(), members.end(), [&](const MemberSource* m) {
                   // Sizes are compared in whole chunks, so a tail shorter than a chunk makes no
                   // zone. With 64 KiB chunks, members of 1000 KiB and 1020 KiB both hold 15
                   // chunks and count as one size. The test for a positive chunk size comes first
                   // because this divides by it.
                   return m->size() / first->chunkBytes != members[0]->size() / first->chunkBytes;
               })) {
        // md records which of its zone layouts a stripe set over members of
        // several sizes takes (over members of one size, one zone: the
        // plain stripe set).
        trial.level = join::levelOfMd(first->level, static_cast<int>(first->layout));
        if (trial.level == nullptr) {
            result.reason = "the md superblocks give RAID-0 layout " +
                            std::to_string(first->layout) + ", not one of md's zone layouts";
            return result;
        }
    }
    // The places in the array, one more than the images when a member is missing. The superblocks
    // must name exactly this many disks, and a missing member is accepted only at a level that can
    // rebuild it.
    const std::size_t total = n + (memberMissing ? 1 : 0);
    if (first->raidDisks != total || (memberMissing && !trial.level->hasRedundancy()) ||
        total < trial.level->fewestMembers) {
        result.reason = "the md superblocks describe " + std::to_string(first->raidDisks) +
                        " members at level " + std::to_string(first->level) + ", " +
                        std::to_string(n) + " images were given" +
                        (memberMissing ? " and one missing" : "");
        return result;
    }
    // Here the value total marks a place still empty. A role out of range or claimed twice is
    // refused, so afterwards each image has its own place and just the missing member's place, if
    // there is one, is left empty.
    order.assign(total, total);
    for (std::size_t m = 0; m < n; ++m) {
        const std::int64_t role = superblocks[m]->role;
        if (role < 0 || role >= static_cast<std::int64_t>(total) ||
            order[static_cast<std::size_t>(role)] != total) {
            result.reason = "the md superblocks do not give every image a place of its own";
            return result;
        }
        order[static_cast<std::size_t>(role)] = m;
    }
    // The empty place gets n, one past the last image index, and is recorded as missing. Images
    // with roles 2 and 0 in an array of three give order 1, 3, 0 at first, where 3 means empty;
    // place 1 then becomes 2 and missing is 1.
    for (std::size_t k = 0; k < total; ++k)
        if (order[k] == total) {
            order[k] = n;
            trial.missing = k;
        }
    // A member that dropped out keeps the event count it had then, and a
    // member being rebuilt holds the array's bytes only below its recovery
    // offset: either is the array's only rebuilt from the others.
    std::uint64_t events = 0;
    // The highest count over all images has to be known before any one of them can be called
    // behind, hence a pass of its own.
    for (const auto& sb : superblocks)
        events = std::max(events, sb->events);
    std::vector<std::string> behind;
    std::optional<std::size_t> behindSlot;
    for (std::size_t m = 0; m < n; ++m) {
        // A lower event count is looked at before the recovery offset, so a member with both is
        // reported as dropped out. A negative recovery offset means no rebuild was under way.
        const MdSuperblock& sb = *superblocks[m];
        std::string why;
        if (sb.events < events)
            why = members[m]->name() + " has md events " + std::to_string(sb.events) +
                  " where the others reach " + std::to_string(events) +
                  ": it dropped out of the array";
        else if (sb.recoveryOffset >= 0)
            why = members[m]->name() + " was being rebuilt: md recovered it only up to byte " +
                  std::to_string(sb.recoveryOffset) + " of its data";
        if (why.empty())
            continue;
        behind.push_back(why);
        // Overwritten by each later member that is behind. That does no harm, as the slot is used
        // only when exactly one member is.
        behindSlot = static_cast<std::size_t>(sb.role);
    }
    if (!behind.empty()) {
        // One member can be rebuilt from the others only if the level has redundancy and no other
        // place is already missing. Two members behind, or one behind and one missing, is refused.
        if (behind.size() > 1 || trial.missing || !trial.level->hasRedundancy()) {
            result.reason = "the md superblocks say " + behind.front() +
                            (behind.size() > 1 ? " (and " + std::to_string(behind.size() - 1) +
                                                     " more)"
                                               : "") +
                            ", and the array cannot give its bytes without it";
            return result;
        }
        // Unlike a member with no image, this one keeps its own index in order; only missing says
        // that its place is to be rebuilt. Code that goes from a place to a member has to look at
        // missing first.
        trial.missing = behindSlot;
        result.stale = behindSlot;
        result.staleImage = members[order[*behindSlot]]->name();
        result.evidence.push_back("the md superblocks say " + behind.front() +
                                  ", and it is rebuilt from the others");
    }
    trial.order = order;
    result.found = true;
    result.level = trial.level->mdLevel;
    result.layout = layoutOf(members, trial);
    // The data area's end, where metadata at the members' ends (md 1.0 and
    // 0.90) must not be read as the array's.
    if (first->dataBytes > 0) {
        bool allAlike = true;
        std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
        for (std::size_t m = 0; m < n; ++m) {
            allAlike = allAlike && superblocks[m]->dataBytes == first->dataBytes;
            // The room left after the data offset on the smallest image, against which the
            // recorded data area is measured below.
            shortest = std::min(shortest, members[m]->size() - first->dataOffset);
        }
        // md's stripe set uses whole chunks of each member.
        const std::int64_t used = first->level == StripeSet
                                      ? first->dataBytes - first->dataBytes % first->chunkBytes
                                      : first->dataBytes;
        // The member size is set only when the data area ends before the shortest image does.
        // Otherwise it is left as layoutOf made it.
        if (allAlike && used < shortest)
            result.layout.memberSize = used;
        else if (!allAlike && first->dataOffset == 0 && first->level == StripeSet) {
            // md's zones over data areas that end before the members do
            // need each member's own length, which a layout does not carry.
            result.found = false;
            // This takes back the found set above, so a caller must go by found and not by whether
            // a layout is present.
            result.reason = "the md superblocks give the members data areas of several sizes "
                            "that end before the images do (metadata at their ends): no one "
                            "member size says where each ends";
            return result;
        }
    }
    // The superblocks alone settle the layout. The volume check that follows adds evidence and
    // fills the caller's verdict, but a poor verdict changes neither found nor the confidence.
    result.confidence = 1.0;
    result.candidates.push_back(Candidate{result.layout, 1.0});
    Volume volume(members, order, trial.blockSize, trial.offset, *trial.level, trial.missing);
    const Verdict verdict = checkVolume(volume);
    result.evidence.insert(result.evidence.end(), verdict.evidence.begin(), verdict.evidence.end());
    if (checked != nullptr)
        *checked = verdict;
    return result;
}

// The `keep` block sizes whose boundaries score highest, smallest first
// among equals.
std::vector<std::int64_t> topSizes(std::vector<std::pair<double, std::int64_t>> ranked,
                                   std::size_t keep)
{
    // Asking for more sizes than there are would put the middle iterator of partial_sort past the
    // end.
    keep = std::min(keep, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                      ranked.end(), [](const auto& a, const auto& b) {
                          // With keep at 2, scores of 0.5 for 1024, 0.9 for 4096 and 0.5 for 512
                          // give 4096 and then 512: the tie goes to the smaller size.
                          return a.first != b.first ? a.first > b.first : a.second < b.second;
                      });
    std::vector<std::int64_t> sizes;
    for (std::size_t i = 0; i < keep; ++i)
        sizes.push_back(ranked[i].second);
    return sizes;
}

} // namespace

std::optional<Detection> layoutFromMd(const std::vector<const MemberSource*>& members,
                                      bool memberMissing, Verdict* verdict)
{
    std::vector<std::optional<MdSuperblock>> superblocks;
    bool anyMd = false;
    for (const MemberSource* member : members) {
        superblocks.push_back(readMdSuperblock(*member));
        anyMd = anyMd || superblocks.back().has_value();
    }
    // An empty result means the superblocks have nothing to say and other evidence may be tried. A
    // single superblock among the images is enough to get an answer from fromMd, even if that
    // answer is a refusal.
    if (!anyMd)
        return std::nullopt;
    return fromMd(members, superblocks, memberMissing, verdict);
}

std::optional<Detection> layoutFromCopies(const std::vector<const MemberSource*>& members,
                                          const RowEvidence& rows)
{
    const std::size_t n = members.size();
    std::vector<std::string> pairs;
    bool all = true;
    // Each pair is visited once, with a below b. The pass goes on after a pair that differs,
    // because the pairs that do match are still wanted for the report.
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b) {
            if (!rows.copies(a, b)) {
                all = false;
                continue;
            }
            // Limits the text of the evidence to eight pairs. The flag all is settled before this
            // and still covers every pair.
            if (pairs.size() < 8)
                pairs.push_back(members[a]->name() + " and " + members[b]->name() + " (" +
                                std::to_string(rows.sameSectors(a, b)) + " of " +
                                std::to_string(std::max(rows.dataSectors(a), rows.dataSectors(b))) +
                                " sectors with data equal)");
        }
    // Has to come before all is read: with fewer than two images no pair is compared and all would
    // still be true.
    if (pairs.empty())
        return std::nullopt;
    Detection result;
    for (const MemberSource* member : members)
        result.layout.images.push_back(member->name());
    for (const std::string& pair : pairs)
        result.evidence.push_back("the same bytes on " + pair);
    // With three images of which only the first two match, two of the three pairs differ, so this
    // is not a mirror but an image that appears twice.
    if (all) {
        result.level = Mirrored;
        result.reason = "the images are copies of one volume (a mirror): either one is the "
                        "volume, there is nothing to join";
        return result;
    }
    result.reason = "images hold the same bytes: " + pairs.front() +
                    "; no striped array has two members alike (the same image given twice, or "
                    "a copy of one)";
    return result;
}

std::vector<Region> volumeStarts(const std::vector<Anchor>& anchors)
{
    std::vector<Region> regions;
    for (const Anchor& anchor : anchors) {
        // An anchor may put the start before the beginning of the member; for grouping it counts
        // as 0. The add functions work out the offset again from the anchor itself and drop the
        // ones that come out negative.
        const std::int64_t start =
            std::max<std::int64_t>(anchor.position - anchor.volumePosition, 0);
        auto it = std::find_if(regions.begin(), regions.end(), [&](const Region& r) {
            return std::abs(r.start - start) < SampleBytes / 4;
        });
        if (it == regions.end()) {
            // With all regions taken, an anchor far from each of them is dropped, but the loop
            // goes on, since a later one may still fall into an existing region. As the strongest
            // anchors come first, they are the ones that open regions.
            if (regions.size() == MaxRegions)
                continue;
            // The continuity is left null here and has to be set before the region can be used for
            // block sizes or orders.
            regions.push_back(Region{start, {}, nullptr});
            it = regions.end() - 1;
        }
        // The start moves down to the earliest one seen, and later anchors are compared with the
        // moved start. An anchor beyond the limit on the next line is not kept but has still moved
        // it.
        it->start = std::min(it->start, start);
        if (it->anchors.size() < MaxAnchorsPerRegion)
            it->anchors.push_back(&anchor);
    }
    return regions;
}

std::vector<std::int64_t> blockSizes(const Continuity& continuity, std::int64_t start)
{
    // Every size's score on the threads at hand, each in a place of its own.
    constexpr std::int64_t Sizes = MaxBlockSize / 512;
    // Index i stands for a block of (i + 1) * 512 bytes, so index 127 is the 64 KiB block, the
    // first that also gets a score in the large list.
    constexpr std::int64_t FirstLarge = 65536 / 512 - 1;
    // Both lists have their full length before the threads start. Each index writes its own slots,
    // so no lock is needed and the result does not depend on which thread finishes first.
    std::vector<std::pair<double, std::int64_t>> ranked(static_cast<std::size_t>(Sizes));
    std::vector<std::pair<double, std::int64_t>> large(
        static_cast<std::size_t>(Sizes - FirstLarge));
    forEachIndex(static_cast<std::size_t>(Sizes), [&](std::size_t i) {
        const std::int64_t b = (static_cast<std::int64_t>(i) + 1) * 512;
        // Where block boundaries fall within a block, kept in 0 to b - 1 even for a negative
        // start: -512 with blocks of 1536 gives 1024, where a plain remainder would give -512.
        const std::int64_t phase = ((start % b) + b) % b;
        ranked[i] = {continuity.boundaryScore(b, phase), b};
        if (static_cast<std::int64_t>(i) >= FirstLarge)
            large[i - static_cast<std::size_t>(FirstLarge)] = {
                continuity.boundaryScore(b, phase, true), b};
    });
    std::vector<std::int64_t> sizes = topSizes(std::move(ranked), BlockSizesPerStart);
    // Keeps the list free of repeats, as 512 or a large size may already be among the best. At
    // most 8 + 1 + 4 sizes come out, the best by plain score first.
    auto add = [&](std::int64_t b) {
        if (std::find(sizes.begin(), sizes.end(), b) == sizes.end())
            sizes.push_back(b);
    };
    // Where every sector boundary is a block boundary the members' own
    // continuity cannot single the size out.
    add(512);
    // Large blocks, against the file system's own alignment.
    const std::size_t largeKeep = std::min<std::size_t>(LargeBlockSizesPerStart, large.size());
    // Pairs compare by score and then by size, so among equal scores the larger block wins here,
    // the opposite of topSizes.
    std::partial_sort(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(largeKeep),
                      large.end(), std::greater<>());
    for (std::size_t i = 0; i < largeKeep; ++i)
        add(large[i].second);
    return sizes;
}

void addOrders(const Continuity& continuity, std::int64_t blockSize,
               const std::vector<const Anchor*>& anchors, std::vector<Trial>& trials)
{
    if (anchors.empty())
        return;
    // One tally and one cycle serve all the anchors, taken at the phase of the first; each anchor
    // then only decides where that cycle is entered.
    const std::int64_t start = anchors.front()->position - anchors.front()->volumePosition;
    const std::int64_t phase = ((start % blockSize) + blockSize) % blockSize;
    const std::vector<std::size_t> successor = bestCycle(continuity.tally(blockSize, phase));
    for (const Anchor* anchor : anchors) {
        std::optional<Trial> trial = placeAnchor(*anchor, blockSize, successor);
        if (!trial)
            continue;
        trial->continuity = &continuity;
        // The first trial with a layout stays, so its anchor text names the earliest anchor that
        // led there.
        if (std::none_of(trials.begin(), trials.end(),
                         [&](const Trial& t) { return sameLayout(t, *trial); }))
            trials.push_back(std::move(*trial));
    }
}

void addFormatOrders(const Continuity& continuity, std::int64_t blockSize,
                     const std::vector<const Anchor*>& anchors,
                     const std::vector<const MemberSource*>& members, std::int64_t& readBudget,
                     std::vector<Trial>& trials)
{
    const std::size_t n = members.size();
    std::vector<std::size_t> successor;
    for (const Anchor* anchor : anchors) {
        // Splits the anchor's volume position into full rows before it, a slot in its row and a
        // rest within the block. With 3 members and 64 KiB blocks, volume position 459776 is block
        // 7 plus 1024 bytes: 2 rows, slot 1. Found at 1180672 on its member, it puts the offset at
        // 1048576.
        const std::int64_t block = anchor->volumePosition / blockSize;
        const std::int64_t rows = block / static_cast<std::int64_t>(n);
        const std::int64_t offset =
            anchor->position - rows * blockSize - anchor->volumePosition % blockSize;
        // A member index of n or more belongs to an anchor seen only in rebuilt data, and no image
        // stands behind it to search from.
        if (offset < 0 || anchor->member >= n)
            continue;
        const StripeFrame frame{
            members,        blockSize,
            offset,         static_cast<std::size_t>(block % static_cast<std::int64_t>(n)),
            anchor->member, readBudget};
        std::vector<std::vector<std::size_t>> found;
        // The budget is looked at before each format, so once it is spent no further search
        // starts, for this anchor or the ones after it.
        for (const Format& format : formats())
            if (format.orders != nullptr && readBudget > 0)
                format.orders(frame, found);
        for (std::vector<std::size_t>& order : found) {
            if (order.size() != n)
                continue;
            // Each place not reached: the member the votes put after the
            // one before it, or the next in their cycle not yet placed.
            std::vector<bool> used(n + 1, false);
            for (const std::size_t m : order)
                used[std::min(m, n)] = true;
            // Goes round from the place after the anchor's slot, so the place before k is filled
            // by the time it is read. This relies on each found order naming a member at the slot
            // itself. With slot 1, order 4, 2, 4, 0 and the cycle 0, 1, 2, 3, place 2 gets member
            // 3 and place 0 gets member 1.
            for (std::size_t step = 1; step < n; ++step) {
                const std::size_t k = (frame.slot + step) % n;
                if (order[k] != n)
                    continue;
                // Worked out at the first gap only, since orders that the structures filled
                // completely need no votes.
                if (successor.empty())
                    successor = bestCycle(continuity.tally(
                        blockSize, ((offset % blockSize) + blockSize) % blockSize));
                std::size_t m = successor[order[(k + n - 1) % n]];
                for (std::size_t tries = 0; used[m] && tries < n; ++tries)
                    m = successor[m];
                // The walk along the cycle met no free member within n steps, so the lowest free
                // one is taken. There is one, as a gap among n places leaves at least one member
                // unused.
                if (used[m])
                    m = static_cast<std::size_t>(std::find(used.begin(), used.end(), false) -
                                                 used.begin());
                order[k] = m;
                used[m] = true;
            }
            Trial trial;
            trial.blockSize = blockSize;
            trial.offset = offset;
            trial.order = std::move(order);
            trial.anchor = anchor->what;
            trial.continuity = &continuity;
            if (std::none_of(trials.begin(), trials.end(),
                             [&](const Trial& t) { return sameLayout(t, trial); }))
                trials.push_back(std::move(trial));
        }
    }
}

void addDiskReadings(const std::vector<const Anchor*>& anchors, std::size_t first,
                     std::vector<Trial>& trials)
{
    for (std::size_t i = first; i < trials.size(); ++i) {
        // A copy, because the insertions below shift the trials and may move the whole vector,
        // which would leave a reference dangling.
        const std::vector<std::size_t> order = trials[i].order;
        const std::size_t n = order.size();
        std::vector<std::size_t> successor(n);
        // Turns the list of places back into a successor array, the form placeAnchor takes. The
        // order must name each member from 0 to n - 1 once, or entries would be left unset or
        // written out of range.
        for (std::size_t k = 0; k < n; ++k)
            successor[order[k]] = order[(k + 1) % n];
        for (const Anchor* anchor : anchors) {
            if (!anchor->partitionTable || anchor->member >= n)
                continue;
            std::optional<Trial> trial = placeAnchor(*anchor, trials[i].blockSize, successor);
            if (!trial || std::any_of(trials.begin(), trials.end(),
                                      [&](const Trial& t) { return sameLayout(t, *trial); }))
                continue;
            trial->continuity = trials[i].continuity;
            // The new trial takes index i and its source moves to i + 1, so i is raised to stay on
            // the source. New trials are therefore never used as sources themselves, and the loop
            // ends although the list grows.
            trials.insert(trials.begin() + static_cast<std::ptrdiff_t>(i), std::move(*trial));
            ++i;
        }
    }
}

std::optional<Trial> placeAnchor(const Anchor& anchor, std::int64_t blockSize,
                                 const std::vector<std::size_t>& successor)
{
    const std::int64_t n = static_cast<std::int64_t>(successor.size());
    const std::int64_t block = anchor.volumePosition / blockSize;
    // Takes off the full rows before the anchor and its distance into the block, which leaves the
    // place on the members where volume block 0 would lie.
    const std::int64_t offset =
        anchor.position - (block / n) * blockSize - anchor.volumePosition % blockSize;
    if (offset < 0)
        return std::nullopt;
    // Walk back block % n steps from the anchor's member to the first.
    std::vector<std::size_t> predecessor(successor.size());
    // Needs successor to be a permutation, and the walks below need it to be a single cycle;
    // otherwise the order would repeat some members and omit others.
    for (std::size_t i = 0; i < successor.size(); ++i)
        predecessor[successor[i]] = i;
    std::size_t first = anchor.member;
    // With successor 2, 0, 1, blocks of 64 KiB and volume position 300000 on member 1, the block
    // is 4 and 4 % 3 is 1. One step back from member 1 is member 2, so the order is 2, 1, 0 and
    // member 1 stands at slot 1, as the anchor asks.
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
    // The votes and link counts below are added to what the trial already holds, so a trial must
    // come here fresh; a second pass would count them twice.
    Volume volume(members, trial.order, trial.blockSize, trial.offset, *trial.level,
                  trial.missing);
    trial.verdict = checkVolume(volume);
    trial.boundariesCrossed = volume.boundariesCrossed();
    const std::size_t n = trial.order.size();
    // The member the volume reads at a place of the order: a rebuilt one
    // counts its structures under the volume's missing member.
    auto inVolume = [&](std::size_t k) {
        return k == trial.missing ? volume.missingMember() : trial.order[k];
    };
    trial.everyMemberPlaced = true;
    // A single structure on a member could be chance, so each place needs two, the rebuilt place
    // included.
    for (std::size_t k = 0; k < n; ++k)
        trial.everyMemberPlaced = trial.everyMemberPlaced && volume.structuresOn(inVolume(k)) >= 2;
    // Stays empty when the trial has no continuity. The loop tests for that before each use, and
    // such a trial rests on structures alone.
    Tally tally;
    if (trial.continuity != nullptr)
        tally = trial.continuity->tally(trial.blockSize,
                                        ((trial.offset % trial.blockSize) + trial.blockSize) %
                                            trial.blockSize);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t from = trial.order[k];
        // The last place links back to the first, because the next row starts there, so n places
        // have n links.
        const std::size_t to = trial.order[(k + 1) % n];
        // The missing member's blocks are read back from the others: no
        // votes, only checked structures show its links.
        const bool present = from < members.size() && to < members.size();
        int wins = 0, row = 0;
        if (!tally.counts.empty() && present) {
            wins = tally.count(from, to);
            row = tally.row(from);
            trial.cycleVotes += wins;
            trial.selfVotes += tally.count(from, from);
            // The votes of the row that are neither for the link nor for the member itself: a row
            // of 20 with 12 wins and 3 for itself leaves 5. With a single member, from and to are
            // the same and its own votes are already in wins, so they are not taken off twice.
            trial.otherVotes += row - wins - (from == to ? 0 : tally.count(from, from));
        }
        // The link must stand out in its row (what follows `from`) and its
        // column (what precedes `to`): votes spread over many members by
        // chance reach neither.
        int rival = 0;
        if (!tally.counts.empty() && present)
            for (std::size_t other = 0; other < tally.members; ++other) {
                if (other != to)
                    rival = std::max(rival, tally.count(from, other));
                if (other != from)
                    rival = std::max(rival, tally.count(other, to));
            }
        const bool byStats = linkByVotes(wins, rival);
        // Structures that check out on both members put each in its place.
        const std::size_t a = inVolume(k), b = inVolume((k + 1) % n);
        // The pair is ordered, so a recorded link from b to a does not support a followed by b.
        const bool byStructure = volume.links().count({a, b}) > 0 ||
                                 (volume.structuresOn(a) >= 2 && volume.structuresOn(b) >= 2);
        // Each link ends up either counted or named, so the count and the list together come to n.
        if (byStats || byStructure)
            ++trial.linksSupported;
        else
            trial.unsupported.push_back(volume.memberName(a) + " -> " + volume.memberName(b));
    }
    // Runs after the loop because it replaces the cycle and other votes summed there, and before
    // the score, which has to be worked out from the final votes.
    if (trial.level->hasRedundancy() && trial.continuity != nullptr)
        weighRows(members, trial);
    trial.score = scoreOf(trial);
}

} // namespace quill::detect
