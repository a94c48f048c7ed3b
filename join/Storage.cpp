#include "join/Storage.h"

#include "join/FileHandle.h"
#include "join/MembersAttribute.h"
#include "join/Sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

namespace quill::join {

namespace {

constexpr std::int64_t SectorBytes = 512; // the unit of sysfs's start and size
// Loops of loops of partitions end somewhere; this bounds a broken chain.
constexpr int MaxDepth = 16;
// Loops over files on loop-mounted images nest as deep; this bounds the
// holders of one file, cycles included.
constexpr std::size_t MaxHolders = 64;

// start + length without passing ToTheEnd.
std::int64_t advance(std::int64_t start, std::int64_t length)
{
    return length >= ToTheEnd - start ? ToTheEnd : start + length;
}

// The kernel hands the backing file's device number in its own 32-bit
// encoding (12 bits of major, 20 of minor, the minor split around it).
dev_t fromKernelDevice(std::uint64_t encoded)
{
    const auto majorNumber = static_cast<unsigned int>((encoded & 0xfff00) >> 8);
    const auto minorNumber =
        static_cast<unsigned int>((encoded & 0xff) | ((encoded >> 12) & 0xfff00));
    return makedev(majorNumber, minorNumber);
}

struct LoopBinding {
    std::uint64_t backingDevice = 0; // st_dev of the backing file
    std::uint64_t backingInode = 0;
    std::int64_t offset = 0;
    std::int64_t sizeLimit = 0; // 0: up to the backing file's end
    std::string backingPath;    // as sysfs tells it; may be stale
};

// A descriptor of `device` opened through its node under /dev, checked to be
// that device; none when there is no such node.
FileHandle openDevice(dev_t device)
{
    const auto name = kernelName(device);
    if (!name) {
        return FileHandle{};
    }
    FileHandle node(
        ::open(("/dev/" + *name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!node.isOpen() || ::fstat(node.get(), &status) != 0 || !S_ISBLK(status.st_mode) ||
        status.st_rdev != device) {
        return FileHandle{};
    }
    return node;
}

// What the loop device `device` is bound to, none when it is no loop device
// or is bound to nothing. The ioctl names the backing file by device and
// inode, which stay right when the file is renamed or deleted; sysfs's path
// is the fallback where no descriptor can be had.
std::optional<LoopBinding> loopBinding(dev_t device, int fd)
{
    const std::string folder = sysfsFolder(device) + "/loop";
    const std::optional<std::string> backingPath = readAttribute(folder + "/backing_file");
    if (!backingPath) {
        return std::nullopt;
    }
    LoopBinding binding;
    binding.backingPath = *backingPath;

    FileHandle opened;
    if (fd < 0) {
        opened = openDevice(device);
        fd = opened.get();
    }
    loop_info64 info{};
    if (fd >= 0 && ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
        binding.backingDevice = fromKernelDevice(info.lo_device);
        binding.backingInode = info.lo_inode;
        binding.offset =
            static_cast<std::int64_t>(std::min<std::uint64_t>(info.lo_offset, INT64_MAX));
        binding.sizeLimit =
            static_cast<std::int64_t>(std::min<std::uint64_t>(info.lo_sizelimit, INT64_MAX));
        return binding;
    }
    struct stat backing {};
    if (::stat(binding.backingPath.c_str(), &backing) != 0) {
        return std::nullopt;
    }
    binding.backingDevice = backing.st_dev;
    binding.backingInode = backing.st_ino;
    binding.offset = readNumber(folder + "/offset").value_or(0);
    binding.sizeLimit = readNumber(folder + "/sizelimit").value_or(0);
    return binding;
}

// Bytes [start, end) of block device `device` (`fd` a descriptor of it, or -1),
// followed down to what holds them.
Extent followBlockDevice(dev_t device, int fd, std::int64_t start, std::int64_t end, int depth)
{
    const std::string folder = sysfsFolder(device);
    if (depth < MaxDepth) {
        // A partition: a range of its disk, the folder its own folder sits in.
        const auto first = readNumber(folder + "/start");
        const auto sectors = readNumber(folder + "/size");
        char parentPath[PATH_MAX];
        if (readAttribute(folder + "/partition") && first && sectors &&
            ::realpath((folder + "/..").c_str(), parentPath) != nullptr) {
            if (const auto parentNumber = readAttribute(std::string(parentPath) + "/dev")) {
                if (const auto parent = parseDeviceNumber(*parentNumber)) {
                    const std::int64_t offset = *first * SectorBytes;
                    const std::int64_t limit = *sectors * SectorBytes;
                    return followBlockDevice(*parent, -1, advance(offset, start),
                                             advance(offset, std::min(end, limit)), depth + 1);
                }
            }
        }
        if (const auto loop = loopBinding(device, fd)) {
            const std::int64_t limit = loop->sizeLimit > 0 ? loop->sizeLimit : ToTheEnd;
            const std::int64_t backingStart = advance(loop->offset, start);
            const std::int64_t backingEnd = advance(loop->offset, std::min(end, limit));
            // A loop device over another block device: follow that one.
            struct stat backing {};
            if (::stat(loop->backingPath.c_str(), &backing) == 0 && S_ISBLK(backing.st_mode) &&
                backing.st_dev == loop->backingDevice && backing.st_ino == loop->backingInode) {
                return followBlockDevice(backing.st_rdev, -1, backingStart, backingEnd, depth + 1);
            }
            return Extent{Extent::Kind::File, loop->backingDevice, loop->backingInode,
                          backingStart,       backingEnd,          loop->backingPath};
        }
    }
    if (const auto sectors = readNumber(folder + "/size")) {
        end = std::min(end, *sectors * SectorBytes);
    }
    return Extent{Extent::Kind::Disk, device, 0, start, end, diskName(device)};
}

// The extents a joined image of this program's mount names for its members;
// none for any other file.
std::vector<Extent> extentsBehind(int fd, const struct stat& status, const std::string& name)
{
    struct statfs fileSystem {};
    if (fd < 0 || !S_ISREG(status.st_mode) || ::fstatfs(fd, &fileSystem) != 0 ||
        fileSystem.f_type != FUSE_SUPER_MAGIC) {
        return {};
    }
    std::string text(MembersAttributeLimit, '\0');
    const ssize_t length = ::fgetxattr(fd, MembersAttribute, text.data(), text.size());
    if (length <= 0) {
        return {};
    }
    text.resize(static_cast<std::size_t>(length));
    return decodeExtents(text, "a member behind " + name);
}

// The extents behind the file that `file` names (a loop device's backing
// file, the image a file system lies in), opened by that name and taken only
// while it is still the file the extent means.
std::vector<Extent> extentsBehindNamed(const Extent& file, const std::string& name)
{
    FileHandle opened(::open(file.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!opened.isOpen() || ::fstat(opened.get(), &status) != 0 || status.st_dev != file.device ||
        status.st_ino != file.inode) {
        return {};
    }
    return extentsBehind(opened.get(), status, name);
}

// Appends what holds the file system on `device`: the device followed as
// storageOf follows one, then, where that ends in a file, the file system
// that file lies on and the members behind it, and so on down.
void addHolders(dev_t device, std::vector<Extent>& holders)
{
    std::vector<dev_t> devices{device};
    for (std::size_t next = 0; next < devices.size() && holders.size() < MaxHolders; ++next) {
        if (!isBlockDevice(devices[next]) ||
            std::find(devices.begin(), devices.begin() + static_cast<std::ptrdiff_t>(next),
                      devices[next]) != devices.begin() + static_cast<std::ptrdiff_t>(next)) {
            continue;
        }
        Extent held = followBlockDevice(devices[next], -1, 0, ToTheEnd, 0);
        if (held.kind == Extent::Kind::File) {
            devices.push_back(static_cast<dev_t>(held.device));
            // A file system in the joined image of this program's mount
            // lies in that image's members.
            for (Extent& behind : extentsBehindNamed(held, held.name)) {
                if (behind.kind == Extent::Kind::File) {
                    devices.push_back(static_cast<dev_t>(behind.device));
                }
                holders.push_back(std::move(behind));
            }
        } else {
            for (const dev_t slave : slavesOf(static_cast<dev_t>(held.device))) {
                devices.push_back(slave);
            }
        }
        holders.push_back(std::move(held));
    }
}

} // namespace

std::optional<SharedBytes> sharedBytes(const Extent& a, const Extent& b)
{
    if (a.kind != b.kind || a.device != b.device || a.inode != b.inode) {
        return std::nullopt;
    }
    const std::int64_t start = std::max(a.start, b.start);
    const std::int64_t end = std::min(a.end, b.end);
    if (start >= end) {
        return std::nullopt;
    }
    return SharedBytes{a.name, start, end};
}

std::string describe(const SharedBytes& shared)
{
    return "the same bytes on " + shared.where + " from " + std::to_string(shared.start) + " to " +
           (shared.end == ToTheEnd ? std::string("the end") : std::to_string(shared.end - 1));
}

Extent storageOf(int fd, const struct stat& status, const std::string& name)
{
    if (S_ISBLK(status.st_mode)) {
        return followBlockDevice(status.st_rdev, fd, 0, ToTheEnd, 0);
    }
    return Extent{Extent::Kind::File, status.st_dev, status.st_ino, 0, ToTheEnd, name};
}

Storage storageOfFile(int fd, const struct stat& status, const std::string& name)
{
    Storage storage;
    storage.extents.push_back(storageOf(fd, status, name));
    // A loop device over a joined image reads that image's members too.
    const Extent own = storage.extents.front();
    for (Extent& behind : S_ISBLK(status.st_mode) && own.kind == Extent::Kind::File
                              ? extentsBehindNamed(own, name)
                              : extentsBehind(fd, status, name)) {
        storage.extents.push_back(std::move(behind));
    }
    for (const Extent& extent : storage.extents) {
        if (extent.kind == Extent::Kind::File) {
            addHolders(static_cast<dev_t>(extent.device), storage.holders);
        }
    }
    return storage;
}

Storage storageOfNewFile(dev_t device)
{
    Storage storage;
    addHolders(device, storage.holders);
    return storage;
}

std::optional<SharedBytes> sharedBytes(const Storage& a, const Storage& b)
{
    for (const Extent& mine : a.extents) {
        for (const Extent& theirs : b.extents) {
            if (auto shared = sharedBytes(mine, theirs)) {
                return shared;
            }
        }
    }
    return std::nullopt;
}

std::optional<Harm> harmOf(const Storage& written, const Storage& other)
{
    if (auto shared = sharedBytes(written, other)) {
        return Harm{Harm::Kind::SameBytes, std::move(*shared)};
    }
    for (const Extent& holder : written.holders) {
        for (const Extent& theirs : other.extents) {
            if (auto shared = sharedBytes(theirs, holder)) {
                return Harm{Harm::Kind::WrittenInside, std::move(*shared)};
            }
        }
    }
    for (const Extent& mine : written.extents) {
        for (const Extent& holder : other.holders) {
            if (auto shared = sharedBytes(mine, holder)) {
                return Harm{Harm::Kind::OtherInside, std::move(*shared)};
            }
        }
    }
    return std::nullopt;
}

} // namespace quill::join
