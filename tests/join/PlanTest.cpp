/*
 * Checks the numbers a join is planned with, first on bare values and then in real runs. The value
 * tests call the block size, path, stripe and size functions directly, with edge cases such as
 * zero, negative and beyond 32 bits. The last two tests run whole joins over temporary files with
 * an observer that copies the plan, notes whether the output exists at that moment and may throw
 * to stop the join. What the observer kept is examined once runJoin has returned or thrown.
 */
#include "JoinTestSupport.h"

#include "common/Error.h"
#include "join/Join.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quill::join {
namespace {

using test::TempDir;

TEST(BlockSizes, EveryListIndexGivesItsSizeInBytes)
{
    const std::int32_t expected[] = {512,   1024,  2048,  4096,  8192,  12288, 16384,
                                     20480, 24576, 28672, 32768, 49152, 65536};
    for (int index = 0; index < 13; ++index) {
        EXPECT_EQ(blockSizeAt(index), expected[index]) << "index " << index;
    }
    EXPECT_EQ(blockSizeAt(InitialBlockIndex), 8192);
}

TEST(BlockSizes, AnIndexOutsideTheListIsRefusedAsNoBlockSizeChosen)
{
    // Valid indexes run from 0 to 12, so -1 and 13 are the nearest misses. The smallest int is
    // written as a subtraction because 2147483648 does not fit in an int before the minus is
    // applied.
    for (int index : {-1, 13, -2147483647 - 1}) {
        try {
            blockSizeAt(index);
            ADD_FAILURE() << "index " << index << " was accepted";
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), "Не выбран размер блока");
        }
    }
}

TEST(JoinPlan, AJoinNeedsAtLeastTwoImages)
{
    EXPECT_FALSE(mayStart(0));
    EXPECT_FALSE(mayStart(1));
    EXPECT_TRUE(mayStart(2));
    EXPECT_TRUE(mayStart(257));
}

// One slash is put between the parts whatever they contain: a directory that already ends in a
// slash gets a second one, an empty directory gives a path at the root, and spaces are kept.
TEST(JoinPlan, OutputPathIsDirectorySlashFileNameExactlyAsTyped)
{
    struct Case {
        const char* directory;
        const char* fileName;
        const char* path;
    } const cases[] = {
        {"C:\\out", "Temp.img", "C:\\out/Temp.img"},
        {"D:\\", "x.img", "D:\\/x.img"},
        {"/data/", "a.img", "/data//a.img"},
        {"", "a.img", "/a.img"},
        {"/data", "", "/data/"},
        {" /d ", " n ", " /d / n "},
        {"/данные", "образ.img", "/данные/образ.img"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outputPath(c.directory, c.fileName), c.path);
    }
}

// A remainder costs one more stripe: 1025 bytes in blocks of 512 are two full blocks and one byte,
// hence 3. An empty or negative size gives 0. 5 GiB is 81920 blocks of 64 KiB, and the extra byte
// makes 81921.
TEST(JoinPlan, StripeCountRoundsTheImageUpToWholeBlocks)
{
    struct Case {
        std::int64_t imageSize;
        std::int64_t blockSize;
        std::int64_t stripes;
    } const cases[] = {
        {1000, 512, 2},
        {1024, 512, 2},
        {1025, 512, 3},
        {0, 512, 0},
        {-1, 512, 0},
        {65536, 65536, 1},
        {65537, 65536, 2},
        {(std::int64_t{5} << 30) + 1, 65536, 81921},
        {std::int64_t{1} << 62, 1, std::int64_t{1} << 62},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stripeCount(c.imageSize, c.blockSize), c.stripes)
            << c.imageSize << " bytes in blocks of " << c.blockSize;
    }
}

TEST(JoinPlan, StripeCountRefusesABlockSizeOfZeroOrLess)
{
    EXPECT_THROW(stripeCount(1000, 0), Error);
    EXPECT_THROW(stripeCount(1000, -512), Error);
}

// A plain product in 64 bits: a negative size is not clamped to zero here, unlike in the stripe
// count.
TEST(JoinPlan, FinalSizeIsTheFirstImageTimesTheImageCount)
{
    EXPECT_EQ(finalSize(3000, 3), 9000);
    EXPECT_EQ(finalSize(-1, 2), -2);
    EXPECT_EQ(finalSize(std::int64_t{5} << 30, 300), std::int64_t{1500} << 30);
}

// Sees the plan before the output is touched, and may refuse the join there.
class PlanWatcher : public JoinObserver {
public:
    explicit PlanWatcher(std::string output, bool refuse = false)
        : m_output(std::move(output)), m_refuse(refuse)
    {
    }
    void planned(const JoinPlan& plan) override
    {
        // Recorded before the possible throw, so a refused plan is kept too, and copied so that
        // the test can read it after the run.
        seen.push_back(plan);
        outputExisted = std::filesystem::exists(m_output);
        if (m_refuse) {
            throw Error("refused");
        }
    }
    void sizesAnnounced(const JoinPlan& plan) override { announced.push_back(plan.imageSize); }
    void runStarted(const JoinPlan&) override {}
    void stripeDone(const JoinProgress&) override {}
    void checkpoint(const JoinProgress&) override {}
    void runEnded(const JoinProgress&) override {}

    std::vector<JoinPlan> seen;
    std::vector<std::int64_t> announced;
    // Starts as true so that a run which never calls planned() fails the check that the output was
    // absent.
    bool outputExisted = true;

private:
    std::string m_output;
    bool m_refuse;
};

TEST(JoinPlan, IsMeasuredFromTheOpenMembersAndHandedOverBeforeTheOutputIsTouched)
{
    const TempDir dir;
    test::writeFile(dir.file("a.img"), test::patternBytes(3000, 1));
    // A sparse file past 4 GiB, so a 32-bit size anywhere would show.
    const std::int64_t big = (std::int64_t{4} << 30) + 1000;
    test::writeSparseFile(dir.file("big.img"), big, test::patternBytes(10, 2));
    test::writeFile(dir.file("c.img"), test::patternBytes(1000, 3));

    std::int64_t stripesLeft = 0;
    PlanWatcher watcher(dir.file("out.img"));
    runJoin(JoinRequest{{dir.file("a.img"), dir.file("big.img"), dir.file("c.img")},
                        dir.file("out.img"),
                        512},
            stripesLeft, watcher);

    ASSERT_EQ(watcher.seen.size(), 1u);
    const JoinPlan& plan = watcher.seen.front();
    EXPECT_FALSE(watcher.outputExisted);
    EXPECT_EQ(plan.output, dir.file("out.img"));
    EXPECT_EQ(plan.memberSizes, (std::vector<std::int64_t>{3000, big, 1000}));
    EXPECT_EQ(plan.imageSize, 3000);
    EXPECT_EQ(plan.finalSize, 9000) << "whatever the sizes of the other two";
    // The first image sets the count: 3000 / 512 is 5 with 440 bytes over, so 6 stripes, however
    // long big.img is.
    EXPECT_EQ(plan.stripeCount(), 6);
    // Indexes into the member list, each member measured against the first image: c.img has 1000
    // bytes to its 3000, big.img more than 4 GiB.
    EXPECT_EQ(plan.shorterMembers, std::vector<std::size_t>{2});
    EXPECT_EQ(plan.longerMembers, std::vector<std::size_t>{1});
    // The last stripe: 440 bytes of a.img, 512 of big.img, nothing of c.img.
    EXPECT_EQ(plan.outputSize(), 5 * 3 * 512 + 440 + 512);
    // Two whole stripes of three blocks are 3072 bytes; c.img counts with a full block in the
    // second although it has only 488 bytes left there.
    EXPECT_EQ(plan.bytesAfter(2), 2 * 3 * 512);
    EXPECT_EQ(watcher.announced, std::vector<std::int64_t>{3000});
}

TEST(JoinPlan, AnObserverThatRefusesThePlanLeavesNoOutputBehind)
{
    const TempDir dir;
    test::writeFile(dir.file("a.img"), test::patternBytes(3000, 1));
    test::writeFile(dir.file("b.img"), test::patternBytes(3000, 2));
    // A value other than zero, so that a refused join that touched the counter would show.
    std::int64_t stripesLeft = 7;
    PlanWatcher watcher(dir.file("out.img"), true);
    EXPECT_THROW(
        runJoin(JoinRequest{{dir.file("a.img"), dir.file("b.img")}, dir.file("out.img"), 512},
                stripesLeft, watcher),
        Error);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.img")));
    EXPECT_TRUE(watcher.announced.empty());
    EXPECT_EQ(stripesLeft, 7);
}

} // namespace
} // namespace quill::join
