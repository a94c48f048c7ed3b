#pragma once

#include "join/Join.h"

#include <string>
#include <vector>

namespace quill::cli {

// How many ranges a line lists before it only counts the rest.
inline constexpr std::size_t RangesShown = 3;

// "bytes 1536 to 2047, 3584 to 4095 and 998 more": `ranges` are the first of
// `total` ranges.
std::string describeRanges(const std::vector<join::ByteRange>& ranges, std::int64_t total);

// One line for every later member that is shorter or longer than the first:
// which ranges of the output will be zeros in place of what a shorter one
// lacks, which bytes of a longer one are left out. Member names are quoted
// as `names` gives them.
std::vector<std::string> lengthWarnings(const join::JoinPlan& plan,
                                        const std::vector<std::string>& names);

// The reason a plan cannot be joined, or empty: a first member with nothing
// after the offset gives no stripe at all.
std::string refusal(const join::JoinPlan& plan, const std::string& firstName);

} // namespace quill::cli
