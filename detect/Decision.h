#pragma once

#include "detect/Checks.h"
#include "detect/Continuity.h"
#include "detect/Detect.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How the detection weighs a candidate layout and when it decides: every
// score, threshold and confidence rule in one place.
namespace quill::detect {

namespace decision {
// A structure out of place outweighs this many in place: a wrong layout
// puts some structures right by chance, a right one puts none wrong.
inline constexpr double MisplacedWeight = 4.0;
// Taken from a candidate whose start parses as nothing.
inline constexpr double UnanchoredPenalty = 1000.0;
// A layout with more than one misplaced structure in this many in place
// is refused.
inline constexpr int MisplacedTolerance = 20;
// Net continuity votes (cycle minus the rest) that show a block size when
// no checked structure does.
inline constexpr int MinNetVotes = 8;
// A link from one image to the next stands on the votes when it has this
// many, and this many times the strongest rival in its row and column.
inline constexpr int LinkMinVotes = 6;
inline constexpr int LinkLead = 3;
// The best layout must lead the next by this many points, and by this
// share of its own score the next that it does not outdo on every kind of
// evidence (see outdoes()).
inline constexpr double MinLead = 10.0;
inline constexpr double MinRelativeLead = 0.05;
// Confidence grows with the evidence and with the lead, on these scales.
inline constexpr double EvidenceScale = 40.0;
inline constexpr double LeadScale = 30.0;
// A member is taken as stale when, with it rebuilt from the others, the
// layout scores at least this much more than with any other member rebuilt
// (and more than with it as read, see takeStale: bytes rebuilt from a
// wrong member put nothing in place, so even a few structures tell).
inline constexpr double StaleLead = 4.0;
// Rows within the array's data, before the first stretch of rows on which
// parity holds, that break it: a member stale or damaged there. One is
// enough: a member wiped at its start may have held data on a few of its
// sectors only, and joined as read they go into the image as zeros. (A
// write that had not reached every member when the array stopped breaks a
// few rows too: with no member rebuilt putting more in place, nothing is
// decided.)
inline constexpr std::int64_t DamagedRows = 1;
// The most confidence a layout that is not found may show.
inline constexpr double UndecidedConfidence = 0.49;
} // namespace decision

// A candidate layout: its order as member indices and what backs it.
struct Trial {
    std::int64_t blockSize = 0;
    std::int64_t offset = 0;
    // Member indices; with a missing member its entry (at `missing`) is the
    // number of members given, or for a stale one the member's own index:
    // the member is given, its votes count, its blocks are rebuilt.
    std::vector<std::size_t> order;
    const join::Level* level = &join::PlainStriping; // a row of the level table
    std::optional<std::size_t> missing;
    const Continuity* continuity = nullptr;
    std::string anchor; // the structure that placed the volume's start
    // Filled by the confirmation.
    Verdict verdict;
    int cycleVotes = 0, selfVotes = 0, otherVotes = 0;
    std::size_t linksSupported = 0;
    std::vector<std::string> unsupported;
    std::size_t boundariesCrossed = 0;
    bool everyMemberPlaced = false; // by two or more structures that check out on each
    double score = 0;

    int statsNet() const { return cycleVotes - selfVotes - otherVotes; }
};

// The score that ranks candidates: structures in place, misplaced ones
// weighed heavier, and the votes of the order against its own blocks.
double scoreOf(const Trial& trial);

// Whether a link with `wins` votes stands out over its strongest `rival`.
bool linkByVotes(int wins, int rival);

// Whether the checks favour `a` over `b` (fewer structures out of place,
// or more in place) and nothing favours `b`: no more structures out of
// place, no fewer in place, votes or links shown.
bool outdoes(const Trial& a, const Trial& b);

// The same stripe set read from another start: what a partition of the
// volume would be. Not a rival of the volume that holds it.
bool sameArray(const Trial& a, const Trial& b);

// A disk and its own partition: read from the partition's start, the same
// stripe set is a consistent volume too. Brings the reading of the whole
// disk to the front when its partition table leads to the partition and it
// scores within the margin of the best; `trials` sorted best first.
void preferTheDisk(std::vector<Trial>& trials);

// Decides from the confirmed trials, sorted best first, of `members`:
// found or why not, the confidence, and the evidence in words.
void decide(const std::vector<Trial>& trials, const std::vector<const MemberSource*>& members,
            Detection& result);

// The same layout as `trial` with the member at `slot` of its order
// rebuilt from the others as if stale; nothing confirmed yet.
Trial staleVariant(const Trial& trial, std::size_t slot);

// The layout a trial describes, with the members' names ("missing" in the
// missing member's place).
join::Layout layoutOf(const std::vector<const MemberSource*>& members,
                      const std::vector<std::size_t>& order, std::int64_t blockSize,
                      std::int64_t offset);
join::Layout layoutOf(const std::vector<const MemberSource*>& members, const Trial& trial);

// "64 KiB", "1 MiB", "1536 bytes".
std::string bytesText(std::int64_t bytes);

} // namespace quill::detect
