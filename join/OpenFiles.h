#pragma once

#include "join/FileHandle.h"
#include "join/Join.h"
#include "join/NbdMember.h"
#include "join/Storage.h"

#include <memory>
#include <optional>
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

// A layout's members as opened: every image but the missing one's. The
// opened images name the entries of `paths`, so this is moved, never copied.
struct OpenMembers {
    std::vector<std::string> paths; // the entries opened, in list order
    std::vector<OpenImage> images;  // opened from `paths`
    // By member: its index in `images`; none for the missing member.
    std::vector<std::optional<std::size_t>> indexes;

    OpenMembers() = default;
    OpenMembers(OpenMembers&&) = default;
    OpenMembers& operator=(OpenMembers&&) = default;
    OpenMembers(const OpenMembers&) = delete;
    OpenMembers& operator=(const OpenMembers&) = delete;

    // The opened image of `member`; null for the missing one.
    const OpenImage* of(std::size_t member) const
    {
        return indexes[member] ? &images[*indexes[member]] : nullptr;
    }
};

// Opens the images of `images` but the entry `missing`, as openImages does.
OpenMembers openMembers(const std::vector<std::string>& images,
                        std::optional<std::size_t> missing,
                        std::optional<std::size_t> alsoMissing = std::nullopt);

// A file a run reads besides the images and must leave as it is: a member's
// mapfile, often the only record of which bytes of its image are no data.
struct KeptFile {
    std::string path;
    std::string member; // the entry of the image list it is the mapfile of
    struct stat status;
    Storage storage; // where its bytes live, as an image's are followed
};

// The member mapfiles of `request` that are there now, each followed to its
// bytes as an image is (whatever name, link or device reaches it); one that
// cannot be found is left out, as there is nothing of it to write over.
std::vector<KeptFile> keptFiles(const JoinRequest& request);

// Refuses, before anything is opened for writing, an output or other output
// that is an NBD address (only members may be remote), that is one of the images or of the kept
// files, or whose writing would change their bytes: the same bytes, a file system inside one, or
// one on a file system inside it (the members behind a joined image of this program's mount count
// as that image's bytes); and an other output that is the output or an earlier other output, or
// reaches their bytes so.
void refuseHarmfulWrites(const std::string& output, const std::vector<OtherOutput>& others,
                         const std::vector<OpenImage>& images,
                         const std::vector<KeptFile>& kept = {});

// Opens the output for writing, created if missing and emptied if it is a
// regular file, once refuseHarmfulWrites has let it and the others be.
FileHandle createOutput(const std::string& path, const std::vector<OtherOutput>& others,
                        const std::vector<OpenImage>& images,
                        const std::vector<KeptFile>& kept = {});

} // namespace quill::join
