#pragma once

#include "join/FileHandle.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace quill::join {

struct OpenImage {
    const std::string* name; // the entry of the image list, for messages
    FileHandle file;
    struct stat status;
};

// Opens every image in list order. Throws for the first entry that cannot be
// opened, is neither a regular file nor a block device, or is the same file
// as an earlier entry (whatever path reached it).
std::vector<OpenImage> openImages(const std::vector<std::string>& paths);

// Opens the output for writing, created if missing and emptied if it is a
// regular file. Refuses, before touching it, an output that is one of the
// images.
FileHandle createOutput(const std::string& path, const std::vector<OpenImage>& images);

} // namespace quill::join
