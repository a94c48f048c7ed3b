/*
 * Runs ReadAhead with small fill functions that record, throw, sleep or read the signal mask
 * instead of reading files. The reader calls them on a thread of its own while the test takes
 * windows with next(), whose argument is the stripe to stop before. Most tests keep the reader in
 * an inner scope and check the results after it, when its destructor has waited for the running
 * fills.
 */
#include "join/ReadAhead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quill::join {
namespace {

struct Range {
    std::int64_t first;
    std::int64_t stripes;
    bool operator==(const Range&) const = default;
};

// Lets a failed comparison print stripes as a half-open range: first 8 with 2 stripes shows as [8,
// 10).
std::ostream& operator<<(std::ostream& out, const Range& range)
{
    return out << '[' << range.first << ", " << range.first + range.stripes << ')';
}

// Every fill, as asked for, with the thread it ran on.
class Fills {
public:
    ReadAhead::Fill fill()
    {
        // The function holds a pointer to this object, so the Fills must outlive the reader it is
        // given to. The lock is needed because a test may ask for the ranges while the reading
        // thread adds to them.
        return [this](int, std::int64_t first, std::int64_t stripes) {
            const std::lock_guard lock(m_mutex);
            m_ranges.push_back(Range{first, stripes});
            m_threads.push_back(std::this_thread::get_id());
        };
    }
    std::vector<Range> ranges()
    {
        const std::lock_guard lock(m_mutex);
        return m_ranges;
    }
    std::vector<std::thread::id> threads()
    {
        const std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::vector<Range> m_ranges;
    std::vector<std::thread::id> m_threads;
};

Range taken(const ReadAhead::Window& window)
{
    return Range{window.first, window.stripes};
}

TEST(ReadAhead, HandsOutConsecutiveWindowsInOrderUpToTheEndAskedFor)
{
    Fills fills;
    {
        // Three slots of four stripes serve six windows, so slots are used again as the caller
        // moves on. An end of 10 cuts the third window to 2 stripes, and the next one starts at
        // 10, not at 12.
        ReadAhead reader(3, 4, fills.fill());
        EXPECT_EQ(taken(reader.next(10)), (Range{0, 4}));
        EXPECT_EQ(taken(reader.next(10)), (Range{4, 4}));
        EXPECT_EQ(taken(reader.next(10)), (Range{8, 2}));
        // The observer let the run go on: the reading goes on from there.
        EXPECT_EQ(taken(reader.next(19)), (Range{10, 4}));
        EXPECT_EQ(taken(reader.next(19)), (Range{14, 4}));
        EXPECT_EQ(taken(reader.next(19)), (Range{18, 1}));
    }
    EXPECT_EQ(fills.ranges(), (std::vector<Range>{{0, 4}, {4, 4}, {8, 2}, {10, 4}, {14, 4}, {18, 1}}))
        << "nothing past the end asked for is read";
    for (const std::thread::id thread : fills.threads()) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

TEST(ReadAhead, ReadsAheadAsFarAsItsSlotsGoWhileTheCallerHoldsAWindow)
{
    Fills fills;
    {
        ReadAhead reader(3, 5, fills.fill());
        EXPECT_EQ(taken(reader.next(1000)), (Range{0, 5}));
        // The other two slots fill up without another call.
        for (int wait = 0; wait < 1000 && fills.ranges().size() < 3; ++wait) {
            // Gives the reading thread up to 1000 waits of 5 ms, leaving as soon as three fills
            // are recorded.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(fills.ranges(), (std::vector<Range>{{0, 5}, {5, 5}, {10, 5}}))
        << "the slot the caller holds is never filled again";
}

TEST(ReadAhead, AFillThatThrowsFailsOnlyTheTakingOfItsWindow)
{
    // With windows of 4 stripes, first == 8 is the third window. Its exception comes out of the
    // third next(), and the fourth call goes on at 12.
    ReadAhead reader(2, 4, [](int, std::int64_t first, std::int64_t) {
        if (first == 8) {
            throw std::runtime_error("cannot read");
        }
    });
    EXPECT_EQ(taken(reader.next(100)), (Range{0, 4}));
    EXPECT_EQ(taken(reader.next(100)), (Range{4, 4}));
    try {
        reader.next(100);
        ADD_FAILURE() << "the window whose fill threw was handed out";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "cannot read");
    }
    EXPECT_EQ(taken(reader.next(100)), (Range{12, 4}));
}

TEST(ReadAhead, DestructionWaitsForTheFillsStillRunning)
{
    // Declared before the reader, because its thread still changes them while the destructor
    // waits.
    std::atomic<int> running = 0;
    std::atomic<int> done = 0;
    {
        ReadAhead reader(3, 1, [&](int, std::int64_t, std::int64_t) {
            ++running;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --running;
            ++done;
        });
        // Returns once the first window is filled, which guarantees one finished fill; how many
        // more follow depends on timing.
        reader.next(100);
    }
    EXPECT_EQ(running, 0);
    EXPECT_GE(done, 1);
}

// A Ctrl-C must reach the thread that runs the join, where the front end's
// handler and the interrupted calls expect it, never the reading thread.
TEST(ReadAhead, ItsThreadTakesNoSignalsAndTheCallersMaskStays)
{
    sigset_t mask;
    // Emptied first, so that the checks fail if the fill never stores a mask.
    sigemptyset(&mask);
    {
        ReadAhead reader(2, 1, [&](int, std::int64_t first, std::int64_t) {
            if (first == 0) {
                // With a null new set this call changes nothing and only copies out the mask of
                // the thread it runs on.
                pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            }
        });
        reader.next(1);
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        EXPECT_TRUE(sigismember(&mask, signal)) << "signal " << signal;
    }
    sigset_t own;
    pthread_sigmask(SIG_SETMASK, nullptr, &own);
    EXPECT_FALSE(sigismember(&own, SIGINT));
}

} // namespace
} // namespace quill::join
