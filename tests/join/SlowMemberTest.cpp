#include "PacedFiles.h"

#include "join/TransferError.h"
#include "join/WindowReader.h"
#include "tests/support/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quill::join {
namespace {

using test::Bytes;
using test::Event;
using test::TempDir;

// Cancels the run the first time it says that it waits while the read that
// hangs is held, as the window's Cancel or a Ctrl-C on the command line
// does; records everything else. On a loaded machine the run may wait for
// another read too: that wait is no cancel's moment.
class CancelWhileWaiting : public test::RecordingObserver {
public:
    CancelWhileWaiting(std::int64_t& stripesLeft, const std::string& output,
                       std::function<bool()> hanging)
        : RecordingObserver(stripesLeft, {}, output), m_stripesLeft(stripesLeft),
          m_hanging(std::move(hanging))
    {
    }
    void waiting(const JoinProgress& progress) override
    {
        if (calls > 0 || !m_hanging()) {
            return;
        }
        ++calls;
        bytesWhenCancelled = progress.bytesWritten;
        m_stripesLeft = 0;
    }
    int calls = 0;
    std::int64_t bytesWhenCancelled = -1;

private:
    std::int64_t& m_stripesLeft;
    std::function<bool()> m_hanging;
};

// The events of a whole run cut after its k-th stripe (and the checkpoint
// that follows it, if one does), then the end of the run there.
std::vector<Event> cutAfterStripe(const std::vector<Event>& whole, std::int64_t k,
                                  std::int64_t bytes)
{
    std::vector<Event> cut;
    std::int64_t stripes = 0;
    for (const Event& event : whole) {
        if (event.kind == Event::RunEnded || (event.kind == Event::StripeDone && stripes == k)) {
            break;
        }
        stripes += event.kind == Event::StripeDone ? 1 : 0;
        cut.push_back(event);
    }
    cut.push_back(Event{Event::RunEnded, k, bytes, 0});
    return cut;
}

// A member whose read hangs in the middle of the run: the cancel given while
// the run waits for it ends the run at once, with whole stripes in the
// output and every one of them reported exactly once, as the plain loop
// would have had it cancelled after the same stripe. The read is released
// only afterwards, and then its thread ends and its descriptor is closed.
//
// Small blocks come through windows of whole stripes; blocks larger than a
// window's share of a member come a slice of every member's block at a time,
// and the hang falls in the middle of a block there, after slices of the
// stripe have been written.
struct SlowCase {
    const char* name;
    Reading reading;
    std::int64_t block;
    std::int64_t stripes;
    std::int64_t hangsAtStripe;
    std::int64_t hangsInBlock; // bytes into the hanging member's block
    std::size_t buffer;
};

class SlowMember : public testing::TestWithParam<SlowCase> {};

TEST_P(SlowMember, ACancelWhileAMemberHangsEndsTheRunWithoutWaitingForTheRead)
{
    const std::int64_t Block = GetParam().block;
    const std::int64_t Stripes = GetParam().stripes;
    const std::int64_t HangsAtStripe = GetParam().hangsAtStripe;
    const std::vector<Bytes> images{test::patternBytes(Stripes * Block, 1),
                                    test::patternBytes(Stripes * Block, 2),
                                    test::patternBytes(Stripes * Block, 3)};
    const Bytes whole = test::expectedJoin(images, Block);
    const TempDir dir;
    const std::vector<std::string> paths = test::writeImages(dir, images);
    const test::JoinOutcome plain =
        test::joinFiles(dir, paths, Block, RunOptions{CopyLoop::OneBlockAtATime});
    std::filesystem::remove(dir.file("out.img"));

    const int openBefore = test::openFileCount();
    const auto files = std::make_shared<test::PacedFiles>(11);
    files->holdReadsOf(paths[2], HangsAtStripe * Block + GetParam().hangsInBlock);
    std::int64_t stripesLeft = 0;
    CancelWhileWaiting observer(stripesLeft, dir.file("out.img"), [&] { return files->held(); });
    // Small windows, so that many stripes come before the one that hangs.
    RunOptions options{CopyLoop::Batched, files, GetParam().buffer, GetParam().reading};
    EXPECT_NO_THROW(
        runJoin(JoinRequest{paths, dir.file("out.img"), Block}, stripesLeft, observer, options));
    EXPECT_TRUE(files->held()) << "the run waited for the hanging read";

    const Bytes output = test::readFile(dir.file("out.img"));
    const auto stripeBytes = static_cast<std::int64_t>(images.size()) * Block;
    const auto done = static_cast<std::int64_t>(output.size()) / stripeBytes;
    EXPECT_EQ(static_cast<std::int64_t>(output.size()) % stripeBytes, 0) << "a stripe cut short";
    EXPECT_LE(done, HangsAtStripe);
    EXPECT_TRUE(output == Bytes(whole.begin(), whole.begin() + done * stripeBytes));
    EXPECT_GE(observer.calls, 1);
    // The progress counts what is written: whole stripes, and of a stripe
    // begun a slice at a time the slices written, which the cancel takes back.
    if (GetParam().hangsInBlock == 0) {
        EXPECT_EQ(observer.bytesWhenCancelled, done * stripeBytes);
    } else {
        EXPECT_GT(observer.bytesWhenCancelled, done * stripeBytes);
        EXPECT_LT(observer.bytesWhenCancelled, (done + 1) * stripeBytes);
    }
    EXPECT_EQ(stripesLeft, 0);
    EXPECT_EQ(observer.events(), cutAfterStripe(plain.events, done, done * stripeBytes));

    files->release();
    test::expectEveryReadingThreadToEnd();
    EXPECT_EQ(test::openFileCount(), openBefore);
}

// Without a cancel the run waits as long as the read takes, asking the
// observer all the while, and then fails as the plain loop would.
TEST_P(SlowMember, WithoutACancelTheRunWaitsForTheReadAndReportsItsFailure)
{
    const std::int64_t Block = GetParam().block;
    const std::vector<Bytes> images{test::patternBytes(100 * Block, 1),
                                    test::patternBytes(100 * Block, 2)};
    const TempDir dir;
    const std::vector<std::string> paths = test::writeImages(dir, images);
    const auto files = std::make_shared<test::PacedFiles>(12);
    files->holdReadsOf(paths[1], 40 * Block);

    // The observer lets the read go after it has been asked a few times
    // while the read is held (a loaded machine may make the run wait for
    // other reads too).
    class ReleaseAfterAFewWaits : public test::RecordingObserver {
    public:
        ReleaseAfterAFewWaits(std::int64_t& left, test::PacedFiles& paced)
            : RecordingObserver(left), m_files(paced)
        {
        }
        void waiting(const JoinProgress&) override
        {
            if (calls == 3 || !m_files.held()) {
                return;
            }
            if (++calls == 3) {
                m_files.release();
            }
        }
        int calls = 0;

    private:
        test::PacedFiles& m_files;
    };
    std::int64_t stripesLeft = 0;
    ReleaseAfterAFewWaits observer(stripesLeft, *files);
    std::string message;
    std::int64_t position = -1;
    try {
        runJoin(JoinRequest{paths, dir.file("out.img"), Block}, stripesLeft, observer,
                RunOptions{CopyLoop::Batched, files, GetParam().buffer, GetParam().reading});
    } catch (const TransferError& error) {
        message = error.what();
        position = error.position();
    }
    EXPECT_EQ(observer.calls, 3);
    EXPECT_EQ(message, "Unable to read file \"" + paths[1] + "\"");
    EXPECT_EQ(position, 40 * Block);
    const Bytes whole = test::expectedJoin(images, Block);
    EXPECT_TRUE(test::readFile(dir.file("out.img")) ==
                Bytes(whole.begin(), whole.begin() + 40 * 2 * Block + Block));
    test::expectEveryReadingThreadToEnd();
}

// A layer whose reads of one member past a given offset stick until a byte
// comes through a pipe the test holds, which outlives the layer; then they
// fail, as a dying disk's do. After the wait the read counts itself in the
// layer, so a thread that goes on with the layer freed shows under
// AddressSanitizer.
class StuckRead : public FileLayer {
public:
    StuckRead(const std::string& path, std::int64_t offset, int release)
        : m_offset(offset), m_release(release)
    {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            throw std::runtime_error("cannot find " + path);
        }
        m_inode = status.st_ino;
    }

    ssize_t readVectorAt(int fd, const iovec* parts, int partCount, off_t offset) override
    {
        std::size_t length = 0;
        for (int i = 0; i < partCount; ++i) {
            length += parts[i].iov_len;
        }
        struct stat status {};
        if (::fstat(fd, &status) == 0 && status.st_ino == m_inode &&
            offset + static_cast<off_t>(length) > m_offset) {
            if (m_released == 0) {
                ++m_stuck;
                char byte = 0;
                while (::read(m_release, &byte, 1) < 0 && errno == EINTR) {
                }
            }
            ++m_released;
            errno = EIO;
            return -1;
        }
        return FileLayer::readVectorAt(fd, parts, partCount, offset);
    }
    ssize_t readAt(int fd, void* buffer, std::size_t count, off_t offset) override
    {
        const iovec part{buffer, count};
        return readVectorAt(fd, &part, 1, offset);
    }

    bool stuck() const { return m_stuck > 0; }

private:
    ino_t m_inode = 0;
    std::int64_t m_offset;
    int m_release;
    std::atomic<int> m_stuck = 0;
    std::atomic<int> m_released = 0;
};

// The join hands its layer to the reading threads: one left in a stuck read
// by a cancel keeps it until the read returns, though the caller let go of
// it as soon as the run ended.
TEST_P(SlowMember, AReadStuckAfterTheRunKeepsTheLayerItReadsThrough)
{
    const std::int64_t Block = GetParam().block;
    const std::int64_t Stripes = GetParam().stripes;
    const TempDir dir;
    const std::vector<std::string> paths =
        test::writeImages(dir, {test::patternBytes(Stripes * Block, 1),
                                test::patternBytes(Stripes * Block, 2),
                                test::patternBytes(Stripes * Block, 3)});
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const quill::test::FileDescriptor releaseEnd(ends[0]);
    const quill::test::FileDescriptor holdEnd(ends[1]);
    std::weak_ptr<FileLayer> layerLeft;
    {
        auto layer = std::make_shared<StuckRead>(
            paths[2], GetParam().hangsAtStripe * Block + GetParam().hangsInBlock, releaseEnd.get());
        layerLeft = layer;
        std::int64_t stripesLeft = 0;
        CancelWhileWaiting observer(stripesLeft, dir.file("out.img"),
                                    [&] { return layer->stuck(); });
        EXPECT_NO_THROW(runJoin(JoinRequest{paths, dir.file("out.img"), Block}, stripesLeft,
                                observer,
                                RunOptions{CopyLoop::Batched, layer, GetParam().buffer,
                                           GetParam().reading}));
        EXPECT_TRUE(layer->stuck()) << "no read was stuck when the run ended";
    }
    EXPECT_FALSE(layerLeft.expired()) << "the layer went while a read was stuck in it";

    ASSERT_EQ(::write(holdEnd.get(), "x", 1), 1);
    test::expectEveryReadingThreadToEnd();
    EXPECT_TRUE(layerLeft.expired()) << "the reading threads kept the layer after they ended";
}

INSTANTIATE_TEST_SUITE_P(
    Copies, SlowMember,
    testing::Values(SlowCase{"WindowsAhead", Reading::Ahead, 512, 3000, 2000, 0, 64 * 1024},
                    SlowCase{"WindowsInStep", Reading::InStep, 512, 3000, 2000, 0, 64 * 1024},
                    SlowCase{"SlicesAhead", Reading::Ahead, 64 * 1024, 40, 25, 50000, 64 * 1024},
                    SlowCase{"SlicesInStep", Reading::InStep, 64 * 1024, 40, 25, 50000, 64 * 1024}),
    [](const testing::TestParamInfo<SlowCase>& row) { return row.param.name; });

} // namespace
} // namespace quill::join
