#pragma once

#include "join/Layout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quill::join {

// The areas of a member image that GNU ddrescue's mapfile of its making does
// not mark finished ('+'): not tried, not trimmed, not scraped, bad sectors,
// and whatever of the image's `imageSize` bytes the mapfile does not cover.
// The image holds zeros there, which are no data. In order, adjacent ones
// merged. Throws quill::Error naming the mapfile, with the line at fault, for
// a file that cannot be read or is no such mapfile.
std::vector<MemberRange> unfinishedAreas(const std::string& mapfile, std::int64_t imageSize);

// The same from a mapfile's text; `name` is the file for messages.
std::vector<MemberRange> unfinishedAreasOf(const std::string& text, const std::string& name,
                                           std::int64_t imageSize);

} // namespace quill::join
