#pragma once

#include "join/FileHandle.h"

namespace quill::join {

// A descriptor of the caller's own for the open file of `fd`, so that the
// join may close its own while a read stuck on this one still runs: no later
// open can then take over the number the stuck thread reads from. A join of
// a thousand members needs twice as many descriptors as the usual soft limit
// of 1024 allows, so that limit is raised to the hard one when it is hit.
// Not open when no descriptor can be had.
FileHandle ownDescriptor(int fd);

} // namespace quill::join
