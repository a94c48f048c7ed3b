#pragma once

#include "join/FileLayer.h"
#include "join/OpenFiles.h"

#include <cstdint>
#include <vector>

namespace quill::join {

// The size in bytes of every image, in list order, as it is now: a block
// device by its capacity (its own status says 0), a remote member by what
// its server said, anything else by its status. Throws, with the image, the reason and errno, for a device whose
// capacity cannot be asked.
std::vector<std::int64_t> measure(const std::vector<OpenImage>& images, FileLayer& files);

// The same by member, -1 for the missing one.
std::vector<std::int64_t> measure(const OpenMembers& members, FileLayer& files);

} // namespace quill::join
