#pragma once

#include "join/FileHandle.h"

#include <stdexcept>
#include <string>

namespace quill::test {

// A descriptor a test opened, owned as the engine owns its own. Made from the
// result of open(), pipe() and the like: a negative one throws `what`.
class FileDescriptor : public join::FileHandle {
public:
    explicit FileDescriptor(int fd, const std::string& what = "cannot open a file") : FileHandle(fd)
    {
        if (fd < 0) {
            throw std::runtime_error(what);
        }
    }
};

} // namespace quill::test
