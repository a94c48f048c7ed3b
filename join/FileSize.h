#pragma once

#include <cstdint>
#include <sys/stat.h>

namespace quill::join {

// Size in bytes of an open file whose status is `status`: a block device by
// its capacity (its own status says 0), anything else by its status. -1 when
// the capacity cannot be asked.
std::int64_t openFileSize(int fd, const struct stat& status);

} // namespace quill::join
