/*
 * Turns measured layout trials into a verdict: which layout to report, how sure it is, and why it
 * is refused if it is. Each trial's checked structures and continuity votes become one score, and
 * the ranking code here expects the trials sorted by that score, best first. Moving a partitioned
 * reading of the same array to the front has to happen after the sort and before the decision,
 * which takes the first trial as the best. The decision sets aside trials that are the same array
 * read from elsewhere, then weighs the lead over real rivals.
 */
#include "detect/Decision.h"

#include <algorithm>
#include <cmath>

namespace quill::detect {
namespace {

using namespace decision;

// What the best layout rests on, in words a recovery engineer can check.
void addEvidence(const Trial& best, Detection& result)
{
    for (const std::string& line : best.verdict.evidence)
        result.evidence.push_back(line);
    // The pointer test guards the sampled length and start quoted below. With no vote for the
    // cycle there is nothing in favour to report, so the line is left out.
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
}

// Why the best layout is not taken; empty when it is. `margin` is its lead
// over the nearest rival; `close` is the nearest rival that the best does
// not outdo on every kind of evidence (may be none).
std::vector<std::string> reasonsAgainst(const Trial& best, const Trial* close, double margin,
                                        std::size_t members)
{
    // Reasons accumulate rather than stopping at the first, so the report names each obstacle; an
    // empty list is what lets the layout be taken.
    std::vector<std::string> why;
    if (!best.verdict.anchored)
        why.push_back("no partition table or file system parses at the start of any candidate");
    // Misplaced structures are tolerated in proportion to those in place: with 2 bad, the layout
    // passes once good reaches twice MisplacedTolerance. The product avoids dividing by a good
    // count of zero.
    if (best.verdict.bad > 0 && best.verdict.bad * MisplacedTolerance > best.verdict.good)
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
    else if (best.statsNet() < MinNetVotes && best.boundariesCrossed < 2 * members &&
             !best.everyMemberPlaced)
        why.push_back("too little evidence for the block size (" + std::to_string(best.statsNet()) +
                      " net votes, " + std::to_string(best.boundariesCrossed) +
                      " boundaries crossed by checked structures)");
    // margin is measured to the nearest rival, so score minus margin gives that rival's score: 500
    // with a margin of 3 prints 497. The relative test is tried only if this absolute one passes,
    // so one narrow lead is not reported twice.
    if (margin < MinLead)
        why.push_back("the best layout scores " +
                      std::to_string(static_cast<long long>(best.score)) +
                      ", too close to the next (" +
                      std::to_string(static_cast<long long>(best.score - margin)) + ")");
    else if (close != nullptr && best.score - close->score < MinRelativeLead * std::abs(best.score))
        why.push_back("the best layout scores " +
                      std::to_string(static_cast<long long>(best.score)) +
                      ", too close to the next that nothing contradicts (" +
                      std::to_string(static_cast<long long>(close->score)) + ")");
    return why;
}

} // namespace

// One structure in place weighs as much as one vote along the cycle, and a vote for the member
// itself cancels one. Votes for other members leave the score unchanged. The result can be
// negative.
double scoreOf(const Trial& trial)
{
    double score = trial.verdict.good - MisplacedWeight * trial.verdict.bad + trial.cycleVotes -
                   trial.selfVotes;
    if (!trial.verdict.anchored)
        score -= UnanchoredPenalty;
    return score;
}

// Both conditions must hold: the minimum stops a handful of votes from proving a link when rival
// is 0, where the ratio alone would accept even 0 wins.
bool linkByVotes(int wins, int rival)
{
    return wins >= LinkMinVotes && wins >= LinkLead * rival;
}

// True only if a is strictly better on the checks and no worse on misplaced, placed, net votes or
// supported links. Two trials can each fail to outdo the other, for instance when one has more
// good structures and the other more votes.
bool outdoes(const Trial& a, const Trial& b)
{
    const bool checksBetter = a.verdict.bad < b.verdict.bad || a.verdict.good > b.verdict.good;
    return checksBetter && a.verdict.bad <= b.verdict.bad && a.verdict.good >= b.verdict.good &&
           a.cycleVotes - a.selfVotes >= b.cycleVotes - b.selfVotes &&
           a.linksSupported >= b.linksSupported;
}

// Both orders must be non-empty and both levels set, as the first entry and the level are read
// without a test.
bool sameArray(const Trial& a, const Trial& b)
{
    if (a.blockSize != b.blockSize || a.order.size() != b.order.size() || a.level != b.level)
        return false;
    const std::size_t n = a.order.size();
    // With redundancy the rows rotate: the level says how the same array
    // reads from some rows later.
    if (a.level->hasRedundancy()) {
        if (a.missing.has_value() != b.missing.has_value() ||
            (b.offset - a.offset) % a.blockSize != 0)
            return false;
        // The division is exact after the remainder test above. It is negative when b starts
        // before a, so turnAfter must cope with rows in either direction.
        const std::int64_t rows = (b.offset - a.offset) / a.blockSize;
        const std::optional<std::size_t> turned = a.level->family->turnAfter(*a.level, rows, n);
        if (!turned)
            return false;
        const std::size_t turn = *turned;
        if (a.missing && (*a.missing + turn) % n != *b.missing)
            return false;
        // Slot k of a has to appear at slot k + turn of b: with four slots and a turn of 1, 0 1 2
        // 3 matches 3 0 1 2. The entry at a missing slot is compared as well.
        for (std::size_t k = 0; k < n; ++k)
            if (b.order[(k + turn) % n] != a.order[k])
                return false;
        return true;
    }
    // Without redundancy any rotation counts as the same cycle, whatever the offsets: 2 0 1
    // against 0 1 2 gives at = 2 and matches throughout. If the member is absent, at equals n and
    // wraps to slot 0, where the first comparison fails.
    const auto at = std::find(b.order.begin(), b.order.end(), a.order[0]) - b.order.begin();
    for (std::size_t k = 0; k < n; ++k)
        if (a.order[k] != b.order[(static_cast<std::size_t>(at) + k) % n])
            return false;
    return true;
}

// Needs trials sorted by descending score. Afterwards the first trial may score up to MinLead less
// than those behind it, so later code cannot assume that it has the highest score.
void preferTheDisk(std::vector<Trial>& trials)
{
    if (trials.empty() || trials[0].verdict.partitioned)
        return;
    const Trial& best = trials[0];
    for (std::size_t i = 1; i < trials.size(); ++i) {
        const Trial& disk = trials[i];
        if (disk.score <= best.score - MinLead)
            break; // sorted: the rest trail further
        if (disk.verdict.partitioned && sameArray(best, disk) &&
            disk.verdict.bad * MisplacedTolerance <= disk.verdict.good) {
            // Rotating instead of swapping keeps the other trials in score order. The references
            // best and disk now name different trials, hence the immediate return.
            std::rotate(trials.begin(), trials.begin() + static_cast<std::ptrdiff_t>(i),
                        trials.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return;
        }
    }
}

void decide(const std::vector<Trial>& trials, const std::vector<const MemberSource*>& members,
            Detection& result)
{
    for (const Trial& t : trials)
        result.candidates.push_back(Candidate{layoutOf(members, t), t.score});
    if (trials.empty()) {
        result.reason = "the images are too short to measure";
        return;
    }
    const Trial& best = trials[0];
    // Set even if the layout is refused below; found tells the two cases apart.
    result.layout = result.candidates[0].layout;
    addEvidence(best, result);

    // The nearest rival that is not the same array read from another start.
    // The share of the score a rival must trail by is for rivals that
    // nothing contradicts: one with more structures out of place or fewer
    // in place, and no more of anything else, trails on the checks, however
    // large the score they share.
    const Trial* rival = nullptr;
    // rival is the first different array and sets the absolute margin; close is the first one not
    // outdone and sets the relative margin. They are the same trial unless best outdoes the rival,
    // in which case the search goes on down the list.
    const Trial* close = nullptr;
    for (std::size_t i = 1; i < trials.size() && close == nullptr; ++i) {
        if (sameArray(best, trials[i]))
            continue;
        if (rival == nullptr)
            rival = &trials[i];
        if (!outdoes(best, trials[i]))
            close = &trials[i];
    }
    // With no rival at all, the evidence itself stands in for the lead.
    const int evidenceUnits = best.verdict.good + best.cycleVotes;
    const double margin =
        rival != nullptr ? best.score - rival->score : static_cast<double>(evidenceUnits);
    const std::vector<std::string> why = reasonsAgainst(best, close, margin, members.size());
    for (const std::string& problem : best.verdict.problems)
        result.evidence.push_back("against it: " + problem);

    // Rises from 0 with no evidence towards 1, reaching about 0.63 when the units equal
    // EvidenceScale.
    const double strength =
        1.0 - std::exp(-static_cast<double>(std::max(evidenceUnits, 0)) / EvidenceScale);
    // A trial moved to the front can trail its rival; clamping that negative margin gives a lead,
    // and so a confidence, of 0.
    const double lead = 1.0 - std::exp(-std::max(margin, 0.0) / LeadScale);
    // Every link of the order, the missing member's included.
    result.confidence = strength * lead * static_cast<double>(best.linksSupported) /
                        static_cast<double>(best.order.size());
    if (why.empty()) {
        result.found = true;
        return;
    }
    // The cap only lowers the value, so a weak layout keeps its smaller confidence.
    result.confidence = std::min(result.confidence, UndecidedConfidence);
    for (std::size_t i = 0; i < why.size(); ++i)
        result.reason += (i == 0 ? "" : "; ") + why[i];
}

// Level and missing member keep the defaults of Layout; the overload taking a Trial fills them in.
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

// The same layout with one slot treated as missing. Verdict, votes, supported links and score are
// not carried over, since they were measured with that member's data, so the variant has to be
// measured again before it is ranked.
Trial staleVariant(const Trial& trial, std::size_t slot)
{
    Trial variant;
    variant.blockSize = trial.blockSize;
    variant.offset = trial.offset;
    variant.order = trial.order;
    variant.level = trial.level;
    variant.missing = slot;
    variant.continuity = trial.continuity;
    variant.anchor = trial.anchor;
    return variant;
}

join::Layout layoutOf(const std::vector<const MemberSource*>& members, const Trial& trial)
{
    join::Layout layout;
    // A missing that holds no value equals no k, so then each slot gets its member's name. At the
    // missing slot the order entry is not used, though it may still hold a member's index.
    for (std::size_t k = 0; k < trial.order.size(); ++k)
        layout.images.push_back(k == trial.missing ? std::string(join::MissingMember)
                                                   : members[trial.order[k]]->name());
    layout.blockSize = trial.blockSize;
    layout.offset = trial.offset;
    layout.level = trial.level;
    layout.missing = trial.missing;
    return layout;
}

std::string bytesText(std::int64_t bytes)
{
    // Only exact multiples get a larger unit, so nothing is rounded: 65536 gives 64 KiB, 1572864
    // gives 1536 KiB and 1536 stays 1536 bytes.
    if (bytes >= 1024 && bytes % 1024 == 0) {
        if (bytes >= (1 << 20) && bytes % (1 << 20) == 0)
            return std::to_string(bytes >> 20) + " MiB";
        return std::to_string(bytes / 1024) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

} // namespace quill::detect
