#include "join/OpenFiles.h"

#include "join/Messages.h"

#include <fcntl.h>
#include <unistd.h>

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

const OpenImage* findImage(const struct stat& status, const std::vector<OpenImage>& images)
{
    for (const OpenImage& image : images) {
        if (sameFile(status, image.status)) {
            return &image;
        }
    }
    return nullptr;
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
        if (!file.isOpen() || ::fstat(file.get(), &status) != 0 ||
            !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) ||
            findImage(status, images) != nullptr) {
            throw messages::cannotOpen(path);
        }
        images.push_back(OpenImage{&path, std::move(file), status});
    }
    return images;
}

FileHandle createOutput(const std::string& path, const std::vector<OpenImage>& images)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (const OpenImage* image = findImage(status, images)) {
            throw messages::outputIsImage(*image->name);
        }
    }
    // Emptied only after the open file has been compared once more, so that
    // no path swapped in meanwhile can get an image truncated.
    FileHandle output(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
    if (!output.isOpen() || ::fstat(output.get(), &status) != 0) {
        throw messages::cannotCreate(path);
    }
    if (const OpenImage* image = findImage(status, images)) {
        throw messages::outputIsImage(*image->name);
    }
    // ext4 writes a file that was truncated back to disk when it is closed,
    // even if it was empty already, which would make every join wait for its
    // output; so only a file with something in it is truncated.
    if (S_ISREG(status.st_mode) && status.st_size > 0 && ::ftruncate(output.get(), 0) != 0) {
        throw messages::cannotCreate(path);
    }
    return output;
}

} // namespace quill::join
