#pragma once

#include "detect/Member.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Whether a stripe set found from the data holds each of its blocks a second
// time further on another member: md's RAID-10 "far" layouts put the first
// copy of every chunk where a stripe set of the same members would (chunk c
// on member c mod N, row c / N, from the start of each member's first part)
// and the other copies in the later parts of the members, one member on.
// Read as a stripe set, such members join the volume and then its copy: a
// found layout that is plainly wrong.
namespace quill::detect {

struct FarCopies {
    std::size_t copies = 0;    // copies of every chunk, 2 or 3
    std::int64_t stride = 0;   // bytes from one copy to the next on a member
    std::int64_t compared = 0; // blocks holding data compared with their copy
    std::int64_t equal = 0;    // of those, the same bytes
};

// Looks for the copies of the stripe set read in `order` (member indices)
// from `offset` at `blockSize`. Reads at most a few MiB. None when the
// blocks compared are not the same further on.
std::optional<FarCopies> findFarCopies(const std::vector<const MemberSource*>& members,
                                       const std::vector<std::size_t>& order,
                                       std::int64_t blockSize, std::int64_t offset);

// The evidence and the reason a stripe set with such copies is not joined.
std::string farCopiesText(const FarCopies& copies, const std::vector<const MemberSource*>& members,
                          const std::vector<std::size_t>& order);

} // namespace quill::detect
