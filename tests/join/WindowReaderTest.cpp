#include "join/WindowReader.h"

#include "PacedFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quill::join {
namespace {

using test::Bytes;
using test::expectEveryReadingThreadToEnd;
using test::PacedFiles;
using test::Patience;
using test::TempDir;
using namespace std::chrono_literals;

// Opens the members for the reader, and closes them afterwards.
class Members {
public:
    Members(const TempDir& dir, const std::vector<Bytes>& images)
        : m_paths(test::writeImages(dir, images))
    {
        for (const std::string& path : m_paths) {
            m_fds.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (m_fds.back() < 0) {
                throw std::runtime_error("cannot open " + path);
            }
        }
    }
    ~Members()
    {
        for (const int fd : m_fds) {
            ::close(fd);
        }
    }
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;

    const std::vector<int>& fds() const { return m_fds; }
    const std::string& path(std::size_t member) const { return m_paths[member]; }

private:
    std::vector<std::string> m_paths;
    std::vector<int> m_fds;
};

// The simplest fill: block j of member i of a window at
// (j * members + i) * blockSize; each member's part is what its read got.
class BlockFill final : public PartFill<ReadResult> {
public:
    BlockFill(FileLayer& files, std::size_t members, std::int64_t blockSize, int slots)
        : PartFill(members, slots), m_files(files), m_members(members), m_block(blockSize)
    {
    }

private:
    void readPart(ReadResult& got, std::size_t member, int fd, std::byte* buffer,
                  std::int64_t first, std::int64_t stripes) override
    {
        std::vector<iovec> places;
        std::byte* const place = buffer + static_cast<std::int64_t>(member) * m_block;
        const auto stripeBytes = static_cast<std::int64_t>(m_members) * m_block;
        for (std::int64_t j = 0; j < stripes; ++j) {
            places.push_back(iovec{place + j * stripeBytes, static_cast<std::size_t>(m_block)});
        }
        got = readFully(m_files, fd, places.data(), places.size(), first * m_block);
    }
    Cached readPartCached(ReadResult&, std::size_t, int, std::byte*, std::int64_t,
                          std::int64_t) override
    {
        return Cached::Unsupported;
    }

    FileLayer& m_files;
    const std::size_t m_members;
    const std::int64_t m_block;
};

// A reader of `members` with the fill above, windows of `windowStripes`.
struct Reading {
    Reading(FileLayer& files, const std::vector<int>& members, std::int64_t blockSize,
            std::int64_t windowStripes, int slots)
        : fill(std::make_shared<BlockFill>(files, members.size(), blockSize, slots)),
          reader(fill, members,
                 static_cast<std::size_t>(static_cast<std::int64_t>(members.size()) * blockSize *
                                          windowStripes),
                 windowStripes, slots)
    {
    }
    std::shared_ptr<BlockFill> fill;
    WindowReader reader;
};

const WindowReader::KeepWaiting alwaysWait = [] { return true; };

struct PlacementCase {
    const char* what;
    std::vector<std::size_t> sizes; // of the members
    std::int64_t blockSize;
    std::int64_t windowStripes;
    std::int64_t end;
    int slots;
};

std::ostream& operator<<(std::ostream& out, const PlacementCase& c)
{
    return out << c.what;
}

class WindowPlacement : public testing::TestWithParam<PlacementCase> {};

// Block j of member i lands at (j * members + i) * blockSize of its window,
// and each member's count tells how far its bytes reach there, whatever the
// order in which the members' reads finish.
TEST_P(WindowPlacement, PutsEveryMembersBlocksAtTheirPlacesInTheOutputsOrder)
{
    const PlacementCase& c = GetParam();
    const TempDir dir;
    std::vector<Bytes> images;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        images.push_back(test::patternBytes(c.sizes[i], static_cast<unsigned>(i + 1)));
    }
    const Members members(dir, images);
    PacedFiles files(7);
    const std::int64_t block = c.blockSize;
    const auto count = static_cast<std::int64_t>(images.size());
    std::int64_t expectedFirst = 0;
    {
        Reading reading(files, members.fds(), block, c.windowStripes, c.slots);
        WindowReader& reader = reading.reader;
        while (expectedFirst < c.end) {
            const WindowReader::Window* window = reader.next(c.end, alwaysWait);
            ASSERT_NE(window, nullptr);
            ASSERT_EQ(window->first, expectedFirst);
            ASSERT_EQ(window->count, std::min(c.windowStripes, c.end - expectedFirst));
            for (std::int64_t i = 0; i < count; ++i) {
                const Bytes& image = images[static_cast<std::size_t>(i)];
                const auto start = window->first * block;
                const std::int64_t available = std::clamp<std::int64_t>(
                    static_cast<std::int64_t>(image.size()) - start, 0, window->count * block);
                const ReadResult& got =
                    reading.fill->parts(window->slot)[static_cast<std::size_t>(i)];
                EXPECT_EQ(got.count, available)
                    << "member " << i << ", window at " << window->first;
                EXPECT_FALSE(got.failed);
                for (std::int64_t at = 0; at < available; ++at) {
                    const std::int64_t j = at / block;
                    const auto placed = static_cast<unsigned char>(
                        window->buffer[(j * count + i) * block + at % block]);
                    if (placed != image[static_cast<std::size_t>(start + at)]) {
                        ADD_FAILURE() << "member " << i << ", byte " << start + at << " misplaced";
                        break;
                    }
                }
            }
            expectedFirst += window->count;
        }
    }
    for (const std::int64_t offset : files.offsetsRead()) {
        EXPECT_LT(offset, c.end * block) << "read past the end asked for";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WindowPlacement,
    testing::Values(
        PlacementCase{"equal members, read ahead", {4096, 4096, 4096}, 512, 3, 8, 3},
        PlacementCase{"equal members, inline", {4096, 4096, 4096}, 512, 3, 8, 0},
        PlacementCase{"short and long members, odd block", {1000, 333, 5000, 0}, 7, 10, 143, 3},
        PlacementCase{"stripe by stripe, in step", {64, 64}, 16, 1, 4, 1},
        PlacementCase{"end before the members do", {65536, 65536}, 1024, 16, 40, 3},
        PlacementCase{"many members, more than there are threads",
                      std::vector<std::size_t>(WindowReader::MaxReadingThreads + 7, 600), 100, 2, 6,
                      3}),
    [](const testing::TestParamInfo<PlacementCase>& row) {
        return test::caseName(row.param.what);
    });

// Disks are only all kept busy when their reads are under way together: here
// every read waits until one of each member is, which never happens if the
// members are read one after the other.
TEST(WindowReader, ReadsEveryMemberAtTheSameTime)
{
    const TempDir dir;
    const Members members(dir, std::vector<Bytes>(4, test::patternBytes(64 * 1024, 3)));
    PacedFiles files(1);
    files.gatherReads(4);
    Reading reading(files, members.fds(), 4096, 4, 1);
    WindowReader& reader = reading.reader;
    ASSERT_NE(reader.next(16, alwaysWait), nullptr);
    EXPECT_EQ(files.mostAtOnce(), 4);
}

class ReadingAhead : public testing::TestWithParam<int> {};

// The caller holds one window and the other slots fill up; no slot is read
// again before it is handed back, and with one slot nothing beyond the
// window held is read.
TEST_P(ReadingAhead, ReadsAsFarAsItsSlotsGoWhileTheCallerHoldsAWindow)
{
    const int slots = GetParam();
    const TempDir dir;
    const Members members(dir, std::vector<Bytes>(2, test::patternBytes(64 * 512, 4)));
    PacedFiles files(2);
    Reading reading(files, members.fds(), 512, 2, slots);
    WindowReader& reader = reading.reader;
    ASSERT_NE(reader.next(64, alwaysWait), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (files.offsetsRead().size() < 2 * static_cast<std::size_t>(slots) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms); // a reader that went on would do so now
    std::vector<std::int64_t> offsets = files.offsetsRead();
    std::sort(offsets.begin(), offsets.end());
    std::vector<std::int64_t> expected;
    for (int window = 0; window < slots; ++window) {
        expected.insert(expected.end(), 2, window * 1024);
    }
    EXPECT_EQ(offsets, expected);
}

INSTANTIATE_TEST_SUITE_P(Slots, ReadingAhead, testing::Values(1, WindowReader::ReadAheadSlots));

// The caller is asked whether to go on waiting while a member hangs, and can
// leave: the reader goes without waiting for the read, and the thread stuck
// in it frees its descriptor once the read returns.
TEST(WindowReader, LeavesAHangingReadBehindWhenTheCallerStopsWaiting)
{
    const TempDir dir;
    const Members members(dir, std::vector<Bytes>(2, test::patternBytes(64 * 512, 6)));
    PacedFiles files(4);
    files.holdReadsOf(members.path(1), 8 * 512);
    const int openBefore = test::openFileCount();
    {
        Reading reading(files, members.fds(), 512, 4, WindowReader::ReadAheadSlots);
        WindowReader& reader = reading.reader;
        ASSERT_NE(reader.next(64, alwaysWait), nullptr);
        ASSERT_NE(reader.next(64, alwaysWait), nullptr);
        int asked = 0;
        EXPECT_EQ(reader.next(64, [&] { return ++asked < 3; }), nullptr);
        EXPECT_EQ(asked, 3);
        EXPECT_TRUE(files.held());
    }
    EXPECT_TRUE(files.held()) << "the reader waited for the hanging read";
    EXPECT_EQ(test::openFileCount(), openBefore + 1) << "the stuck thread's descriptor";
    files.release();
    expectEveryReadingThreadToEnd();
    EXPECT_EQ(test::openFileCount(), openBefore);
}

// A Ctrl-C must reach the thread that runs the join, where the front end's
// handler and the interrupted calls expect it, never a reading thread.
TEST(WindowReader, ItsThreadsTakeNoSignalsAndTheCallersMaskStays)
{
    const TempDir dir;
    const Members members(dir, std::vector<Bytes>(3, test::patternBytes(4096, 7)));
    PacedFiles files(5);
    {
        Reading reading(files, members.fds(), 512, 8, 1);
        WindowReader& reader = reading.reader;
        ASSERT_NE(reader.next(8, alwaysWait), nullptr);
    }
    ASSERT_EQ(files.masks().size(), 3u);
    for (const sigset_t& mask : files.masks()) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            EXPECT_TRUE(sigismember(&mask, signal)) << "signal " << signal;
        }
    }
    sigset_t own;
    pthread_sigmask(SIG_SETMASK, nullptr, &own);
    EXPECT_FALSE(sigismember(&own, SIGINT));
}

} // namespace
} // namespace quill::join
