#include "JoinTestSupport.h"

#include "common/Error.h"
#include "join/FileLayer.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <sys/stat.h>
#include <thread>

namespace quill::join {
namespace {

using test::Bytes;
using test::Event;
using test::StripesLeftChange;
using test::TempDir;

std::vector<Bytes> imagesOfSizes(const std::vector<std::size_t>& sizes)
{
    std::vector<Bytes> images;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        images.push_back(test::patternBytes(sizes[i], static_cast<unsigned>(i + 1)));
    }
    return images;
}

struct Layout {
    const char* what;
    std::vector<std::size_t> sizes;
    std::int64_t blockSize;
    std::size_t outputSize;
};

class JoinLayout : public testing::TestWithParam<Layout> {};

TEST_P(JoinLayout, OutputHoldsBlockKOfEveryImageInTurnWithZerosWhereALaterImageLacksBytes)
{
    const Layout& layout = GetParam();
    const TempDir dir;
    const std::vector<Bytes> images = imagesOfSizes(layout.sizes);
    const test::JoinOutcome outcome = test::joinImages(dir, images, layout.blockSize);

    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.output.size(), layout.outputSize);
    EXPECT_EQ(outcome.output,
              test::expectedJoin(images, static_cast<std::size_t>(layout.blockSize)));
    const auto first = static_cast<std::int64_t>(layout.sizes.front());
    ASSERT_GE(outcome.events.size(), 2u);
    const std::int64_t stripes = stripeCount(first, layout.blockSize);
    EXPECT_EQ(outcome.events[0],
              (Event{Event::SizesAnnounced, first,
                     first * static_cast<std::int64_t>(layout.sizes.size()), stripes}));
    EXPECT_EQ(outcome.events[1], (Event{Event::RunStarted, stripes, 0, stripes}));
    EXPECT_EQ(outcome.stripesLeft, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, JoinLayout,
    testing::Values(
        Layout{"two whole blocks each", {1024, 1024}, 512, 2048},
        Layout{"short last block", {1000, 1000}, 512, 2000},
        Layout{"second image shorter", {1024, 512}, 512, 1536},
        Layout{"second image longer, read only as far as the first", {512, 2048}, 512, 1024},
        // Zeros keep the first image's second block at its place.
        Layout{"second image empty", {1000, 0}, 512, 1512},
        Layout{"first image empty", {0, 1000}, 512, 0},
        Layout{"blocks of one byte", {5, 3, 7}, 1, 15},
        Layout{"block larger than every image", {100, 50}, 512, 150},
        Layout{"short block in the middle of a stripe", {3000, 2500, 5000}, 1000, 9000},
        // No zeros after the last byte read: 1536 + 488 + 88.
        Layout{"later images short in the last stripe end the output", {1000, 600, 0}, 512, 2112},
        Layout{"300 images, no wrap at 256", std::vector<std::size_t>(300, 3), 2, 900}),
    [](const testing::TestParamInfo<Layout>& row) { return test::caseName(row.param.what); });

TEST(JoinRun, AnExistingOutputIsTruncatedBeforeTheJoinIsWritten)
{
    const TempDir dir;
    test::writeFile(dir.file("out.img"), test::patternBytes(10000, 99));
    const std::vector<Bytes> images = imagesOfSizes({700, 700});
    const test::JoinOutcome outcome = test::joinImages(dir, images, 512);

    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.output, test::expectedJoin(images, 512));
}

TEST(JoinRun, FewerThanTwoImagesDoNothingAtAll)
{
    for (std::size_t count : {0u, 1u}) {
        const TempDir dir;
        // Neither the missing image nor the block size of 0 gets as far as an error.
        const std::vector<std::string> paths(count, dir.file("missing.img"));
        const test::JoinOutcome outcome = test::joinFiles(dir, paths, 0);
        EXPECT_EQ(outcome.error, "");
        EXPECT_FALSE(outcome.outputExists);
        EXPECT_TRUE(outcome.events.empty());
        EXPECT_EQ(outcome.stripesLeft, -12345);
    }
}

struct Checkpoints {
    std::int64_t stripes;
    std::vector<std::int64_t> after;
};

class JoinCheckpoints : public testing::TestWithParam<Checkpoints> {};

TEST_P(JoinCheckpoints, FollowTheStripesThatLeaveStripesLeftAt255Modulo256)
{
    const Checkpoints& expected = GetParam();
    const TempDir dir;
    // Blocks of one byte make one stripe of two bytes per byte of an image.
    const auto size = static_cast<std::size_t>(expected.stripes);
    const test::JoinOutcome outcome = test::joinImages(dir, imagesOfSizes({size, size}), 1);
    ASSERT_EQ(outcome.error, "");

    std::vector<Event> wanted{
        {Event::SizesAnnounced, expected.stripes, 2 * expected.stripes, expected.stripes},
        {Event::RunStarted, expected.stripes, 0, expected.stripes}};
    std::size_t next = 0;
    for (std::int64_t stripe = 1; stripe <= expected.stripes; ++stripe) {
        wanted.push_back({Event::StripeDone, stripe, 2 * stripe, expected.stripes - stripe + 1});
        if (next < expected.after.size() && expected.after[next] == stripe) {
            // The output holds exactly the stripes done: a Cancel here keeps them.
            wanted.push_back(
                {Event::Checkpoint, 2 * stripe, 2 * stripe, expected.stripes - stripe});
            ++next;
        }
    }
    wanted.push_back({Event::RunEnded, expected.stripes, 2 * expected.stripes, 0});
    EXPECT_EQ(outcome.events, wanted);
}

INSTANTIATE_TEST_SUITE_P(StripeCounts, JoinCheckpoints,
                         testing::Values(Checkpoints{1000, {233, 489, 745}}, Checkpoints{256, {1}},
                                         Checkpoints{257, {2}}, Checkpoints{512, {1, 257}},
                                         Checkpoints{255, {}}, Checkpoints{1, {}},
                                         Checkpoints{0, {}}));

struct Change {
    test::StripesLeftChanges changes;
    std::size_t stripesKept;
};

class StripesLeftChangedByObserver : public testing::TestWithParam<Change> {};

// A Cancel sets 0 at a checkpoint; other front ends may set any count anywhere.
TEST_P(StripesLeftChangedByObserver, TakesEffectRightAfterTheStripeItWasMadeIn)
{
    const Change& cancel = GetParam();
    const TempDir dir;
    const std::vector<Bytes> images = imagesOfSizes({1000 * 16, 1000 * 16, 900 * 16});
    const test::JoinOutcome outcome =
        test::joinImages(dir, images, 16, RunOptions{}, cancel.changes);
    ASSERT_EQ(outcome.error, "");

    std::vector<Bytes> prefixes;
    for (const Bytes& image : images) {
        const std::size_t keep = std::min(image.size(), cancel.stripesKept * 16);
        prefixes.emplace_back(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    EXPECT_EQ(outcome.output, test::expectedJoin(prefixes, 16));
    EXPECT_EQ(outcome.events.back().kind, Event::RunEnded);
    const auto stripesDone =
        std::count_if(outcome.events.begin(), outcome.events.end(),
                      [](const Event& event) { return event.kind == Event::StripeDone; });
    EXPECT_EQ(stripesDone, static_cast<std::ptrdiff_t>(cancel.stripesKept));
}

INSTANTIATE_TEST_SUITE_P(Moments, StripesLeftChangedByObserver,
                         testing::Values(Change{{{StripesLeftChange::AtCheckpoint, 1, 0}}, 233},
                                         Change{{{StripesLeftChange::AtCheckpoint, 2, 0}}, 489},
                                         Change{{{StripesLeftChange::AtStripe, 100, 0}}, 100},
                                         Change{{{StripesLeftChange::AtStripe, 1, 0}}, 1},
                                         Change{{{StripesLeftChange::AtStripe, 300, -5}}, 300},
                                         // A larger count runs on past the first image's end.
                                         Change{{{StripesLeftChange::AtStripe, 990, 20}}, 1009},
                                         // 256 brings a checkpoint right after stripe 10, which
                                         // puts the count back: every stripe is still written.
                                         Change{{{StripesLeftChange::AtStripe, 10, 256},
                                                 {StripesLeftChange::AtCheckpoint, 1,
                                                  StripesLeftChange::Undo}},
                                                1000}));

TEST(JoinRun, AnOutputThatCannotSeekStillEndsRightAfterTheStripeTheObserverStoppedAt)
{
    const TempDir dir;
    const std::vector<Bytes> images = imagesOfSizes({300 * 16, 300 * 16});
    const std::vector<std::string> paths = test::writeImages(dir, images);
    const std::string pipe = dir.file("out.img");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    Bytes received;
    std::thread reader([&pipe, &received] { received = test::readFile(pipe); });

    std::int64_t stripesLeft = 0;
    test::RecordingObserver observer(stripesLeft, {{StripesLeftChange::AtStripe, 100, 0}});
    std::string error;
    try {
        runJoin(JoinRequest{paths, pipe, 16}, stripesLeft, observer);
    } catch (const Error& failure) {
        error = failure.what(); // the output is closed by now, so the reader ends
    }
    reader.join();
    EXPECT_EQ(error, "");

    const Bytes whole = test::expectedJoin(images, 16);
    EXPECT_EQ(received, Bytes(whole.begin(), whole.begin() + 100 * 2 * 16));
}

// Threads of this process.
int taskCount()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// Threads of this process, counted at the first checkpoint of a run.
class ThreadCounter : public JoinObserver {
public:
    void sizesAnnounced(const JoinPlan&) override {}
    void runStarted(const JoinPlan&) override {}
    void stripeDone(const JoinProgress&) override {}
    void checkpoint(const JoinProgress&) override
    {
        if (threads == 0)
            threads = taskCount();
    }
    void runEnded(const JoinProgress&) override {}
    int threads = 0;
};

int threadsDuringJoin(const TempDir& dir, const std::vector<std::string>& paths, Reading reading)
{
    // A reading thread of the run before, joined already, may still be
    // listed while the kernel lets it go: on a busy machine it would be
    // counted as this run's. Waited for, up to a few seconds.
    static const int idle = taskCount();
    for (int i = 0; i < 5000 && taskCount() > idle; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ThreadCounter counter;
    std::int64_t stripesLeft = 0;
    std::filesystem::remove(dir.file("out.img"));
    // Read and written: the members lie on the output's file system, whose
    // kernel would otherwise copy them with no thread reading.
    JoinRequest request{paths, dir.file("out.img"), 512};
    request.plainCopy = true;
    runJoin(request, stripesLeft, counter,
            RunOptions{CopyLoop::Batched, nullptr, DefaultBufferBytes, reading});
    return counter.threads;
}

// Every member on a disk has a reading thread of its own, so that every disk
// is kept busy and a hanging one never holds up the observer, also on a
// single processor (where the reading keeps in step with the writing instead
// of running ahead of it). What is in memory already is read by one more
// thread when reading ahead, by the calling thread in step; members kept in
// memory need nothing else. Only an explicit inline reading does without.
TEST(JoinRun, ReadsEveryMemberOnADiskOnAThreadOfItsOwnWhateverTheProcessors)
{
    const struct {
        const char* under;
        int ahead;  // extra threads when reading ahead
        int inStep; // and in step
    } cases[] = {{"/tmp", 3, 2}, {"/dev/shm", 1, 0}};
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.under);
        const TempDir dir(c.under);
        const std::vector<std::string> paths = test::writeImages(
            dir, {test::patternBytes(1000 * 512, 1), test::patternBytes(1000 * 512, 2)});
        const int alone = threadsDuringJoin(dir, paths, Reading::Inline);
        EXPECT_EQ(threadsDuringJoin(dir, paths, Reading::Ahead), alone + c.ahead);
        EXPECT_EQ(threadsDuringJoin(dir, paths, Reading::InStep), alone + c.inStep);
        EXPECT_EQ(threadsDuringJoin(dir, paths, Reading::Auto),
                  alone + (CPU_COUNT(&allowed) > 1 ? c.ahead : c.inStep));

        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        const int onOne = threadsDuringJoin(dir, paths, Reading::Auto);
        ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
        EXPECT_EQ(onOne, alone + c.inStep) << "one processor";
    }
}

// Stands in for two huge images whose bytes below `dataStart` are holes: reads
// that end there are answered without reading (their bytes do not matter),
// and of what is written (to /dev/null) only the count and the end are kept.
class HugeImageFiles : public FileLayer {
public:
    HugeImageFiles(std::int64_t dataStart, std::size_t keep) : m_dataStart(dataStart), m_keep(keep)
    {
    }

    ssize_t readAt(int fd, void* buffer, std::size_t count, off_t offset) override
    {
        const iovec part{buffer, count};
        return readVectorAt(fd, &part, 1, offset);
    }

    ssize_t readVectorAt(int fd, const iovec* parts, int partCount, off_t offset) override
    {
        const std::size_t count = test::totalLength({parts, parts + partCount});
        if (offset + static_cast<std::int64_t>(count) <= m_dataStart) {
            return static_cast<ssize_t>(count);
        }
        return FileLayer::readVectorAt(fd, parts, partCount, offset);
    }

    ssize_t write(int fd, const void* buffer, std::size_t count) override
    {
        const iovec part{const_cast<void*>(buffer), count};
        return writeVector(fd, &part, 1);
    }

    ssize_t writeVector(int fd, const iovec* parts, int partCount) override
    {
        const ssize_t done = FileLayer::writeVector(fd, parts, partCount);
        std::size_t left = done > 0 ? static_cast<std::size_t>(done) : 0;
        m_total += static_cast<std::int64_t>(left);
        for (int i = 0; left > 0; ++i) {
            const auto* bytes = static_cast<const unsigned char*>(parts[i].iov_base);
            const std::size_t take = std::min(left, parts[i].iov_len);
            // Only the end is kept, and nothing of what the holes gave.
            if (m_total > m_dataStart) {
                m_tail.insert(m_tail.end(), bytes, bytes + take);
            }
            left -= take;
        }
        if (m_tail.size() > 2 * m_keep) {
            m_tail.erase(m_tail.begin(), m_tail.end() - static_cast<std::ptrdiff_t>(m_keep));
        }
        return done;
    }

    std::int64_t total() const { return m_total; }
    Bytes tail() const
    {
        return Bytes(m_tail.end() - static_cast<std::ptrdiff_t>(std::min(m_keep, m_tail.size())),
                     m_tail.end());
    }

private:
    std::int64_t m_dataStart;
    std::size_t m_keep;
    std::int64_t m_total = 0;
    Bytes m_tail;
};

TEST(JoinRun, ImagesLargerThan4GiBAreReadAtTheirFullOffsets)
{
    const TempDir dir;
    const std::int64_t size = (std::int64_t{4} << 30) + 1000;
    const Bytes tailA = test::patternBytes(1000, 1);
    const Bytes tailB = test::patternBytes(1000, 2);
    test::writeSparseFile(dir.file("a.img"), size, tailA);
    test::writeSparseFile(dir.file("b.img"), size, tailB);

    const auto files = std::make_shared<HugeImageFiles>(std::int64_t{4} << 30, 2000);
    std::int64_t stripesLeft = 0;
    test::RecordingObserver observer(stripesLeft);
    runJoin(JoinRequest{{dir.file("a.img"), dir.file("b.img")}, "/dev/null", 65536}, stripesLeft,
            observer, RunOptions{CopyLoop::Batched, files});

    EXPECT_EQ(observer.events().front(), (Event{Event::SizesAnnounced, size, 2 * size, 65537}));
    EXPECT_EQ(files->total(), 2 * size);
    Bytes expectedTail = tailA;
    expectedTail.insert(expectedTail.end(), tailB.begin(), tailB.end());
    EXPECT_EQ(files->tail(), expectedTail);
}

// /dev/null takes every seek and stays where it is: an output whose seek does
// not move must be written in order, as a pipe is, even with stripes too
// large for a window.
TEST(JoinRun, AnOutputWhoseSeekDoesNotMoveIsWrittenInOrder)
{
    struct Case {
        const char* what;
        std::int64_t memberSize;
        std::int64_t blockSize;
        std::size_t bufferBytes;
        bool sparse; // holes up to a tail of data, their reads not made
    };
    const Case cases[] = {
        {"two 8 GiB members in stripes of 1 GiB", (std::int64_t{8} << 30) + 1000,
         std::int64_t{1} << 30, DefaultBufferBytes, true},
        {"stripes four times the buffer", 8 << 20, 4 << 20, 2 << 20, false},
    };
    for (const Case& c : cases) {
        for (const Reading reading : {Reading::Ahead, Reading::InStep, Reading::Inline}) {
            SCOPED_TRACE(testing::Message() << c.what << ", reading " << static_cast<int>(reading));
            const TempDir dir;
            const std::size_t tail = c.sparse ? 1000 : static_cast<std::size_t>(c.memberSize);
            const std::vector<Bytes> data{test::patternBytes(tail, 1), test::patternBytes(tail, 2)};
            test::writeSparseFile(dir.file("a.img"), c.memberSize, data[0]);
            test::writeSparseFile(dir.file("b.img"), c.memberSize, data[1]);

            const auto files =
                std::make_shared<HugeImageFiles>(c.sparse ? c.memberSize - 1000 : 0, 2 * tail);
            std::int64_t stripesLeft = 0;
            test::RecordingObserver observer(stripesLeft);
            runJoin(JoinRequest{{dir.file("a.img"), dir.file("b.img")}, "/dev/null", c.blockSize},
                    stripesLeft, observer,
                    RunOptions{CopyLoop::Batched, files, c.bufferBytes, reading});

            EXPECT_EQ(files->total(), 2 * c.memberSize);
            EXPECT_EQ(observer.events().back().kind, Event::RunEnded);
            EXPECT_EQ(observer.events().back().second, 2 * c.memberSize);
            if (c.sparse) {
                Bytes expectedTail = data[0];
                expectedTail.insert(expectedTail.end(), data[1].begin(), data[1].end());
                EXPECT_TRUE(files->tail() == expectedTail);
            } else {
                EXPECT_TRUE(files->tail() ==
                            test::expectedJoin(data, static_cast<std::size_t>(c.blockSize)));
            }
        }
    }
}

// Whether this process holds `path` open.
bool holdsOpen(const std::string& path)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
            return true;
        }
    }
    return false;
}

// Tells, when the run is said to have ended, whether the output was still
// open: a close can still fail then, and the end would have been announced
// for a run that failed.
class EndWatcher : public test::RecordingObserver {
public:
    EndWatcher(std::int64_t& stripesLeft, std::string output)
        : RecordingObserver(stripesLeft), m_output(std::move(output))
    {
    }
    void runEnded(const JoinProgress& progress) override
    {
        RecordingObserver::runEnded(progress);
        outputOpenAtEnd = holdsOpen(m_output);
    }
    bool outputOpenAtEnd = true;

private:
    std::string m_output;
};

TEST(JoinRun, TheRunEndsOnlyOnceTheOutputIsClosed)
{
    for (const CopyLoop loop : {CopyLoop::OneBlockAtATime, CopyLoop::Batched}) {
        const TempDir dir;
        const std::vector<std::string> paths =
            test::writeImages(dir, {test::patternBytes(4096, 1), test::patternBytes(4096, 2)});
        const std::string output = std::filesystem::canonical(dir.path()).string() + "/out.img";
        std::int64_t stripesLeft = 0;
        EndWatcher observer(stripesLeft, output);
        runJoin(JoinRequest{paths, output, 512}, stripesLeft, observer, RunOptions{loop});
        ASSERT_EQ(observer.events().back().kind, Event::RunEnded);
        EXPECT_FALSE(observer.outputOpenAtEnd);
    }
}

} // namespace
} // namespace quill::join
