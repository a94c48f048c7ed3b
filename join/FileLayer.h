#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <sys/uio.h>

// The system calls through which a join moves its bytes. Tests put their own
// layer in to make a read fail at a chosen place or to come back short. A
// member on another machine has a descriptor that stands for it
// (NbdMember.h): the reads here take it to the server.
namespace quill::join {

// Whether a member's reads may be made by the one thread that reads for all
// members, which must never wait for a disk.
enum class CachedReading {
    Never,  // only by the member's own thread
    Try,    // by readCachedVectorAt, which takes only what is in memory already
    Always, // a file kept in memory (tmpfs): no read of it waits for a disk
};

// The reads come on reading threads, several at once but a member's one at a
// time (on the thread that called runJoin only where nothing reads ahead),
// the writes always on the thread that called runJoin (the final dataSync on
// a thread of its own while that one waits); so a layer that keeps
// state for reads and writes, or for several members, must guard it.
class FileLayer {
public:
    virtual ~FileLayer() = default;
    // The plain system calls: a count, or -1 with errno set.
    virtual ssize_t readAt(int fd, void* buffer, std::size_t count, off_t offset);
    virtual ssize_t readVectorAt(int fd, const iovec* parts, int partCount, off_t offset);
    virtual ssize_t write(int fd, const void* buffer, std::size_t count);
    virtual ssize_t writeVector(int fd, const iovec* parts, int partCount);
    // How `fd` may be read without waiting for a disk. Never here, so that a
    // layer standing in for the calls above is read only through them; the
    // system's layer looks at the file.
    virtual CachedReading cachedReading(int fd);
    // readVectorAt that fails with EAGAIN rather than wait for a disk, and
    // may stop short where the cached bytes end (RWF_NOWAIT); EOPNOTSUPP
    // where the file system cannot tell.
    virtual ssize_t readCachedVectorAt(int fd, const iovec* parts, int partCount, off_t offset);
    // sync_file_range: 0, or -1 with errno set.
    virtual int syncRange(int fd, std::int64_t offset, std::int64_t count, unsigned flags);
    // fdatasync: 0, or -1 with errno set.
    virtual int dataSync(int fd);
    // The bytes of the block device `fd`, or -1 with errno set.
    virtual std::int64_t deviceCapacity(int fd);
    // Moves bytes of `source` to `target` in the kernel, nothing through the
    // process: cloneRange shares the file system's blocks (FICLONERANGE; 0,
    // or -1 with errno set), copyRange copies them (copy_file_range; the
    // bytes copied, or -1 with errno set). Refused here with EOPNOTSUPP, so
    // that a layer standing in for the reads above sees every byte read; the
    // system's layer asks the file system.
    virtual int cloneRange(int source, std::int64_t sourceOffset, int target,
                           std::int64_t targetOffset, std::int64_t count);
    virtual ssize_t copyRange(int source, std::int64_t sourceOffset, int target,
                              std::int64_t targetOffset, std::size_t count);
};

// Whether a read that failed with `errorNumber` says the member as a whole is
// out of reach (its connection lost, or unanswered for too long) rather than
// that the bytes asked for are unreadable: reading it again sector by sector
// would only fail the same way for every sector left.
bool outOfReach(int errorNumber);

// Never destroyed: a reading thread left in a read stuck in the kernel may
// still call it while the process exits.
const std::shared_ptr<FileLayer>& systemFileLayer();

// What a read of a whole range found: the bytes it got, and whether it stopped
// early on an error (with the errno of the failing call) rather than at the
// end of the file.
struct ReadResult {
    std::int64_t count = 0;
    bool failed = false;
    int errorNumber = 0;
};

// What a write of a whole range did: the bytes written, and the errno of the
// call that failed when that is fewer than asked (0 when a call wrote nothing
// without saying why).
struct WriteResult {
    std::int64_t count = 0;
    int errorNumber = 0;
};

// Reads until `count` bytes are in, the file ends or a read fails; an
// interrupted or short read is simply continued.
ReadResult readFully(FileLayer& files, int fd, std::byte* buffer, std::int64_t count,
                     std::int64_t offset);

// The same, scattering the bytes over `parts` in order. The parts are
// advanced past what was read, so they are spent afterwards.
ReadResult readFully(FileLayer& files, int fd, iovec* parts, std::size_t partCount,
                     std::int64_t offset);

// readFully through readCachedVectorAt: stops at the first byte that is not
// in memory, failed with EAGAIN.
ReadResult readCachedFully(FileLayer& files, int fd, iovec* parts, std::size_t partCount,
                           std::int64_t offset);

// Writes every byte of `parts` in order, going on after short and interrupted
// writes. Writes fewer bytes than the total only when a write failed or could
// write nothing (a full disk). The parts are advanced past what was written,
// so they are spent afterwards.
WriteResult writeFully(FileLayer& files, int fd, iovec* parts, std::size_t partCount);

} // namespace quill::join
