#include "join/FileHandle.h"
#include "join/FileSize.h"
#include "join/Join.h"
#include "join/Messages.h"

#include <fcntl.h>

namespace quill::join {

std::int32_t blockSizeAt(int index)
{
    if (index < 0 || index >= static_cast<int>(BlockSizes.size())) {
        throw messages::noBlockSize();
    }
    return BlockSizes[static_cast<std::size_t>(index)];
}

bool mayStart(std::size_t imageCount)
{
    return imageCount >= 2;
}

std::string outputPath(const std::string& directory, const std::string& fileName)
{
    return directory + "/" + fileName;
}

std::int64_t imageSize(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return -1;
    }
    if (S_ISREG(status.st_mode)) {
        return status.st_size;
    }
    // A folder, a pipe or a terminal is refused by the join, which says so;
    // a size of its own would only be a number to warn about before that.
    if (!S_ISBLK(status.st_mode)) {
        return -1;
    }
    // Only a device's capacity needs it opened; a file is measured by name.
    const FileHandle device(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return device.isOpen() ? openFileSize(device.get(), status) : -1;
}

std::int64_t stripeCount(std::int64_t imageSize, std::int64_t blockSize)
{
    if (blockSize <= 0) {
        throw messages::noBlockSize();
    }
    // Truncating division, plus one for a positive remainder: -1 gives 0.
    return imageSize / blockSize + (imageSize % blockSize > 0 ? 1 : 0);
}

std::int64_t finalSize(std::int64_t imageSize, std::size_t imageCount)
{
    return imageSize * static_cast<std::int64_t>(imageCount);
}

} // namespace quill::join
