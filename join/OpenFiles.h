#pragma once

#include "join/FileHandle.h"
#include "join/Join.h"
#include "join/NbdMember.h"
#include "join/Storage.h"

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quill::join {

struct OpenImage {
    const std::string* name; // the entry of the image list, for messages
    FileHandle file;
    struct stat status;
    Storage storage; // where its bytes really live: nowhere here for a remote member
    // The connection of a member given as an NBD address, which `file`
    // stands for; null for a file or device.
    std::shared_ptr<NbdMember> remote = nullptr;
};

// Opens every image in list order, connecting to those given as NBD
// addresses. Throws for the first entry that cannot be opened, is neither a
// regular file nor a block device nor an NBD address, is the same file as
// an earlier entry (whatever path reached it) or the same export, or shares
// bytes with one (a disk and its partition, a loop device and its backing
// file).
std::vector<OpenImage> openImages(const std::vector<std::string>& paths);

// Refuses, before anything is opened for writing, an output or other output
// that is an NBD address (only members may be remote), that is one of the images or whose writing
// would change an image's bytes: the same bytes, a file system inside an image, or an image on a
// file system inside it (the members behind a joined image of this program's mount count as that
// image's bytes); and an other output that is the output or an earlier other output, or reaches
// their bytes so.
void refuseHarmfulWrites(const std::string& output, const std::vector<OtherOutput>& others,
                         const std::vector<OpenImage>& images);

// Opens the output for writing, created if missing and emptied if it is a
// regular file, once refuseHarmfulWrites has let it and the others be.
FileHandle createOutput(const std::string& path, const std::vector<OtherOutput>& others,
                        const std::vector<OpenImage>& images);

} // namespace quill::join
