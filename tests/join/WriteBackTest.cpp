// The output's write-back while a join runs: the output stays exact, the
// ranges handed to the disk follow one another, each is waited for once the
// next has started, a range the disk refuses ends the run with its errno, and
// the final flush lets the observer go on handling its events.
#include "JoinTestSupport.h"

#include "join/WriteBack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace quill::join {
namespace {

using test::Bytes;
using test::TempDir;

constexpr unsigned WaitFlags =
    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

struct SyncCall {
    std::int64_t offset = 0;
    std::int64_t count = 0;
    unsigned flags = 0;
};

// Passes every call on, and notes the write-back asked for; or refuses it
// from the `failAt`-th call on, as a dying disk does.
class SyncRecordingFiles : public FileLayer {
public:
    explicit SyncRecordingFiles(int failAt = 0) : m_failAt(failAt) {}

    int syncRange(int fd, std::int64_t offset, std::int64_t count, unsigned flags) override
    {
        calls.push_back({offset, count, flags});
        if (m_failAt > 0 && static_cast<int>(calls.size()) >= m_failAt) {
            errno = EIO;
            return -1;
        }
        return FileLayer::syncRange(fd, offset, count, flags);
    }

    std::vector<SyncCall> calls;

private:
    int m_failAt;
};

const std::pair<CopyLoop, std::size_t> everyCopy[] = {{CopyLoop::OneBlockAtATime, 0},
                                                      {CopyLoop::Batched, DefaultBufferBytes},
                                                      {CopyLoop::Batched, std::size_t{1} << 20},
                                                      {CopyLoop::Batched, 100}};

constexpr std::int64_t MemberBytes = 6 << 20;
constexpr std::int64_t Block = 64 << 10;

TEST(WriteBack, TheOutputIsExactAndWrittenBackRangeByRangeWithTheOneBeforeWaitedFor)
{
    const std::vector<Bytes> images{test::patternBytes(MemberBytes, 1),
                                    test::patternBytes(MemberBytes, 2)};
    for (const auto& [loop, bufferBytes] : everyCopy) {
        SCOPED_TRACE(testing::Message() << (loop == CopyLoop::Batched ? "batched" : "one block")
                                        << ", buffer " << bufferBytes);
        const TempDir dir;
        const auto layer = std::make_shared<SyncRecordingFiles>();
        const SyncRecordingFiles& files = *layer;
        const test::JoinOutcome outcome =
            test::joinImages(dir, images, Block, RunOptions{loop, layer, bufferBytes});

        EXPECT_EQ(outcome.error, "");
        EXPECT_TRUE(outcome.output == test::expectedJoin(images, Block));
        // Started: back to back from the start, each a few MiB; waited for:
        // each started range but the last, right after the next one started.
        std::vector<SyncCall> started;
        std::int64_t end = 0;
        for (std::size_t i = 0; i < files.calls.size(); ++i) {
            const SyncCall& call = files.calls[i];
            if (call.flags == SYNC_FILE_RANGE_WRITE) {
                EXPECT_EQ(call.offset, end);
                EXPECT_GE(call.count, WriteBackRangeBytes);
                end = call.offset + call.count;
                started.push_back(call);
                continue;
            }
            ASSERT_EQ(call.flags, WaitFlags);
            ASSERT_GE(started.size(), 2u);
            EXPECT_EQ(call.offset, started[started.size() - 2].offset);
            EXPECT_EQ(call.count, started[started.size() - 2].count);
            EXPECT_EQ(files.calls[i - 1].flags, SYNC_FILE_RANGE_WRITE);
        }
        // 12 MiB in ranges of at least 4 MiB: two or three started, all but
        // the last waited for; what is left is the final flush's.
        EXPECT_GE(started.size(), 2u);
        EXPECT_EQ(files.calls.size(), 2 * started.size() - 1);
        EXPECT_GT(end, 2 * MemberBytes - 2 * WriteBackRangeBytes);
    }
}

TEST(WriteBack, ARangeTheDiskRefusesEndsTheRunAsAWriteErrorWithItsErrno)
{
    const std::vector<Bytes> images{test::patternBytes(MemberBytes, 1),
                                    test::patternBytes(MemberBytes, 2)};
    for (const int failAt : {1, 3}) {
        for (const auto& [loop, bufferBytes] : everyCopy) {
            SCOPED_TRACE(testing::Message()
                         << (loop == CopyLoop::Batched ? "batched" : "one block") << ", buffer "
                         << bufferBytes << ", failing call " << failAt);
            const TempDir dir;
            const auto layer = std::make_shared<SyncRecordingFiles>(failAt);
            const SyncRecordingFiles& files = *layer;
            const test::JoinOutcome outcome =
                test::joinImages(dir, images, Block, RunOptions{loop, layer, bufferBytes});

            EXPECT_EQ(outcome.errorDetail, dir.path() + "/out.img: Input/output error (errno " +
                                               std::to_string(EIO) + ") at -1");
            EXPECT_EQ(files.calls.size(), static_cast<std::size_t>(failAt));
            EXPECT_TRUE(outcome.events.empty() ||
                        outcome.events.back().kind != test::Event::RunEnded);
        }
    }
}

// Notes, in the order they come, the writes to the output (with where the
// output then ends), its flushes and the observer's records.
class OrderRecordingFiles : public FileLayer {
public:
    enum Kind { Write, Flush, Record };
    struct Call {
        Kind kind;
        std::int64_t at = 0;
    };

    ssize_t write(int fd, const void* buffer, std::size_t count) override
    {
        const ssize_t done = FileLayer::write(fd, buffer, count);
        note(Write, ::lseek(fd, 0, SEEK_CUR));
        return done;
    }
    ssize_t writeVector(int fd, const iovec* parts, int partCount) override
    {
        const ssize_t done = FileLayer::writeVector(fd, parts, partCount);
        note(Write, ::lseek(fd, 0, SEEK_CUR));
        return done;
    }
    int dataSync(int fd) override
    {
        const int done = FileLayer::dataSync(fd);
        note(Flush);
        return done;
    }
    // The final flush comes on a thread of its own.
    void note(Kind kind, std::int64_t at = 0)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back({kind, at});
    }

    std::vector<Call> calls;

private:
    std::mutex m_mutex;
};

// Wants a record of the run after every third stripe.
class RecordEveryThirdStripe : public test::RecordingObserver {
public:
    RecordEveryThirdStripe(std::int64_t& stripesLeft, OrderRecordingFiles& files)
        : RecordingObserver(stripesLeft), m_files(files)
    {
    }
    bool wantsRecord(const JoinProgress& progress) override
    {
        return progress.stripesDone % 3 == 0;
    }
    void recordProgress(const JoinProgress& progress) override
    {
        m_files.note(OrderRecordingFiles::Record, progress.bytesWritten);
    }

private:
    OrderRecordingFiles& m_files;
};

// A front end's record of how far the run has come (the mapfile kept
// current) is made only once the output is on the disk as far as it is
// written: a record made before would, after a power loss, claim bytes that
// never landed. Every loop, rows rebuilt or not.
TEST(WriteBack, TheOutputIsFlushedBeforeEveryRecordOfTheRun)
{
    const TempDir dir;
    const std::vector<std::string> paths = test::writeImages(
        dir, {test::patternBytes(MemberBytes / 4, 1), test::patternBytes(MemberBytes / 4, 2)});
    for (const bool rows : {false, true}) {
        for (const auto& [loop, bufferBytes] : everyCopy) {
            SCOPED_TRACE(testing::Message()
                         << (loop == CopyLoop::Batched ? "batched" : "one block") << ", buffer "
                         << bufferBytes << (rows ? ", a member missing" : ""));
            const auto layer = std::make_shared<OrderRecordingFiles>();
            std::int64_t stripesLeft = 0;
            RecordEveryThirdStripe observer(stripesLeft, *layer);
            JoinRequest request;
            request.images = paths;
            request.output = dir.file("out.img");
            request.blockSize = Block;
            if (rows) {
                request.images[1] = "missing";
                request.missing = 1;
                request.fillUnreadable = true;
            }
            runJoin(request, stripesLeft, observer, RunOptions{loop, layer, bufferBytes});

            std::size_t records = 0;
            std::int64_t written = 0;
            bool flushed = false;
            for (const OrderRecordingFiles::Call& call : layer->calls) {
                if (call.kind == OrderRecordingFiles::Write) {
                    written = std::max(written, call.at);
                    flushed = false;
                } else if (call.kind == OrderRecordingFiles::Flush) {
                    flushed = true;
                } else {
                    ++records;
                    EXPECT_TRUE(flushed) << "a record of " << call.at << " bytes came before "
                                         << "the output was flushed";
                    EXPECT_LE(call.at, written);
                }
            }
            EXPECT_EQ(records, static_cast<std::size_t>(MemberBytes / 4 / Block / 3));
        }
    }
}

// Hears of the wait, and lets the work it is waiting for end only then.
class WaitingObserver : public test::RecordingObserver {
public:
    using RecordingObserver::RecordingObserver;

    void waiting(const JoinProgress& /*progress*/) override
    {
        if (++waits == 1) {
            heard.set_value();
        }
        if (throwing) {
            throw std::runtime_error("observer");
        }
    }

    int waits = 0;
    bool throwing = false;
    std::promise<void> heard;
};

TEST(WriteBack, TheFinalFlushRunsWhileTheObserverHearsOfTheWait)
{
    std::int64_t stripesLeft = 0;
    WaitingObserver observer(stripesLeft);
    std::future<void> heard = observer.heard.get_future();
    bool workEnded = false;

    waitWhileRunning(
        [&] {
            heard.wait(); // ends only once the observer has been told
            workEnded = true;
        },
        observer, JoinProgress{});

    EXPECT_TRUE(workEnded);
    EXPECT_GE(observer.waits, 1);
}

TEST(WriteBack, AnErrorOfTheWorkOrTheObserverComesOutOnceTheWorkHasEnded)
{
    std::int64_t stripesLeft = 0;
    {
        WaitingObserver observer(stripesLeft);
        std::future<void> heard = observer.heard.get_future();
        EXPECT_THROW(waitWhileRunning(
                         [&] {
                             heard.wait();
                             throw std::runtime_error("flush");
                         },
                         observer, JoinProgress{}),
                     std::runtime_error);
    }
    {
        WaitingObserver observer(stripesLeft);
        observer.throwing = true;
        std::future<void> heard = observer.heard.get_future();
        bool workEnded = false;
        try {
            waitWhileRunning(
                [&] {
                    heard.wait();
                    workEnded = true;
                },
                observer, JoinProgress{});
            ADD_FAILURE() << "the observer's error was lost";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "observer");
            EXPECT_TRUE(workEnded);
        }
    }
}

} // namespace
} // namespace quill::join
