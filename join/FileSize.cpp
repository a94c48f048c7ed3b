/*
 * Finds the size in bytes of each member image, from the source that suits its kind: the remote
 * object, the device itself or the file status already taken. The overload for OpenMembers
 * measures the images that are there and spreads the sizes over the full member list.
 */
#include "join/FileSize.h"

#include "join/Messages.h"

#include <cerrno>

namespace quill::join {

std::vector<std::int64_t> measure(const std::vector<OpenImage>& images, FileLayer& files)
{
    std::vector<std::int64_t> sizes;
    sizes.reserve(images.size());
    for (const OpenImage& image : images) {
        if (image.remote != nullptr) {
            sizes.push_back(image.remote->size());
            continue;
        }
        // The status of a block device gives no usable st_size, so only other files are measured
        // by it.
        if (!S_ISBLK(image.status.st_mode)) {
            sizes.push_back(image.status.st_size);
            continue;
        }
        const std::int64_t capacity = files.deviceCapacity(image.file.get());
        if (capacity < 0) {
            const int error = errno;
            throw messages::cannotMeasure(*image.name, error);
        }
        sizes.push_back(capacity);
    }
    return sizes;
}

std::vector<std::int64_t> measure(const OpenMembers& members, FileLayer& files)
{
    const std::vector<std::int64_t> present = measure(members.images, files);
    std::vector<std::int64_t> sizes;
    sizes.reserve(members.indexes.size());
    for (const std::optional<std::size_t>& slot : members.indexes) {
        // A slot holds an index into the measured images; an empty one becomes -1, since 0 is the
        // size of an empty file.
        sizes.push_back(slot ? present[*slot] : -1);
    }
    return sizes;
}

} // namespace quill::join
