#include "join/FileHandle.h"

#include <unistd.h>

namespace quill::join {

bool FileHandle::close()
{
    // Linux frees the descriptor even when close fails, so it is never retried.
    const int fd = std::exchange(m_fd, -1);
    return fd < 0 || ::close(fd) == 0;
}

void FileHandle::reset()
{
    close();
}

} // namespace quill::join
