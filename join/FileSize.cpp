#include "join/FileSize.h"

#include <stddef.h> // the kernel header below uses size_t unqualified
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace quill::join {

std::int64_t openFileSize(int fd, const struct stat& status)
{
    if (!S_ISBLK(status.st_mode)) {
        return status.st_size;
    }
    std::uint64_t capacity = 0;
    if (::ioctl(fd, BLKGETSIZE64, &capacity) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(capacity);
}

} // namespace quill::join
