#include "detect/Detect.h"

#include "common/Error.h"
#include "detect/Anchors.h"
#include "detect/Decision.h"
#include "detect/FarCopies.h"
#include "detect/Stages.h"
#include "detect/Zones.h"

#include <algorithm>
#include <limits>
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
                              bool parity, bool memberMissing,
                              std::vector<ParityOrders>* tried = nullptr)
{
    std::vector<Trial> trials;
    std::int64_t readBudget = FormatOrderBytes;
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
        for (const auto& [start, group] : starts) {
            const std::vector<std::int64_t> sizes = blockSizes(*region.continuity, start);
            for (const std::int64_t b : sizes) {
                if (parity) {
                    addParityOrders(*region.continuity, b, group, members, memberMissing, false,
                                    trials);
                    if (tried != nullptr)
                        tried->push_back({region.continuity.get(), b, group});
                } else {
                    const std::size_t first = trials.size();
                    addFormatOrders(*region.continuity, b, group, members, readBudget, trials);
                    addDiskReadings(region.anchors, first, trials);
                    addOrders(*region.continuity, b, group, trials);
                }
            }
            // Structures that lead from one block to the next show a block
            // size the continuity may miss: the powers of two are tried by
            // them too.
            for (std::int64_t b = 512; b <= MaxBlockSize && !parity; b *= 2)
                if (std::find(sizes.begin(), sizes.end(), b) == sizes.end()) {
                    const std::size_t first = trials.size();
                    addFormatOrders(*region.continuity, b, group, members, readBudget, trials);
                    addDiskReadings(region.anchors, first, trials);
                }
        }
    }
    // With parity every block size and start is tried in each rotation.
    const std::size_t keep = parity ? MaxCandidates * ParityRotations : MaxCandidates;
    if (trials.size() > keep)
        trials.resize(keep);
    return trials;
}

bool strongerFirst(const Anchor& a, const Anchor& b)
{
    return a.strength != b.strength ? a.strength > b.strength : a.position < b.position;
}

// With a member that may be stale: the best `tried` layouts with each
// member in turn rebuilt from the others. One member is taken as stale only
// when with it rebuilt nearly nothing checked is out of place and the
// layout scores clearly more than with any other member rebuilt instead,
// and more than with it as read (its structures check out, or are found at
// all, only so); the layout's trial then becomes that one. Otherwise says
// why none is, after `broken` (what the rows say).
bool takeStale(std::vector<Trial>& trials, const std::vector<const MemberSource*>& members,
               std::size_t tried, const std::string& broken, Detection& result)
{
    result.reason = broken + ": a member may be stale or damaged";
    if (trials.empty())
        return false;
    // The right layout as read may rank below others, its stale member's
    // structures out of place: the best few are each tried, and the few
    // with the most structures in place as read (where many of the stale
    // member's are out of place, the right layout's score falls below
    // that of layouts that place nearly nothing).
    std::vector<std::size_t> layouts;
    for (std::size_t i = 0; i < trials.size() && i < tried; ++i)
        layouts.push_back(i);
    std::vector<std::size_t> byPlaced(trials.size());
    for (std::size_t i = 0; i < trials.size(); ++i)
        byPlaced[i] = i;
    std::stable_sort(byPlaced.begin(), byPlaced.end(), [&](std::size_t a, std::size_t b) {
        return trials[a].verdict.good > trials[b].verdict.good;
    });
    for (std::size_t k = 0; k < byPlaced.size() && k < StaleLayoutsTried; ++k)
        if (std::find(layouts.begin(), layouts.end(), byPlaced[k]) == layouts.end())
            layouts.push_back(byPlaced[k]);
    std::vector<Trial> variants;
    std::size_t layout = 0;
    double bestScore = 0;
    for (const std::size_t i : layouts) {
        std::vector<Trial> these;
        for (std::size_t slot = 0; slot < trials[i].order.size(); ++slot) {
            these.push_back(staleVariant(trials[i], slot));
            confirm(members, these.back());
        }
        const double top =
            std::max_element(these.begin(), these.end(), [](const Trial& a, const Trial& b) {
                return a.score < b.score;
            })->score;
        if (variants.empty() || top > bestScore) {
            bestScore = top;
            layout = i;
            variants = std::move(these);
        }
    }
    std::swap(trials[0], trials[layout]);
    const Trial& asRead = trials[0];
    const auto best =
        std::max_element(variants.begin(), variants.end(),
                         [](const Trial& a, const Trial& b) { return a.score < b.score; });
    // As read, parity fails where the stale member differs: some member is
    // wrong there, and with one stale, one reading with a member rebuilt is
    // the volume. That one leads the readings with another member rebuilt
    // by the structures of both (the stale one's put in place, the other's
    // lost to bytes rebuilt from a stale member), and the reading as read
    // by the stale member's alone: it must lead the others clearly and put
    // more in place than the reading as read (structures do not check out
    // by chance in bytes rebuilt from a wrong member).
    double next = -std::numeric_limits<double>::infinity();
    for (const Trial& v : variants)
        if (&v != &*best)
            next = std::max(next, v.score);
    const Verdict& verdict = best->verdict;
    const bool moreThanAsRead = best->score > asRead.score && (verdict.good > asRead.verdict.good ||
                                                               verdict.bad < asRead.verdict.bad);
    if (verdict.bad * decision::MisplacedTolerance > verdict.good ||
        best->score - next < decision::StaleLead || !moreThanAsRead) {
        auto count = [](const Trial& t) {
            return std::to_string(t.verdict.good) + " in place and " +
                   std::to_string(t.verdict.bad) + " out of place";
        };
        result.reason += ", and no member rebuilt from the others makes the checked structures "
                         "clearly more consistent (" +
                         count(asRead) + " as read";
        for (const Trial& v : variants)
            result.reason +=
                "; " + count(v) + " with " + members[v.order[*v.missing]]->name() + " rebuilt";
        result.reason += ")";
        return false;
    }
    const std::size_t slot = *best->missing;
    result.reason.clear();
    result.stale = slot;
    result.staleImage = members[best->order[slot]]->name();
    result.evidence.push_back(
        result.staleImage + " looks stale (" + broken + "): with it rebuilt from parity, " +
        std::to_string(verdict.good) + " checked structures are in place and " +
        std::to_string(verdict.bad) + " out of place; with it as read, " +
        std::to_string(asRead.verdict.good) + " and " + std::to_string(asRead.verdict.bad));
    trials[0] = std::move(*best);
    return true;
}

// The starts that members damaged where the volume starts hide: the anchors
// each member held before the sectors at `positions` broke parity, and from
// them the layouts with that member rebuilt. `anchors` (one list a member)
// and `regions` keep what the layouts point to. Returns the best
// StaleLayoutsTried of them as read (with the member as given: takeStale
// tries each member rebuilt), confirmed.
std::vector<Trial> rebuiltStarts(const std::vector<const MemberSource*>& members,
                                 const std::vector<std::int64_t>& positions, Work work,
                                 const Progress& progress,
                                 std::vector<std::vector<Anchor>>& anchors,
                                 std::vector<Region>& regions)
{
    anchors.assign(members.size(), {});
    for (Anchor& anchor : rebuiltAnchors(members, positions))
        anchors[anchor.member].push_back(std::move(anchor));
    std::vector<std::pair<Trial, Trial>> found; // as read, with the anchor's member rebuilt
    for (std::size_t m = 0; m < members.size(); ++m) {
        if (anchors[m].empty())
            continue;
        std::stable_sort(anchors[m].begin(), anchors[m].end(), strongerFirst);
        std::vector<Region> these = volumeStarts(anchors[m]);
        for (Trial& trial : candidates(members, these, work, progress, true, false)) {
            const auto slot = static_cast<std::size_t>(
                std::find(trial.order.begin(), trial.order.end(), m) - trial.order.begin());
            Trial rebuilt = staleVariant(trial, slot);
            confirm(members, rebuilt);
            found.emplace_back(std::move(trial), std::move(rebuilt));
        }
        for (Region& region : these)
            regions.push_back(std::move(region));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.second.score > b.second.score; });
    std::vector<Trial> best;
    for (std::size_t i = 0; i < found.size() && i < StaleLayoutsTried; ++i) {
        confirm(members, found[i].first);
        best.push_back(std::move(found[i].first));
    }
    return best;
}

std::string parityText(const RowEvidence& rows, std::int64_t offset)
{
    return "parity: the XOR over all images is zero on " +
           std::to_string(rows.parityRowsFrom(offset)) + " of " +
           std::to_string(rows.rowsFrom(offset)) + " sectors with data";
}

} // namespace

Detection detectLayout(const std::vector<const MemberSource*>& members, const Progress& progress)
{
    return detectLayout(members, progress, false);
}

namespace {

// The layout the members' own bytes give, md superblocks aside.
Detection fromData(const std::vector<const MemberSource*>& members, const Progress& progress,
                   bool memberMissing);

// A layout in a few words, for a sentence that sets two side by side.
std::string layoutWords(const join::Layout& layout)
{
    std::string words = "the order";
    for (const std::string& image : layout.images)
        words += " " + image;
    return words + ", chunk " + bytesText(layout.blockSize) + ", data offset " +
           std::to_string(layout.offset);
}

} // namespace

Detection detectLayout(const std::vector<const MemberSource*>& members, const Progress& progress,
                       bool memberMissing)
{
    const std::size_t n = members.size();
    if (n < 2)
        throw std::invalid_argument("detectLayout: at least two members are needed");
    Detection result;
    if (memberMissing && n + 1 < parityLevels().front()->fewestMembers) {
        result.reason = "a member can be missing only from a parity array of three members or more";
        return result;
    }
    Verdict mdVerdict;
    std::optional<Detection> md = layoutFromMd(members, memberMissing, &mdVerdict);
    if (!md)
        return fromData(members, progress, memberMissing);
    // Superblocks say what md was told, the data what it did: an array
    // created again over its own members in another order keeps its data
    // where the old order put it, under superblocks of the new one.
    // Structures out of place contradict the superblocks; none at the
    // volume's start (data of no known kind, or another order's) leaves
    // them standing unless the data show a layout of their own.
    const bool misplaced = md->found && mdVerdict.bad >= 2 &&
                           mdVerdict.bad * decision::MisplacedTolerance > mdVerdict.good;
    if (!md->found || (!misplaced && mdVerdict.anchored))
        return std::move(*md);
    Detection data = fromData(members, progress, memberMissing);
    if (!misplaced && !data.found)
        return std::move(*md);
    const std::string against =
        "the md superblocks give " + layoutWords(md->layout) + ", which puts " +
        (misplaced ? std::to_string(mdVerdict.bad) + " checked structures out of place against " +
                         std::to_string(mdVerdict.good) + " in place"
                   : std::string("no volume's start where the volume starts"));
    if (data.found) {
        data.evidence.insert(data.evidence.begin(),
                             against + ": the structures give " + layoutWords(data.layout) +
                                 " (the array created again in another order?)");
    } else {
        data.reason = against + "; " + data.reason;
    }
    return data;
}

namespace {

Detection fromData(const std::vector<const MemberSource*>& members, const Progress& progress,
                   bool memberMissing)
{
    const std::size_t n = members.size();
    Detection result;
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
    // plain stripe set shows; a lost member makes sense only with parity.
    // Parity on most rows but not all: one member may have stopped being
    // written (stale) while the array went on without it.
    bool stale = !memberMissing && rows.parityMostly();
    const bool parity = memberMissing || stale || rows.parityHolds();
    if (parity)
        result.level = WithParity;
    if (parity && !memberMissing)
        result.evidence.push_back(parityText(rows, std::numeric_limits<std::int64_t>::max()));
    const std::string noStart = "no partition table, boot sector or file-system superblock in "
                                "the first " +
                                bytesText(AnchorScanBytes - (128 << 10)) +
                                " of any image: the start of the volume is unknown";
    // A member stale or damaged where the volume starts may hold it only
    // rebuilt from the others (below).
    const bool mayBeDamaged = parity && !memberMissing;
    if (anchors.empty() &&
        !(mayBeDamaged && (stale || rows.brokenBeforeStart(0) >= decision::DamagedRows))) {
        result.reason = noStart;
        return result;
    }
    std::stable_sort(anchors.begin(), anchors.end(), strongerFirst);
    std::vector<Region> regions = volumeStarts(anchors);
    std::vector<ParityOrders> parityOrders;
    std::vector<Trial> trials =
        candidates(members, regions, work, progress, parity, memberMissing, &parityOrders);
    for (std::size_t i = 0; i < trials.size(); ++i) {
        progress("checking candidate layouts",
                 (work.done + static_cast<double>(i + 1) / static_cast<double>(trials.size()) *
                                  static_cast<double>(work.sample()) * static_cast<double>(n)) /
                     work.total);
        confirm(members, trials[i]);
    }
    auto byScore = [](const Trial& a, const Trial& b) { return a.score > b.score; };
    std::stable_sort(trials.begin(), trials.end(), byScore);
    // Where parity fails on some rows the best layouts are tried with each
    // member rebuilt (below): more rivals there would crowd the right one
    // out of those tried.
    if (parity && !stale) {
        std::vector<Trial> moved = movedMemberTrials(trials, parityOrders, members, memberMissing);
        for (Trial& trial : moved)
            confirm(members, trial);
        // A member moved is tried to put in place what the votes' order
        // put out of place: one that puts more out of place than the best
        // of those orders is no better reading of the array, only another
        // rival its votes may lift over the right one.
        if (!trials.empty())
            std::erase_if(moved,
                          [&](const Trial& t) { return t.verdict.bad > trials[0].verdict.bad; });
        trials.insert(trials.end(), std::make_move_iterator(moved.begin()),
                      std::make_move_iterator(moved.end()));
        std::stable_sort(trials.begin(), trials.end(), byScore);
    }
    preferTheDisk(trials);
    // A member damaged at its start (wiped, or overwritten) breaks parity
    // on the rows before the first stretch where it holds, which without a
    // layout pass for the members' metadata areas; where the best layout
    // puts the array's data, they are the array's rows. Some of them
    // breaking parity is a member stale or damaged there, as when it breaks
    // on many rows after the stretch: one member rebuilt from the others
    // must put the volume's structures in place, or nothing is decided.
    std::size_t tried = StaleLayoutsTried;
    std::vector<std::vector<Anchor>> rebuiltAt;
    std::vector<Region> rebuiltRegions;
    // Where the best layout that parses puts the array's data; without one,
    // every row may be the array's.
    std::int64_t offset = !trials.empty() && trials[0].verdict.anchored ? trials[0].offset : 0;
    // Rows before that offset that break parity are each member's own
    // metadata area, unless a member rebuilt from the others holds a
    // volume's start there: then they are a damaged member's, and the best
    // layout is the volume read from further on (a partition of the disk
    // whose table the damage hid).
    if (mayBeDamaged && !stale && offset > 0 &&
        rows.brokenBeforeStart(offset) < decision::DamagedRows &&
        rows.brokenBeforeStart(0) >= decision::DamagedRows &&
        !rebuiltAnchors(members, rows.brokenBeforeStartRows(0, MaxRebuiltSectors)).empty())
        offset = 0;
    const std::int64_t damaged = rows.brokenBeforeStart(offset);
    if (mayBeDamaged && (stale || damaged >= decision::DamagedRows)) {
        stale = true;
        if (damaged >= decision::DamagedRows)
            result.evidence.front() = parityText(rows, offset);
        // The damage may hide the volume's start: the layouts from where
        // the members held it before go first. Its rows are looked for from
        // the best layout's offset, from each member's start (that layout
        // may be one a damaged start misleads) and after the first stretch
        // of parity rows.
        std::vector<std::int64_t> positions = rows.brokenBeforeStartRows(offset, MaxRebuiltSectors);
        if (offset > 0)
            for (const std::int64_t at : rows.brokenBeforeStartRows(0, MaxRebuiltSectors))
                positions.push_back(at);
        positions.insert(
            positions.end(), rows.brokenRows().begin(),
            rows.brokenRows().begin() +
                static_cast<std::ptrdiff_t>(std::min(rows.brokenRows().size(), MaxRebuiltSectors)));
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        std::vector<Trial> first =
            rebuiltStarts(members, positions, work, progress, rebuiltAt, rebuiltRegions);
        tried += first.size();
        trials.insert(trials.begin(), std::make_move_iterator(first.begin()),
                      std::make_move_iterator(first.end()));
    }
    if (trials.empty() && anchors.empty()) {
        result.reason = noStart;
        return result;
    }
    std::string broken = "parity holds on " + std::to_string(rows.parityRowsFrom(offset)) + " of " +
                         std::to_string(rows.rowsFrom(offset)) + " rows with data, not on all";
    if (damaged >= decision::DamagedRows)
        broken += " (it fails on " + std::to_string(damaged) +
                  " of those before the first rows where it holds, from offset " +
                  std::to_string(offset) + ")";
    if (stale && !takeStale(trials, members, tried, broken, result)) {
        std::stable_sort(trials.begin(), trials.end(), byScore);
        // The candidates are still shown, never taken.
        const std::string why = result.reason;
        decide(trials, members, result);
        result.found = false;
        result.reason = why;
        result.confidence = std::min(result.confidence, decision::UndecidedConfidence);
        progress("done", 1);
        return result;
    }
    // The stale member's rebuilt layout keeps its place ahead of the other
    // layouts when it still leads them.
    std::stable_sort(trials.begin(), trials.end(), byScore);
    preferTheDisk(trials);
    decide(trials, members, result);
    if (!result.found) {
        result.stale.reset();
        result.staleImage.clear();
    }
    // The first copies of md's RAID-10 far layouts lie where a stripe set
    // of the same members puts its blocks, and its structures check out
    // there; joined so, the output would hold the volume and then its copy.
    // The copies read as the same stripe set from further on score as well
    // as the first: the copies are looked for from the first of them.
    if (result.found && !result.layout.level->hasRedundancy()) {
        const Trial* first = &trials.front();
        for (const Trial& t : trials)
            if (t.score >= trials.front().score - decision::MinLead &&
                sameArray(trials.front(), t) && t.offset < first->offset)
                first = &t;
        const Trial& best = *first;
        if (const std::optional<FarCopies> far =
                findFarCopies(members, best.order, best.blockSize, best.offset)) {
            result.found = false;
            result.level = FarCopied;
            result.confidence = std::min(result.confidence, decision::UndecidedConfidence);
            result.evidence.push_back(farCopiesText(*far, members, best.order));
            result.reason = "the images hold every block " + std::to_string(far->copies) +
                            " times, each copy further on the next image: md's RAID-10 with " +
                            std::to_string(far->copies) + " far copies (--level 10 --layout f" +
                            std::to_string(far->copies) +
                            "), which read as a stripe set gives the volume followed by its copy";
        }
    }
    // Read as one stripe set, members of several sizes end with the
    // shortest one; md stripes the rest over the longer ones.
    if (result.found) {
        std::string ambiguous;
        if (std::optional<ZonedReading> zoned = zonedReading(members, trials.front(), ambiguous)) {
            result.layout = layoutOf(members, zoned->trial);
            result.evidence.push_back(zoned->evidence);
        } else if (!ambiguous.empty()) {
            result.found = false;
            result.confidence = std::min(result.confidence, decision::UndecidedConfidence);
            result.reason = ambiguous;
        }
    }
    progress("done", 1);
    return result;
}

} // namespace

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
