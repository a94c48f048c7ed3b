#pragma once

#include "detect/Decision.h"
#include "detect/Member.h"

#include <optional>
#include <string>
#include <vector>

// md's RAID-0 over members of several sizes stripes a first zone over every
// member up to the shortest one's end, and the rest over the longer members
// (its zones). A stripe set found from the data reads the first zone only:
// where the longer members hold data past it, the found layout is tried at
// md's zone layouts too.
namespace quill::detect {

struct ZonedReading {
    Trial trial;          // the found stripe set at a zone layout, confirmed
    std::string evidence; // what put it ahead
};

// The reading to take in place of `best` (a stripe set found and confirmed):
// one of md's zone layouts, when the longer members hold data past what
// `best` reads and that layout puts more of the volume's structures in
// place with none more out of place. None otherwise. `ambiguous` is set
// when two zone layouts that place the blocks differently fit equally.
std::optional<ZonedReading> zonedReading(const std::vector<const MemberSource*>& members,
                                         const Trial& best, std::string& ambiguous);

} // namespace quill::detect
