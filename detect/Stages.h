#pragma once

#include "detect/Anchors.h"
#include "detect/Continuity.h"
#include "detect/Decision.h"
#include "detect/Detect.h"
#include "detect/Rows.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The stages of detectLayout, in the order it runs them: md superblocks,
// where the volume starts, which block sizes to try, the reading order at
// each, the confirmation of each candidate by the volume's own structures,
// and the decision (detect/Decision.h).
namespace quill::detect {

// Bounds on the work: candidates kept, and what is tried at each start.
inline constexpr std::size_t BlockSizesPerStart = 8;
inline constexpr std::size_t LargeBlockSizesPerStart = 4;
inline constexpr std::size_t MaxCandidates = 48;
inline constexpr std::size_t ParityRotations = 4;
// The parity rows of the level table that detection tries, in the order
// it tries them: md's four rotations, ParityRotations of them.
const std::vector<const join::Level*>& parityLevels();
inline constexpr std::size_t MaxRegions = 3;
inline constexpr std::size_t MaxStartsPerRegion = 6;
inline constexpr std::size_t MaxAnchorsPerRegion = 16;
inline constexpr std::size_t MissingPlacesTried = 2;
// Parity arrays of this many places (a missing member's included) or
// fewer have every cycle of their members tried, whatever the votes say:
// the few links of compressed or sparse data may favour no cycle, and
// there are only two.
inline constexpr std::size_t EveryCycleUpTo = 3;
// Larger parity arrays, up to this many places, have the votes' cycles
// tried with one member moved elsewhere as well, where the best layouts
// came from (once they are scored; among all the candidates they would
// crowd the others out): at blocks of 512 KiB and more each member holds few blocks,
// and the votes of a single boundary can put one member in a wrong place
// (ext4 on six members of 1 MiB, on four of 512 KiB).
inline constexpr std::size_t MovedMembersUpTo = 8;
// The best layouts whose votes' cycles are tried so.
inline constexpr std::size_t MovedMembersTrials = 4;
// Bytes the formats' order searches (addFormatOrders) may read in one
// detection, beyond what the other stages read.
inline constexpr std::int64_t FormatOrderBytes = std::int64_t{6} << 20;
// Best layouts tried with each member in turn rebuilt when one may be stale.
inline constexpr std::size_t StaleLayoutsTried = 4;
// Sectors that break parity before its first stretch of rows read again
// from every member for the anchors a damaged member held (16 MiB).
inline constexpr std::size_t MaxRebuiltSectors = 32768;

// md superblocks: the layout they give, or why they give none; empty when
// no member carries one.
// A mirror's (level 1) is reported as one; with `memberMissing` the role
// no image holds is the missing member's. `verdict`, when given, gets what
// the volume's structures say of the layout the superblocks give.
std::optional<Detection> layoutFromMd(const std::vector<const MemberSource*>& members,
                                      bool memberMissing = false, Verdict* verdict = nullptr);

// What the rows say when members are copies: all of them (a mirror, level
// 1) or some pairs (an image given twice, which no striped array has).
// Empty when no two members are copies.
std::optional<Detection> layoutFromCopies(const std::vector<const MemberSource*>& members,
                                          const RowEvidence& rows);

// A stretch of the members measured for continuity, from where anchors put
// the volume's start; anchors close together share one.
struct Region {
    std::int64_t start = 0;
    std::vector<const Anchor*> anchors;
    std::unique_ptr<Continuity> continuity;
};

// Where the volume may start: up to MaxRegions regions from the anchors,
// which are sorted strongest first; the regions point into `anchors`.
std::vector<Region> volumeStarts(const std::vector<Anchor>& anchors);

// Whether two trials are one layout: block size, offset, order, level,
// rotation and missing member alike.
bool sameLayout(const Trial& a, const Trial& b);

// The block sizes worth trying for a volume starting at `start`: those at
// whose boundaries the members' own continuity breaks most, those that do
// so against the file system's alignment among the large ones, and 512.
std::vector<std::int64_t> blockSizes(const Continuity& continuity, std::int64_t start);

// The reading order the votes give at `blockSize`, entered where each of
// `anchors` puts the volume's start; adds the layouts not yet in `trials`.
void addOrders(const Continuity& continuity, std::int64_t blockSize,
               const std::vector<const Anchor*>& anchors, std::vector<Trial>& trials);

// The orders that the formats' own structures lead to (Format::orders) at
// `blockSize`, from where each of `anchors` puts the volume's start; the
// places no structure reached are filled in the order of the votes' cycle.
// Adds the layouts not yet in `trials`. `readBudget` is what the searches
// may still read, and is taken from as they do.
void addFormatOrders(const Continuity& continuity, std::int64_t blockSize,
                     const std::vector<const Anchor*>& anchors,
                     const std::vector<const MemberSource*>& members, std::int64_t& readBudget,
                     std::vector<Trial>& trials);

// A file system's order read from the start of the disk that holds it:
// for each trial from `first` on, which a file system's own structures led
// to, the same member cycle entered where each partition table anchor of
// `anchors` puts the disk's start. At block sizes too small for the table
// to lead to its partitions' orders these are the disk's readings, which
// the partition's reading gives way to (preferTheDisk). Each goes before
// the trial it comes from, so that no bound on the candidates keeps the
// partition's reading without the disk's. Adds the layouts not yet in
// `trials`.
void addDiskReadings(const std::vector<const Anchor*>& anchors, std::size_t first,
                     std::vector<Trial>& trials);

// The same for a parity array: the member cycle the votes give, in each of
// the four rotations, entered where each anchor puts the volume's start;
// with `memberMissing` the missing member is tried in the weakest links of
// the cycle (MissingPlacesTried of them), and every cycle for the
// smallest arrays (EveryCycleUpTo). An anchor on member
// members.size() was found in the XOR of the others: on the missing one.
// With `movedMembers`, instead, the cycles with one member moved
// (MovedMembersUpTo).
void addParityOrders(const Continuity& continuity, std::int64_t blockSize,
                     const std::vector<const Anchor*>& anchors,
                     const std::vector<const MemberSource*>& members, bool memberMissing,
                     bool movedMembers, std::vector<Trial>& trials);

// What one call of addParityOrders started from.
struct ParityOrders {
    const Continuity* continuity;
    std::int64_t blockSize;
    std::vector<const Anchor*> anchors;
};

// The layouts, not yet in `scored` (best first), that addParityOrders
// gives with `movedMembers` from those of `tried` that led to one of the
// MovedMembersTrials best layouts.
std::vector<Trial> movedMemberTrials(const std::vector<Trial>& scored,
                                     const std::vector<ParityOrders>& tried,
                                     const std::vector<const MemberSource*>& members,
                                     bool memberMissing);

// The trial that puts `anchor` at its place in the volume when the members
// are read in the cycle `successor`; empty when the start would lie before
// the members' start.
std::optional<Trial> placeAnchor(const Anchor& anchor, std::int64_t blockSize,
                                 const std::vector<std::size_t>& successor);

// With parity the data do not follow one cycle of the members: each vote
// is weighed against the block that follows in its own row by the trial's
// rotation (the next data block of the row, or the first of the next row),
// and a parity block's end counts for nothing. Rotations of one member
// cycle then differ by their votes, not only by the structures they place.
// Sets the trial's cycle and other votes; the trial has a continuity.
void weighRows(const std::vector<const MemberSource*>& members, Trial& trial);

// The anchors that members damaged at the sectors at `positions` (sorted)
// held before: at each such sector every member's bytes XORed with the
// row's XOR over all members, which is what that member held when parity
// held there. An anchor found so lies on its member only rebuilt from the
// others; a member wiped or overwritten where the volume starts hides the
// start otherwise.
std::vector<Anchor> rebuiltAnchors(const std::vector<const MemberSource*>& members,
                                   const std::vector<std::int64_t>& positions);

// Checks the volume the trial joins and weighs the votes for its links:
// fills the trial's verdict, votes, links and score.
void confirm(const std::vector<const MemberSource*>& members, Trial& trial);

} // namespace quill::detect
