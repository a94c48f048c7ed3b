#pragma once

#include "detect/Detect.h"
#include "frontend/DetectReport.h"
#include "join/Layout.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

// The layout a user gave, checked against the structures the detection
// finds in the members before anything is joined. A join's parity check
// cannot do this: the XOR of a row is the same whoever holds which block,
// so swapped members, another rotation or another block size join with
// every row's parity right and a wrong image.
namespace quill::frontend {

// Confidence from which a detected layout that reads the members otherwise
// than the given one stands against it.
inline constexpr double ContradictionConfidence = 0.9;

// Exit code of a join or a mount refused because the data show another
// layout: the same as when no layout is decided, for either way the layout
// to join with is not settled.
inline constexpr int ContradictedExit = 3;

// How long the join and the mount wait for the check; a slow member (NBD, a
// failing disk) must not hold them longer.
inline constexpr std::chrono::milliseconds GivenLayoutCheckTime{5000};

// Whether `given` reads the members as `found` does from one of its rows
// on: every block of `given` is the block of the same member that `found`
// puts in the same place, counted from that row, and the parity blocks are
// the same. A disk and its own partition starting on a row boundary are one
// array read so (with parity the order turns); member names stand for the
// members, the word missing too.
bool sameArrangement(const join::Layout& given, const join::Layout& found);

// Whether the detection found, with high confidence, a layout that reads
// the members otherwise than `given`. A member the detection takes as
// stale counts as given: the join's parity check reports it.
bool contradicts(const join::Layout& given, const std::optional<detect::Detection>& found);

// The detection on `paths` run on a thread, given up after `limit`; what
// is still reading then ends at its next progress report, its result
// unused.
struct BoundedDetection {
    std::optional<detect::Detection> detection;
    // Why there is none: not done in time, or the failure with its reason.
    std::string failure;
};
BoundedDetection detectWithin(const std::vector<std::string>& paths,
                              std::chrono::milliseconds limit);

// What a join or a mount (`verb`: "join", "mount") says when refused,
// after shape.program's name: the layout given and the one found with its
// confidence and evidence, the command for the one found, and that
// --as-given goes on as given.
std::string contradictionText(const join::Layout& given, const detect::Detection& found,
                              const CommandShape& shape, const std::string& verb);

// The check before a join or a mount with a layout given, in a process of
// its own killed after `limit`: the refusal on stderr and ContradictedExit
// when the data contradict the layout, else nothing, after a line on stderr
// when it could not be checked (not done in time, a member unreadable; not
// for a member that cannot be opened, which the join itself reports). A
// signal number set in `cancel` ends it at once, unsaid.
std::optional<int> refuseContradictedLayout(const join::Layout& given, const CommandShape& shape,
                                            const std::string& verb,
                                            std::chrono::milliseconds limit = GivenLayoutCheckTime,
                                            const volatile std::sig_atomic_t* cancel = nullptr);

} // namespace quill::frontend
