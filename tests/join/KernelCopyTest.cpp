// Joins whose member bytes the kernel copies: a refusal of the file system
// part way, a read error met by the copy, a full disk; against the same join
// read and written.
#include "JoinTestSupport.h"

#include "join/RunOptions.h"
#include "join/TransferError.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <unistd.h>

namespace quill::join {
namespace {

using test::Bytes;
using test::TempDir;

// The system's copy_file_range, but for the copy `failAt` of a range (counted
// from 0), which fails with `error`; each copy after a pause of `pause`, as
// from a slow disk.
class KernelFaults final : public test::FaultyFiles {
public:
    KernelFaults(int failAt, int error, std::chrono::milliseconds pause = {})
        : m_failAt(failAt), m_error(error), m_pause(pause)
    {
    }

    ssize_t copyRange(int source, std::int64_t sourceOffset, int target,
                      std::int64_t targetOffset, std::size_t count) override
    {
        if (count > 0 && m_calls++ == m_failAt) {
            errno = m_error;
            return -1;
        }
        if (count > 0) {
            std::this_thread::sleep_for(m_pause);
        }
        auto from = static_cast<off_t>(sourceOffset);
        auto to = static_cast<off_t>(targetOffset);
        return ::copy_file_range(source, &from, target, &to, count, 0);
    }

private:
    const int m_failAt;
    const int m_error;
    const std::chrono::milliseconds m_pause;
    int m_calls = 0;
};

// Keeps the progress the run ended with.
class EndObserver final : public test::RecordingObserver {
public:
    using RecordingObserver::RecordingObserver;
    void runEnded(const JoinProgress& progress) override
    {
        RecordingObserver::runEnded(progress);
        ended = progress;
    }
    JoinProgress ended;
};

struct JoinRun {
    test::JoinOutcome outcome;
    JoinProgress ended;
};

JoinRun join(const TempDir& dir, const std::vector<std::string>& paths, bool plainCopy,
         std::shared_ptr<test::FaultyFiles> files, bool fillUnreadable)
{
    JoinRun run;
    const std::string output = dir.file(plainCopy ? "copy.img" : "out.img");
    EndObserver observer(run.outcome.stripesLeft, {}, output);
    JoinRequest request{paths, output, 4096};
    request.plainCopy = plainCopy;
    request.fillUnreadable = fillUnreadable;
    try {
        runJoin(request, run.outcome.stripesLeft, observer, RunOptions{CopyLoop::Batched, files});
    } catch (const TransferError& error) {
        run.outcome.error = error.what();
        run.outcome.errorDetail = std::string(error.direction() == TransferError::Direction::Read
                                                  ? "read "
                                                  : "write ") +
                                  error.file() + " errno " + std::to_string(error.errorNumber()) +
                                  " at " + std::to_string(error.position());
    }
    run.outcome.events = observer.events();
    run.outcome.output = test::readFile(output);
    run.ended = observer.ended;
    return run;
}

struct FaultCase {
    const char* name;
    int error;       // of the sixth copy: stripe 2, the second member
    bool badSector;  // the block that copy was for cannot be read either
    std::int64_t copiedBlocks;
    std::int64_t writtenBlocks;
    std::int64_t refusals;
    std::string errorDetail; // of the join that fails; else empty
};

class KernelCopyFaults : public testing::TestWithParam<FaultCase> {};

// Two members of 64 blocks of 4096 bytes, copied block by block in turn.
TEST_P(KernelCopyFaults, EndAsTheJoinReadAndWritten)
{
    const FaultCase& c = GetParam();
    const TempDir dir;
    const std::vector<std::string> paths =
        test::writeImages(dir, {test::patternBytes(64 * 4096, 1), test::patternBytes(64 * 4096, 2)});
    const auto faults = [&] {
        auto files = std::make_shared<KernelFaults>(c.error == 0 ? -1 : 5, c.error);
        if (c.badSector) {
            files->failReadsAt(paths[1], 2 * 4096 + 512);
        }
        return files;
    };
    const JoinRun kernel = join(dir, paths, false, faults(), c.badSector);
    const JoinRun plain = join(dir, paths, true, faults(), c.badSector);

    EXPECT_EQ(kernel.outcome.errorDetail,
              c.errorDetail.empty() ? "" : "write " + dir.file("out.img") + c.errorDetail);
    if (c.errorDetail.empty()) {
        EXPECT_EQ(kernel.outcome.events, plain.outcome.events);
        EXPECT_EQ(kernel.outcome.output, plain.outcome.output);
        EXPECT_EQ(kernel.ended.bytesShared, 0);
        EXPECT_EQ(kernel.ended.bytesCopied, c.copiedBlocks * 4096);
        EXPECT_EQ(kernel.ended.bytesWritten - kernel.ended.bytesCopied, c.writtenBlocks * 4096);
        EXPECT_EQ(kernel.ended.kernelRefusals, c.refusals);
        EXPECT_EQ(plain.ended.bytesCopied, 0);
    } else {
        // The blocks before the one that failed, as a join that wrote them.
        EXPECT_EQ(kernel.outcome.output,
                  Bytes(plain.outcome.output.begin(), plain.outcome.output.begin() + 5 * 4096));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelCopyFaults,
    testing::Values(
        // Every case counts the two shares the layer refuses, one a member,
        // as ext4 does: the members lie on the output's file system.
        FaultCase{"AllCopied", 0, false, 128, 0, 2, ""},
        // Refused for good: the member is read and written from there on.
        FaultCase{"CrossDeviceRefusal", EXDEV, false, 66, 62, 3, ""},
        FaultCase{"UnsupportedRefusal", EOPNOTSUPP, false, 66, 62, 3, ""},
        // Only that block read and written, its unreadable sector found by
        // the read and told as without the copy.
        FaultCase{"ReadErrorInTheCopy", EIO, false, 127, 1, 2, ""},
        FaultCase{"ReadErrorOverABadSector", EIO, true, 127, 1, 2, ""},
        FaultCase{"FullDisk", ENOSPC, false, 0, 0, 0,
                  " errno " + std::to_string(ENOSPC) + " at " + std::to_string(5 * 4096)}),
    [](const testing::TestParamInfo<FaultCase>& named) { return std::string(named.param.name); });

// Cancels the run the first time it is given the chance while it waits.
class CancelWhileWaiting final : public JoinObserver {
public:
    explicit CancelWhileWaiting(std::int64_t& stripesLeft) : m_stripesLeft(stripesLeft) {}
    void sizesAnnounced(const JoinPlan&) override {}
    void runStarted(const JoinPlan&) override {}
    void stripeDone(const JoinProgress& progress) override { stripes = progress.stripesDone; }
    void checkpoint(const JoinProgress&) override {}
    void runEnded(const JoinProgress&) override {}
    void copying(const JoinProgress&) override { ++copyings; }
    void waiting(const JoinProgress&) override
    {
        ++waitings;
        m_stripesLeft = 0;
    }
    std::int64_t stripes = 0;
    int copyings = 0;
    int waitings = 0;

private:
    std::int64_t& m_stripesLeft;
};

// Blocks of 4 MiB copied by a kernel that takes its time, as from a slow
// disk: the front end has its chance to process events and to cancel in the
// middle of the first stripe, which is then taken back.
TEST(KernelCopy, AStripeCopiedSlowlyGivesTheFrontEndItsChanceAndIsTakenBackOnACancel)
{
    const TempDir dir;
    const std::int64_t block = std::int64_t{4} << 20;
    const std::vector<std::string> paths = test::writeImages(
        dir, {test::patternBytes(2 * block, 1), test::patternBytes(2 * block, 2)});
    std::int64_t stripesLeft = 0;
    CancelWhileWaiting observer(stripesLeft);
    JoinRequest request{paths, dir.file("out.img"), block};
    runJoin(request, stripesLeft, observer,
            RunOptions{CopyLoop::Batched,
                       std::make_shared<KernelFaults>(-1, 0, std::chrono::milliseconds(150))});

    EXPECT_EQ(observer.waitings, 1);
    EXPECT_GE(observer.copyings, 1);
    EXPECT_EQ(observer.stripes, 0);
    EXPECT_EQ(test::readFile(dir.file("out.img")), Bytes());
}

} // namespace
} // namespace quill::join
