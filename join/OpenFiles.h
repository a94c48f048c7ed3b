#pragma once

#include "join/FileHandle.h"
#include "join/Storage.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace quill::join {

struct OpenImage {
    const std::string* name; // the entry of the image list, for messages
    FileHandle file;
    struct stat status;
    Extent storage; // where its bytes really live
};

// Opens every image in list order. Throws for the first entry that cannot be
// opened, is neither a regular file nor a block device, is the same file as
// an earlier entry (whatever path reached it), or shares bytes with one (a
// disk and its partition, a loop device and its backing file).
std::vector<OpenImage> openImages(const std::vector<std::string>& paths);

// Opens the output for writing, created if missing and emptied if it is a
// regular file. Refuses, before opening it for writing, an output that is
// one of the images or shares bytes with one.
FileHandle createOutput(const std::string& path, const std::vector<OpenImage>& images);

} // namespace quill::join
