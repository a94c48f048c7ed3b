/*
 * Writes image files with known bytes, runs a join over them and gathers what it leaves behind
 * into one result a test can compare. joinImages writes the files and passes their paths to
 * joinFiles, which calls runJoin with a RecordingObserver and turns its errors into text. The
 * observer shares the stripesLeft counter with the run: it notes the counter at each call and may
 * then change it, as a front end would. FaultyFiles makes reads and writes fail or fall short
 * before they reach FileLayer; its faults must be set up before the run starts.
 */
#include "JoinTestSupport.h"

#include "common/Error.h"
#include "join/TransferError.h"
#include "tests/support/FileDescriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <unistd.h>

namespace quill::join::test {

// Only letters and digits remain, as GoogleTest asks of parameterized test names. Descriptions
// that differ only in spacing or punctuation collide: "a-b" and "a b" both give AB.
std::string caseName(const std::string& description)
{
    std::string name;
    bool upper = true;
    for (const char c : description) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

Bytes patternBytes(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // cycles: the lowest one merely alternates.
        byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open or write leaves the stream failed, so this one test covers them too. Without
    // the flush, a late error would surface only in the destructor, which reports nothing.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ftruncate stretches the emptied file without writing data, then the tail goes over the last
// bytes: size 100 with a 4-byte tail writes at offset 96. A size below the tail's length makes the
// offset negative, so pwrite fails and this throws.
void writeSparseFile(const std::string& path, std::int64_t size, const Bytes& tail)
{
    const quill::test::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                                           "cannot create " + path);
    const auto tailSize = static_cast<ssize_t>(tail.size());
    if (::ftruncate(file.get(), size) != 0 ||
        ::pwrite(file.get(), tail.data(), tail.size(), static_cast<off_t>(size - tailSize)) !=
            tailSize) {
        throw std::runtime_error("cannot write " + path);
    }
}

int openFileCount()
{
    // Reading the directory takes a descriptor itself, which is listed with the others, so compare
    // two counts and do not expect an exact number.
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<int>(std::distance(begin(entries), end(entries)));
}

std::ostream& operator<<(std::ostream& out, const Event& event)
{
    // The order must match Event::Kind, whose value is the index.
    static const char* const names[] = {"sizesAnnounced", "runStarted", "stripeDone",
                                        "checkpoint",     "runEnded",   "unreadable"};
    return out << names[event.kind] << '(' << event.first << ", " << event.second
               << ") stripesLeft=" << event.stripesLeft;
}

std::ostream& operator<<(std::ostream& out, const StripesLeftChange& change)
{
    static const char* const moments[] = {"never", "at stripe", "at checkpoint"};
    out << "stripesLeft set to ";
    if (change.value == StripesLeftChange::Undo) {
        out << "its unchanged count";
    } else {
        out << change.value;
    }
    return out << ' ' << moments[change.moment] << ' ' << change.at;
}

std::ostream& operator<<(std::ostream& out, const StripesLeftChanges& changes)
{
    if (changes.empty()) {
        return out << "stripesLeft never changed";
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        out << (i > 0 ? ", then " : "") << changes[i];
    }
    return out;
}

void RecordingObserver::sizesAnnounced(const JoinPlan& plan)
{
    record(Event::SizesAnnounced, plan.imageSize, plan.finalSize);
}

void RecordingObserver::runStarted(const JoinPlan& plan)
{
    record(Event::RunStarted, plan.stripeCount());
    m_stripeCount = plan.stripeCount();
}

void RecordingObserver::stripeDone(const JoinProgress& progress)
{
    record(Event::StripeDone, progress.stripesDone, progress.bytesWritten);
    // The change comes after the recording, so the event shows the counter as the call found it.
    // Counting up first makes the first stripe number 1.
    makeChanges(StripesLeftChange::AtStripe, ++m_stripes);
}

void RecordingObserver::unreadable(const UnreadableArea& area)
{
    record(Event::Unreadable, area.outputPosition, area.length);
}

void RecordingObserver::checkpoint(const JoinProgress& progress)
{
    // -1 stands for no output path, and also for a size that cannot be read: file_size then
    // returns the largest unsigned value, which the cast turns into -1.
    std::int64_t outputSize = -1;
    if (!m_output.empty()) {
        std::error_code error;
        outputSize = static_cast<std::int64_t>(std::filesystem::file_size(m_output, error));
    }
    record(Event::Checkpoint, progress.bytesWritten, outputSize);
    makeChanges(StripesLeftChange::AtCheckpoint, ++m_checkpoints);
}

void RecordingObserver::makeChanges(StripesLeftChange::Moment moment, std::int64_t count)
{
    for (const StripesLeftChange& change : m_changes) {
        if (change.moment != moment || change.at != count) {
            continue;
        }
        // stripeDone comes before the count goes down for its stripe.
        const std::int64_t unchanged =
            m_stripeCount - m_stripes + (moment == StripesLeftChange::AtStripe ? 1 : 0);
        // With 10 stripes, an Undo at stripe 4 gives 10 - 4 + 1 = 7, and one at a checkpoint after
        // 4 stripes gives 6. Of two changes for the same call, the later in the list wins.
        m_stripesLeft = change.value == StripesLeftChange::Undo ? unchanged : change.value;
    }
}

void RecordingObserver::runEnded(const JoinProgress& progress)
{
    record(Event::RunEnded, progress.stripesDone, progress.bytesWritten);
}

// Two stripes, a checkpoint, one more stripe and a checkpoint give {2, 3}. Checkpoints with no
// stripe between them repeat the number.
std::vector<std::int64_t> RecordingObserver::checkpointStripes() const
{
    std::vector<std::int64_t> stripes;
    std::int64_t done = 0;
    for (const Event& event : m_events) {
        if (event.kind == Event::StripeDone) {
            ++done;
        } else if (event.kind == Event::Checkpoint) {
            stripes.push_back(done);
        }
    }
    return stripes;
}

void RecordingObserver::record(Event::Kind kind, std::int64_t first, std::int64_t second)
{
    // ADD_FAILURE marks the test as failed without stopping it, so the event is still recorded
    // below.
    if (std::this_thread::get_id() != m_thread) {
        ADD_FAILURE() << "the observer was called on another thread: "
                      << Event{kind, first, second, 0};
    }
    m_events.push_back(Event{kind, first, second, m_stripesLeft});
}

void FaultyFiles::failReadsAt(const std::string& path, std::int64_t offset)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw std::runtime_error("no file " + path);
    }
    // Reads arrive with a descriptor and no path, so the file is remembered by device and inode.
    // It must exist already, and a new file put at the same path later need not match.
    m_badSpots.push_back(BadSpot{status.st_dev, status.st_ino, offset});
}

void FaultyFiles::fillDiskAt(std::int64_t size)
{
    m_diskSize = size;
}

void FaultyFiles::interruptAndShorten(unsigned seed)
{
    m_chopping = true;
    // Different seeds keep reads and writes from following the same sequence. The generators are
    // set without taking m_readMutex, so this has to come before any read starts.
    m_readRandom.seed(seed);
    m_writeRandom.seed(seed + 1);
}

void FaultyFiles::readCachedAtRandom(unsigned seed)
{
    m_cachedAtRandom = true;
    m_cachedRandom.seed(seed);
}

CachedReading FaultyFiles::cachedReading(int fd)
{
    if (!m_cachedAtRandom) {
        return FileLayer::cachedReading(fd);
    }
    const std::lock_guard lock(m_readMutex);
    return std::array{CachedReading::Never, CachedReading::Try,
                      CachedReading::Always}[std::uniform_int_distribution<int>(0, 2)(m_cachedRandom)];
}

// Of eight equally likely draws, one finds nothing cached, one a file that cannot tell, one a part
// and five the whole range. Bytes are still read through readVectorAt, so bad spots and
// interruptions apply on top.
ssize_t FaultyFiles::readCachedVectorAt(int fd, const iovec* parts, int partCount, off_t offset)
{
    const std::vector<iovec> whole(parts, parts + partCount);
    int draw = 0;
    std::size_t keep = 0;
    {
        // The lock must be released before readVectorAt runs, since allowedRead takes the same
        // mutex and one thread cannot lock a std::mutex twice.
        const std::lock_guard lock(m_readMutex);
        draw = std::uniform_int_distribution<int>(0, 7)(m_cachedRandom);
        keep = std::uniform_int_distribution<std::size_t>(0, totalLength(whole))(m_cachedRandom);
    }
    switch (draw) {
    case 0:
        errno = EAGAIN;
        return -1;
    case 1:
        errno = EOPNOTSUPP;
        return -1;
    case 2: {
        // What is cached ends somewhere in the range.
        if (keep == 0) {
            errno = EAGAIN;
            return -1;
        }
        const std::vector<iovec> cut = cutTo(whole, keep);
        return readVectorAt(fd, cut.data(), static_cast<int>(cut.size()), offset);
    }
    default:
        return readVectorAt(fd, parts, partCount, offset);
    }
}

std::size_t totalLength(const std::vector<iovec>& parts)
{
    std::size_t total = 0;
    for (const iovec& part : parts) {
        total += part.iov_len;
    }
    return total;
}

// Cutting parts of 4, 4 and 4 bytes to 6 gives 4 and 2. The result points into the same buffers,
// so they must outlive it.
std::vector<iovec> cutTo(const std::vector<iovec>& parts, std::size_t count)
{
    std::vector<iovec> cut;
    for (std::size_t i = 0; i < parts.size() && count > 0; ++i) {
        cut.push_back(iovec{parts[i].iov_base, std::min(count, parts[i].iov_len)});
        count -= cut.back().iov_len;
    }
    return cut;
}

// On average one call in five is interrupted and one in five gets a random length from 1 to count,
// which may still be the full one. Read callers hold m_readMutex because drawing changes the
// generator.
std::size_t FaultyFiles::chop(std::size_t count, bool chopping, std::mt19937& random)
{
    if (!chopping || count == 0) {
        return count;
    }
    switch (random() % 5) {
    case 0:
        return 0;
    case 1:
        return 1 + random() % count;
    default:
        return count;
    }
}

ssize_t FaultyFiles::allowedRead(int fd, std::size_t count, off_t offset)
{
    {
        const std::lock_guard lock(m_readMutex);
        count = chop(count, m_chopping, m_readRandom);
    }
    if (count == 0) {
        errno = EINTR;
        return -1;
    }
    struct stat status {};
    if (!m_badSpots.empty() && ::fstat(fd, &status) != 0) {
        return -1;
    }
    for (const BadSpot& spot : m_badSpots) {
        // With a spot at 100, a read of 20 bytes at 90 is cut to 10, and one starting at 100 fails
        // with EIO. Each cut narrows the range that later spots are tested against, so the nearest
        // spot decides, whatever their order.
        if (status.st_dev == spot.device && status.st_ino == spot.inode && offset <= spot.offset &&
            spot.offset < offset + static_cast<std::int64_t>(count)) {
            if (offset == spot.offset) {
                errno = EIO;
                return -1;
            }
            count = static_cast<std::size_t>(spot.offset - offset);
        }
    }
    return static_cast<ssize_t>(count);
}

ssize_t FaultyFiles::readAt(int fd, void* buffer, std::size_t count, off_t offset)
{
    const ssize_t allowed = allowedRead(fd, count, offset);
    return allowed < 0 ? -1
                       : FileLayer::readAt(fd, buffer, static_cast<std::size_t>(allowed), offset);
}

ssize_t FaultyFiles::readVectorAt(int fd, const iovec* parts, int partCount, off_t offset)
{
    const std::vector<iovec> whole(parts, parts + partCount);
    const ssize_t allowed = allowedRead(fd, totalLength(whole), offset);
    if (allowed < 0) {
        return -1;
    }
    const std::vector<iovec> cut = cutTo(whole, static_cast<std::size_t>(allowed));
    return FileLayer::readVectorAt(fd, cut.data(), static_cast<int>(cut.size()), offset);
}

ssize_t FaultyFiles::write(int fd, const void* buffer, std::size_t count)
{
    const iovec part{const_cast<void*>(buffer), count};
    return writeVector(fd, &part, 1);
}

ssize_t FaultyFiles::writeVector(int fd, const iovec* parts, int partCount)
{
    const std::vector<iovec> whole(parts, parts + partCount);
    const std::size_t total = totalLength(whole);
    // No lock guards this generator, so writes must not run on two threads at once.
    std::size_t allowed = chop(total, m_chopping, m_writeRandom);
    if (total > 0 && allowed == 0) {
        errno = EINTR;
        return -1;
    }
    if (m_diskSize >= 0) {
        // Room is counted from the descriptor's current position: with a limit of 100 and the
        // position at 90, a write of 20 bytes is cut to 10, and the next fails with ENOSPC.
        const std::int64_t room = m_diskSize - ::lseek(fd, 0, SEEK_CUR);
        if (room <= 0) {
            errno = ENOSPC;
            return -1;
        }
        allowed = std::min(allowed, static_cast<std::size_t>(room));
    }
    const std::vector<iovec> cut = cutTo(whole, allowed);
    return FileLayer::writeVector(fd, cut.data(), static_cast<int>(cut.size()));
}

std::vector<std::string> writeImages(const TempDir& dir, const std::vector<Bytes>& images)
{
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < images.size(); ++i) {
        paths.push_back(dir.file("img" + std::to_string(i) + ".img"));
        writeFile(paths.back(), images[i]);
    }
    return paths;
}

JoinOutcome joinFiles(const TempDir& dir, const std::vector<std::string>& paths,
                      const JoinRequest& request, const RunOptions& options,
                      StripesLeftChanges changes)
{
    JoinOutcome outcome;
    outcome.stripesLeft = -12345; // a value no run leaves by itself
    const std::string output = dir.file("out.img");
    // The observer refers to the same outcome.stripesLeft that runJoin is given, which is how its
    // changes reach the run.
    RecordingObserver observer(outcome.stripesLeft, std::move(changes), output);
    JoinRequest full = request;
    full.images = paths;
    full.output = output;
    try {
        runJoin(full, outcome.stripesLeft, observer, options);
    } catch (const TransferError& error) {
        // errorDetail is filled only here: another Error leaves it empty, and exceptions of other
        // kinds pass on to the test.
        outcome.error = error.what();
        outcome.errorDetail = error.file() + ": " + error.reason() + " (errno " +
                              std::to_string(error.errorNumber()) + ") at " +
                              std::to_string(error.position());
    } catch (const Error& error) {
        outcome.error = error.what();
    }
    outcome.events = observer.events();
    // The output is read after a failed run too, so tests can check what was left on the disk.
    outcome.outputExists = std::filesystem::exists(output);
    if (outcome.outputExists) {
        outcome.output = readFile(output);
    }
    return outcome;
}

JoinOutcome joinFiles(const TempDir& dir, const std::vector<std::string>& paths,
                      std::int64_t blockSize, const RunOptions& options, StripesLeftChanges changes)
{
    JoinRequest request;
    request.blockSize = blockSize;
    return joinFiles(dir, paths, request, options, std::move(changes));
}

JoinOutcome joinImages(const TempDir& dir, const std::vector<Bytes>& images, std::int64_t blockSize,
                       const RunOptions& options, StripesLeftChanges changes)
{
    return joinFiles(dir, writeImages(dir, images), blockSize, options, std::move(changes));
}

} // namespace quill::join::test
