#include "join/OpenFiles.h"

#include "join/Messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quill::join {

namespace {

// Two names reach the same data when they share an inode, or when they are
// two device nodes of one disk.
bool sameFile(const struct stat& a, const struct stat& b)
{
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) {
        return a.st_rdev == b.st_rdev;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Refuses an image that is an earlier one again, or reaches bytes that an
// earlier one reaches too (a disk and its own partition, a loop device and
// its backing file): the join would take the same bytes twice.
void refuseIfRepeated(const std::string& path, const struct stat& status, const Extent& storage,
                      const std::vector<OpenImage>& earlier)
{
    for (const OpenImage& image : earlier) {
        if (sameFile(status, image.status)) {
            throw messages::cannotOpen(path, messages::listedTwice(*image.name));
        }
    }
    for (const OpenImage& image : earlier) {
        if (const auto shared = sharedBytes(storage, image.storage)) {
            throw messages::cannotOpen(path, messages::overlaps(*image.name, describe(*shared)));
        }
    }
}

// Refuses an output that is an image, or whose bytes any image reaches
// through another name: writing it would destroy that image.
void refuseIfAnImage(const std::string& output, const struct stat& status, const Extent& storage,
                     const std::vector<OpenImage>& images)
{
    for (const OpenImage& image : images) {
        if (sameFile(status, image.status)) {
            throw messages::outputIsImage(*image.name, messages::IsOutput);
        }
    }
    for (const OpenImage& image : images) {
        if (const auto shared = sharedBytes(storage, image.storage)) {
            throw messages::outputIsImage(*image.name,
                                          messages::overlapsOutput(output, describe(*shared)));
        }
    }
}

} // namespace

std::vector<OpenImage> openImages(const std::vector<std::string>& paths)
{
    std::vector<OpenImage> images;
    images.reserve(paths.size());
    for (const std::string& path : paths) {
        // Non-blocking, so that a pipe given as an image is refused below
        // instead of waiting for a writer; it changes nothing for files.
        FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (!file.isOpen() || ::fstat(file.get(), &status) != 0) {
            const int error = errno;
            throw messages::cannotOpen(path, messages::systemReason(error), error);
        }
        if (S_ISDIR(status.st_mode)) {
            throw messages::cannotOpen(path, messages::IsDirectory);
        }
        if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
            throw messages::cannotOpen(path, messages::NotFileOrDevice);
        }
        Extent storage = storageOf(file.get(), status, path);
        refuseIfRepeated(path, status, storage, images);
        images.push_back(OpenImage{&path, std::move(file), status, std::move(storage)});
    }
    return images;
}

FileHandle createOutput(const std::string& path, const std::vector<OpenImage>& images)
{
    // An existing output is compared before it is opened for writing at all.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        refuseIfAnImage(path, status, storageOf(-1, status, path), images);
    }
    // Emptied only after the open file has been compared once more, so that
    // no path swapped in meanwhile can get an image truncated.
    FileHandle output(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
    if (!output.isOpen() || ::fstat(output.get(), &status) != 0) {
        const int error = errno;
        throw messages::cannotCreate(path, messages::systemReason(error), error);
    }
    refuseIfAnImage(path, status, storageOf(output.get(), status, path), images);
    // ext4 writes a file that was truncated back to disk when it is closed,
    // even if it was empty already, which would make every join wait for its
    // output; so only a file with something in it is truncated.
    if (S_ISREG(status.st_mode) && status.st_size > 0 && ::ftruncate(output.get(), 0) != 0) {
        const int error = errno;
        throw messages::cannotCreate(path, messages::systemReason(error), error);
    }
    return output;
}

} // namespace quill::join
