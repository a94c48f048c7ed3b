#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// Where the bytes of an open file really live. A loop device reads and writes
// its backing file, a partition a range of its disk: two different names can
// reach the same bytes, and a join must never write what it reads.
namespace quill::join {

// A range that runs to the end of whatever holds it.
inline constexpr std::int64_t ToTheEnd = INT64_MAX;

// One run of bytes on the object that really holds them: a regular file
// (its file system's device and its inode) or a whole disk (its device
// number), from `start` up to but not including `end`.
struct Extent {
    enum class Kind { File, Disk };
    Kind kind = Kind::File;
    std::uint64_t device = 0;
    std::uint64_t inode = 0; // 0 for a disk
    std::int64_t start = 0;
    std::int64_t end = ToTheEnd;
    // The object as a message names it: a path, or /dev/sdb for a disk.
    std::string name;
};

// The bytes two extents both cover.
struct SharedBytes {
    std::string where; // the object that holds them
    std::int64_t start = 0;
    std::int64_t end = ToTheEnd;
};

// The bytes `a` and `b` have in common, if any: only extents on the same
// object can share bytes, and an empty range shares none.
std::optional<SharedBytes> sharedBytes(const Extent& a, const Extent& b);

// "the same bytes on /dev/sdb from 1048576 to 2097151" (the last byte
// included), or "... from 0 to the end" for a range that runs to the end.
std::string describe(const SharedBytes& shared);

// The extent the open file `fd` with status `status` reads and writes.
// `name` names a regular file in messages. A loop device is followed to its
// backing file, at its offset and size limit, and a partition to its disk,
// at its start and size, as far as either leads; any other block device is
// a disk of its own. Whatever the system does not tell leaves the device at
// that step as the disk, so that the answer never claims less than the
// device itself.
Extent storageOf(int fd, const struct stat& status, const std::string& name);

// Everything whose bytes a file is made of or lies in.
struct Storage {
    // Where its bytes live: the file's own extent first, then those it is
    // read from (the members behind the joined image of this program's
    // mount).
    std::vector<Extent> extents;
    // Where the file systems that hold the extents which are files live, and
    // theirs in turn (a file on an image that is loop-mounted lies in that
    // image): writing any of these bytes rewrites the file system under the
    // file.
    std::vector<Extent> holders;
};

// The storage of the open file `fd` (see storageOf), with the extents a
// joined image of this program's mount names in its MembersAttribute.
Storage storageOfFile(int fd, const struct stat& status, const std::string& name);

// The storage of a file yet to be created on the file system `device` (the
// st_dev of the folder that will hold it): no bytes of its own yet, only the
// holders of that file system.
Storage storageOfNewFile(dev_t device);

// The bytes two files both read: any of their extents in common.
std::optional<SharedBytes> sharedBytes(const Storage& a, const Storage& b);

// How writing one file would change the bytes of another.
struct Harm {
    enum class Kind {
        SameBytes,     // the two share bytes
        WrittenInside, // the written file lies on a file system in the other's bytes
        OtherInside    // the other lies on a file system in the written file's bytes
    };
    Kind kind = Kind::SameBytes;
    SharedBytes bytes;
};

// What writing `written` would do to `other`'s bytes, if anything.
std::optional<Harm> harmOf(const Storage& written, const Storage& other);

} // namespace quill::join
