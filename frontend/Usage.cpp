#include "frontend/Usage.h"

#include "frontend/Text.h"

#include <cstdio>

namespace quill::frontend {

int usageError(const char* program, const char* usage, const std::string& message)
{
    // The option parser's messages quote the arguments as typed.
    std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more information.\n", program,
                 printable(message).c_str(), usage, program);
    return UsageExit;
}

} // namespace quill::frontend
