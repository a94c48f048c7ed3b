#include "join/OpenFiles.h"

#include "join/Messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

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
void refuseIfRepeated(const std::string& path, const struct stat& status, const Storage& storage,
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

// Refuses a remote member whose export an earlier one reads already, by
// whatever spelling of its address. Whether a server exports a local image
// or another server's export cannot be known here.
void refuseIfRepeated(const std::string& address, const NbdMember& remote,
                      const std::vector<OpenImage>& earlier)
{
    for (const OpenImage& image : earlier) {
        if (image.remote != nullptr && image.remote->identity() == remote.identity()) {
            throw messages::cannotOpen(address, messages::listedTwice(*image.name));
        }
    }
}

OpenImage openRemote(const std::string& address, const std::vector<OpenImage>& earlier)
{
    std::shared_ptr<NbdMember> remote = NbdMember::connect(address);
    refuseIfRepeated(address, *remote, earlier);
    FileHandle file = remote->descriptor();
    struct stat status {};
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0) {
        const int error = errno;
        throw messages::cannotOpen(address, messages::systemReason(error), error);
    }
    // Its bytes live on no device of this machine: nothing written here can
    // change them, and no local image shares them as far as can be known.
    return OpenImage{&address, std::move(file), status, Storage{}, std::move(remote)};
}

// A file about to be written, as far as it can be known before it is opened
// for writing.
struct Destination {
    const std::string* path = nullptr;
    std::string role; // "output", "mapfile"
    bool exists = false;
    // Whether the folder it would be created in is known: a path into a
    // folder that is not there is refused by the open.
    bool known = false;
    struct stat status {}; // the file's, else the folder's that would hold it
    std::string leaf;      // else the name it would get there
    Storage storage;
};

// Where opening `path` with O_CREAT creates a file that is not there: the
// path itself, or where a symbolic link that points at nothing leads.
std::string creationPath(std::string path)
{
    for (int hop = 0; hop < 40; ++hop) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            return path;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length <= 0) {
            return path;
        }
        target.resize(static_cast<std::size_t>(length));
        if (target.front() != '/') {
            const auto slash = path.rfind('/');
            target =
                (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
        path = std::move(target);
    }
    return path;
}

Destination destinationOf(const std::string& path, std::string role)
{
    Destination destination;
    destination.path = &path;
    destination.role = std::move(role);
    if (::stat(path.c_str(), &destination.status) == 0) {
        destination.exists = true;
        destination.known = true;
        // Read only for what it says of its bytes (the members behind a
        // joined image); a file that cannot be read is taken as it stands.
        FileHandle probe;
        if (S_ISREG(destination.status.st_mode)) {
            probe = FileHandle(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        }
        destination.storage = storageOfFile(probe.get(), destination.status, path);
        return destination;
    }
    const std::string created = creationPath(path);
    const auto slash = created.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : created.substr(0, slash);
    destination.leaf = slash == std::string::npos ? created : created.substr(slash + 1);
    if (::stat(folder.c_str(), &destination.status) == 0) {
        destination.known = true;
        destination.storage = storageOfNewFile(destination.status.st_dev);
    }
    return destination;
}

bool sameDestination(const Destination& a, const Destination& b)
{
    if (!a.known || !b.known || a.exists != b.exists) {
        return false;
    }
    if (a.exists) {
        return sameFile(a.status, b.status);
    }
    return a.status.st_dev == b.status.st_dev && a.status.st_ino == b.status.st_ino &&
           a.leaf == b.leaf;
}

// Why writing `written` would change the file that `harm` was found for,
// from that file's side.
std::string reasonFor(const Harm& harm, const std::string& role, const std::string& path)
{
    const std::string shared = describe(harm.bytes);
    switch (harm.kind) {
    case Harm::Kind::WrittenInside:
        return messages::holdsFileSystemOf(role, path, shared);
    case Harm::Kind::OtherInside:
        return messages::liesInside(role, path, shared);
    case Harm::Kind::SameBytes:
        break;
    }
    return messages::overlapsOutput(path, shared, role);
}

constexpr const char* Output = "output";

Error harmsImage(const std::string& image, const std::string& role, const std::string& reason)
{
    return role == Output ? messages::outputIsImage(image, reason)
                          : messages::writeWouldChange(image, role, reason);
}

// Refuses an output (or other output, by its role) that is an image or a
// kept file, or whose writing would change their bytes through another name
// or the file systems in between: writing it would destroy that image, or
// the record of which of a member's bytes are no data. `status` is null for
// a file not there yet.
void refuseIfAnImage(const std::string& path, const std::string& role, const struct stat* status,
                     const Storage& storage, const std::vector<OpenImage>& images,
                     const std::vector<KeptFile>& kept)
{
    for (const OpenImage& image : images) {
        if (status != nullptr && sameFile(*status, image.status)) {
            throw harmsImage(*image.name, role,
                             role == Output ? messages::IsOutput : messages::isThe(role));
        }
    }
    for (const KeptFile& file : kept) {
        if (status != nullptr && sameFile(*status, file.status)) {
            throw messages::writeWouldChange(file.path, role,
                                             messages::memberMapfileWritten(file.member, role));
        }
    }
    for (const OpenImage& image : images) {
        if (const auto harm = harmOf(storage, image.storage)) {
            throw harmsImage(*image.name, role, reasonFor(*harm, role, path));
        }
    }
    for (const KeptFile& file : kept) {
        if (const auto harm = harmOf(storage, file.storage)) {
            throw messages::writeWouldChange(
                file.path, role,
                messages::memberMapfileHarmed(file.member, reasonFor(*harm, role, path)));
        }
    }
}

void refuseIfAnImage(const Destination& destination, const std::vector<OpenImage>& images,
                     const std::vector<KeptFile>& kept)
{
    refuseIfAnImage(*destination.path, destination.role,
                    destination.exists ? &destination.status : nullptr, destination.storage,
                    images, kept);
}

} // namespace

std::vector<OpenImage> openImages(const std::vector<std::string>& paths)
{
    std::vector<OpenImage> images;
    images.reserve(paths.size());
    for (const std::string& path : paths) {
        if (isNbdAddress(path)) {
            images.push_back(openRemote(path, images));
            continue;
        }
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
        Storage storage = storageOfFile(file.get(), status, path);
        refuseIfRepeated(path, status, storage, images);
        images.push_back(OpenImage{&path, std::move(file), status, std::move(storage), nullptr});
    }
    return images;
}

OpenMembers openMembers(const std::vector<std::string>& images,
                        std::optional<std::size_t> missing, std::optional<std::size_t> alsoMissing)
{
    OpenMembers members;
    members.indexes.resize(images.size());
    for (std::size_t member = 0; member < images.size(); ++member) {
        if (member != missing && member != alsoMissing) {
            members.indexes[member] = members.paths.size();
            members.paths.push_back(images[member]);
        }
    }
    members.images = openImages(members.paths);
    return members;
}

std::vector<KeptFile> keptFiles(const JoinRequest& request)
{
    std::vector<KeptFile> kept;
    for (const MemberMapfile& mapfile : request.memberMapfiles) {
        KeptFile file{mapfile.path,
                      mapfile.member < request.images.size() ? request.images[mapfile.member]
                                                             : std::string(),
                      {},
                      {}};
        // Non-blocking, so that a pipe named as a mapfile is looked at
        // without waiting for a writer.
        const FileHandle opened(
            ::open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (opened.isOpen() ? ::fstat(opened.get(), &file.status) != 0
                            : ::stat(file.path.c_str(), &file.status) != 0) {
            continue;
        }
        file.storage = storageOfFile(opened.get(), file.status, file.path);
        kept.push_back(std::move(file));
    }
    return kept;
}

void refuseHarmfulWrites(const std::string& output, const std::vector<OtherOutput>& others,
                         const std::vector<OpenImage>& images, const std::vector<KeptFile>& kept)
{
    if (isNbdAddress(output)) {
        throw messages::cannotCreate(output, messages::IsNbdAddress);
    }
    for (const OtherOutput& other : others) {
        if (isNbdAddress(other.path)) {
            throw messages::cannotCreate(other.path, messages::IsNbdAddress);
        }
    }
    const Destination written = destinationOf(output, Output);
    refuseIfAnImage(written, images, kept);
    std::vector<Destination> earlier;
    earlier.reserve(others.size());
    for (const OtherOutput& other : others) {
        Destination destination = destinationOf(other.path, other.role);
        refuseIfAnImage(destination, images, kept);
        if (sameDestination(destination, written)) {
            throw messages::writeWouldChange(other.path, other.role, messages::IsOutput);
        }
        if (const auto harm = harmOf(written.storage, destination.storage)) {
            throw messages::writeWouldChange(other.path, other.role,
                                             reasonFor(*harm, Output, output));
        }
        for (const Destination& before : earlier) {
            if (sameDestination(destination, before)) {
                throw messages::writeWouldChange(other.path, other.role,
                                                 messages::isAlsoThe(before.role, *before.path));
            }
            if (const auto harm = harmOf(before.storage, destination.storage)) {
                throw messages::writeWouldChange(other.path, other.role,
                                                 reasonFor(*harm, before.role, *before.path));
            }
        }
        earlier.push_back(std::move(destination));
    }
}

FileHandle createOutput(const std::string& path, const std::vector<OtherOutput>& others,
                        const std::vector<OpenImage>& images, const std::vector<KeptFile>& kept)
{
    // Everything is compared before the output is opened for writing at all.
    refuseHarmfulWrites(path, others, images, kept);
    // Emptied only after the open file has been compared once more, so that
    // no path swapped in meanwhile can get an image truncated.
    FileHandle output(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat status {};
    if (!output.isOpen() || ::fstat(output.get(), &status) != 0) {
        const int error = errno;
        throw messages::cannotCreate(path, messages::systemReason(error), error);
    }
    refuseIfAnImage(path, Output, &status, storageOfFile(output.get(), status, path), images,
                    kept);
    // ext4 writes a file that was truncated back to disk when it is closed,
    // even if it was empty already, which would make every join wait for its
    // output; so only a file with something in it is truncated.
    if (S_ISREG(status.st_mode) && status.st_size > 0 && ::ftruncate(output.get(), 0) != 0) {
        const int error = errno;
        throw messages::cannotCreate(path, messages::systemReason(error), error);
    }
    // A pipe holds 64 KiB unless asked for more: every stripe written then
    // waits for the reader to take a piece of it, which made a join into a
    // pipe half as fast as into a file. A smaller one only costs speed.
    if (S_ISFIFO(status.st_mode)) {
        ::fcntl(output.get(), F_SETPIPE_SZ, 1 << 20);
    }
    return output;
}

} // namespace quill::join
