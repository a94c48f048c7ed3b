#include "JoinTestSupport.h"

#include "common/Error.h"
#include "join/Join.h"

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

TEST(JoinPlan, FinalSizeIsTheFirstImageTimesTheImageCount)
{
    EXPECT_EQ(finalSize(3000, 3), 9000);
    EXPECT_EQ(finalSize(-1, 2), -2);
    EXPECT_EQ(finalSize(std::int64_t{5} << 30, 300), std::int64_t{1500} << 30);
}

TEST(JoinPlan, ImageSizeIsTheFileLengthOrMinusOneWhenMissingOrNoImageAtAll)
{
    const TempDir dir;
    test::writeFile(dir.file("a.img"), test::patternBytes(3000, 1));
    EXPECT_EQ(imageSize(dir.file("a.img")), 3000);
    EXPECT_EQ(imageSize(dir.file("missing.img")), -1);
    // A folder has a length of its own, which is no image size.
    EXPECT_EQ(imageSize(dir.path().string()), -1);

    // A sparse file past 4 GiB, so a 32-bit size anywhere would show.
    const std::int64_t big = (std::int64_t{4} << 30) + 1000;
    test::writeSparseFile(dir.file("sparse.img"), big, test::patternBytes(10, 2));
    EXPECT_EQ(imageSize(dir.file("sparse.img")), big);
}

} // namespace
} // namespace quill::join
