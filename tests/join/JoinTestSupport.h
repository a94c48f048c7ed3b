#pragma once

#include "join/FileLayer.h"
#include "join/Join.h"
#include "join/RunOptions.h"
#include "tests/support/ReferenceJoin.h"
#include "tests/support/TempFolder.h"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace quill::join::test {

using Bytes = std::vector<unsigned char>;

// A table row's description as a test name: "second image shorter" gives
// SecondImageShorter.
std::string caseName(const std::string& description);

using TempDir = quill::test::TempFolder;

// Bytes that differ from image to image and from offset to offset, so that a
// block landing in the wrong place shows.
Bytes patternBytes(std::size_t size, unsigned seed);

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);
// A file of `size` bytes that are all holes but for `tail` at its very end.
void writeSparseFile(const std::string& path, std::int64_t size, const Bytes& tail);

// The output the join must produce, worked out in memory one block at a time.
inline Bytes expectedJoin(const std::vector<Bytes>& images, std::size_t blockSize,
                          std::size_t offset = 0)
{
    return quill::test::referenceJoin(images, blockSize, offset);
}

// Number of file descriptors this process holds open.
int openFileCount();

// One call the observer received; `stripesLeft` is the caller's counter as
// the call found it. sizesAnnounced: image size, final size; runStarted:
// stripe count; stripeDone and runEnded: stripes done, bytes written;
// checkpoint: bytes written, the output's size on the disk; unreadable:
// output position, length.
struct Event {
    enum Kind { SizesAnnounced, RunStarted, StripeDone, Checkpoint, RunEnded, Unreadable } kind;
    std::int64_t first = 0;
    std::int64_t second = 0;
    std::int64_t stripesLeft = 0;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& event);

// What a front end may do to stripesLeft during a run: set it to `value` in
// the `at`-th stripe done or checkpoint call (counting from 1). A Cancel sets 0.
struct StripesLeftChange {
    // As a value: the count the run would have reached had nothing changed it,
    // which puts back what an earlier change took away.
    static constexpr std::int64_t Undo = INT64_MIN;

    enum Moment { Never, AtStripe, AtCheckpoint } moment = Never;
    std::int64_t at = 0;
    std::int64_t value = 0;
};

using StripesLeftChanges = std::vector<StripesLeftChange>;

std::ostream& operator<<(std::ostream& out, const StripesLeftChange& change);
std::ostream& operator<<(std::ostream& out, const StripesLeftChanges& changes);

// Records every call, and makes the change it is given. A checkpoint is
// recorded with the bytes total and the size the output has at that moment.
// A call on another thread than the one that made the observer fails the
// test: front ends rely on being called on the thread that runs the join.
class RecordingObserver : public JoinObserver {
public:
    RecordingObserver(std::int64_t& stripesLeft, StripesLeftChanges changes = {},
                      std::string output = {})
        : m_stripesLeft(stripesLeft), m_changes(std::move(changes)), m_output(std::move(output))
    {
    }

    void sizesAnnounced(const JoinPlan& plan) override;
    void runStarted(const JoinPlan& plan) override;
    void stripeDone(const JoinProgress& progress) override;
    void checkpoint(const JoinProgress& progress) override;
    void runEnded(const JoinProgress& progress) override;
    void unreadable(const UnreadableArea& area) override;

    const std::vector<Event>& events() const { return m_events; }
    // The stripes done before each checkpoint, counted from 1.
    std::vector<std::int64_t> checkpointStripes() const;

private:
    void record(Event::Kind kind, std::int64_t first = 0, std::int64_t second = 0);
    void makeChanges(StripesLeftChange::Moment moment, std::int64_t count);

    std::int64_t& m_stripesLeft;
    std::thread::id m_thread = std::this_thread::get_id();
    std::vector<Event> m_events;
    StripesLeftChanges m_changes;
    std::string m_output;
    std::int64_t m_stripeCount = 0;
    std::int64_t m_stripes = 0;
    std::int64_t m_checkpoints = 0;
};

// The bytes in `parts`, and the first `count` of them as parts.
std::size_t totalLength(const std::vector<iovec>& parts);
std::vector<iovec> cutTo(const std::vector<iovec>& parts, std::size_t count);

// System calls that fail or come back short the way a failing disk, a full
// disk or a busy system makes them.
class FaultyFiles : public FileLayer {
public:
    // Every read that reaches this byte of that file fails; one that starts
    // before it stops short of it. May be called for several files.
    void failReadsAt(const std::string& path, std::int64_t offset);
    // Writes beyond this output size fail as on a full disk.
    void fillDiskAt(std::int64_t size);
    // From now on calls are now and then interrupted or cut short at random.
    void interruptAndShorten(unsigned seed);
    // From now on each member opened is read at random never, sometimes or
    // always by the thread that reads what is in memory; its reads of what
    // is cached find at random nothing, a part, everything, or that the file
    // cannot tell.
    void readCachedAtRandom(unsigned seed);

    ssize_t readAt(int fd, void* buffer, std::size_t count, off_t offset) override;
    ssize_t readVectorAt(int fd, const iovec* parts, int partCount, off_t offset) override;
    ssize_t write(int fd, const void* buffer, std::size_t count) override;
    ssize_t writeVector(int fd, const iovec* parts, int partCount) override;
    CachedReading cachedReading(int fd) override;
    ssize_t readCachedVectorAt(int fd, const iovec* parts, int partCount, off_t offset) override;

private:
    // A count to use instead of `count`, or 0 for a call to interrupt. Reads
    // and writes draw from random sources of their own, as they run on
    // threads of their own.
    static std::size_t chop(std::size_t count, bool chopping, std::mt19937& random);
    // How much of a read of `count` bytes at `offset` may go through before
    // a bad spot: `count`, less, or -1 for a read that fails at once.
    ssize_t allowedRead(int fd, std::size_t count, off_t offset);

    struct BadSpot {
        dev_t device;
        ino_t inode;
        std::int64_t offset;
    };
    std::vector<BadSpot> m_badSpots;
    std::int64_t m_diskSize = -1;
    bool m_chopping = false;
    std::mutex m_readMutex; // reads come from a thread per member
    std::mt19937 m_readRandom;
    bool m_cachedAtRandom = false;
    std::mt19937 m_cachedRandom; // guarded by m_readMutex
    std::mt19937 m_writeRandom;
};

// What one join left behind. The images are img0.img, img1.img ... and the
// output out.img, all in the folder given.
struct JoinOutcome {
    bool outputExists = false;
    Bytes output;
    std::vector<Event> events;
    std::string error; // empty when the run succeeded
    // The error's file, reason, errno and position, for the command line.
    std::string errorDetail;
    std::int64_t stripesLeft = 0;
};

std::vector<std::string> writeImages(const TempDir& dir, const std::vector<Bytes>& images);

// Joins into out.img in `dir`; `request` gives all but the images and the output.
JoinOutcome joinFiles(const TempDir& dir, const std::vector<std::string>& paths,
                      const JoinRequest& request, const RunOptions& options = {},
                      StripesLeftChanges changes = {});
JoinOutcome joinFiles(const TempDir& dir, const std::vector<std::string>& paths,
                      std::int64_t blockSize, const RunOptions& options = {},
                      StripesLeftChanges changes = {});
JoinOutcome joinImages(const TempDir& dir, const std::vector<Bytes>& images, std::int64_t blockSize,
                       const RunOptions& options = {}, StripesLeftChanges changes = {});

} // namespace quill::join::test
