/*
 * Duplicates a descriptor, close-on-exec; when the process is out of numbers it raises the soft
 * limit and tries once more, and that second try alone decides the result.
 */
#include "join/OwnDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>

namespace quill::join {

FileHandle ownDescriptor(int fd)
{
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0 && errno == EMFILE) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        }
    }
    return FileHandle(copy);
}

} // namespace quill::join
