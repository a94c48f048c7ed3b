// Unit tests of the command-line joiner's parts: what it says about a plan,
// how it lists unreadable areas and writes them as a mapfile.

#include "frontend/PlanReport.h"
#include "frontend/Unreadable.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quill::cli {
namespace {

using join::ByteRange;

TEST(PlanReport, DescribesTheFirstRangesAndCountsTheRest)
{
    const std::vector<ByteRange> three{{0, 512}, {1024, 1536}, {2048, 2049}};
    EXPECT_EQ(describeRanges({{10, 20}}, 1), "bytes 10 to 19");
    EXPECT_EQ(describeRanges({{0, 512}, {1024, 1536}}, 2), "bytes 0 to 511 and 1024 to 1535");
    EXPECT_EQ(describeRanges(three, 3), "bytes 0 to 511, 1024 to 1535 and 2048 to 2048");
    EXPECT_EQ(describeRanges(three, 1000),
              "bytes 0 to 511, 1024 to 1535, 2048 to 2048 and 997 more");
}

join::JoinPlan planOf(std::vector<std::int64_t> sizes, std::int64_t block, std::int64_t offset = 0)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        names.push_back("m" + std::to_string(i));
    return join::makePlan({names, block, offset}, "out", std::move(sizes));
}

TEST(PlanReport, WarnsOfEveryLaterMemberOfAnotherLengthInListOrder)
{
    const std::vector<std::string> names{"a", "b", "c", "d"};
    // Three stripes of 100-byte blocks; c lacks its last two blocks, whose
    // places d's bytes follow; b is longer than the stripes reach.
    const join::JoinPlan plan = planOf({300, 350, 100, 300}, 100);
    EXPECT_EQ(lengthWarnings(plan, names),
              (std::vector<std::string>{
                  "\"b\" is longer than the first image (350 bytes, not 300): its bytes 300 to "
                  "349 (50 bytes) will be ignored",
                  "\"c\" is shorter than the first image (100 bytes, not 300): the output will "
                  "hold zeros in its place, 200 bytes in 2 ranges: bytes 600 to 699 and 1000 to "
                  "1099"}));
    EXPECT_TRUE(lengthWarnings(planOf({300, 300}, 100), {"a", "b"}).empty());
}

TEST(PlanReport, RefusesOnlyAFirstMemberWithNothingToJoin)
{
    EXPECT_EQ(refusal(planOf({0, 100}, 512), "a"),
              "\"a\", the first image, is empty: there is nothing to join");
    EXPECT_EQ(refusal(planOf({512, 1000}, 512, 512), "a"),
              "\"a\" has nothing after the offset of 512 bytes: there is nothing to join");
    EXPECT_EQ(refusal(planOf({1, 0}, 512), "a"), "");
}

TEST(UnreadableLog, MergesAdjacentAreasOnEachMemberAndInTheOutput)
{
    UnreadableLog log(2);
    // Two sectors of member 1 that meet on the member but not in the output,
    // then one of member 0.
    log.add({1, 512, 1536, 512});
    log.add({1, 1024, 3072, 512});
    log.add({0, 4096, 8192, 512});
    log.add({0, 4608, 8704, 100});
    EXPECT_EQ(log.member(1), (std::vector<ByteRange>{{512, 1536}}));
    EXPECT_EQ(log.member(0), (std::vector<ByteRange>{{4096, 4708}}));
    EXPECT_EQ(log.output(), (std::vector<ByteRange>{{1536, 2048}, {3072, 3584}, {8192, 8804}}));
    EXPECT_EQ(log.bytes(), 1636);
    EXPECT_EQ(log.lines({"a", "b"}),
              (std::vector<std::string>{"\"a\": 612 bytes, bytes 4096 to 4707",
                                        "\"b\": 1024 bytes, bytes 512 to 1535",
                                        "the output, as zeros: 1636 bytes, bytes 1536 to 2047, "
                                        "3072 to 3583 and 8192 to 8803"}));
}

// A parity row's lost areas come in member order, which is not their order
// in the output: the log keeps each list in order of position, merged.
TEST(UnreadableLog, PutsAreasThatComeOutOfOrderInPlace)
{
    UnreadableLog log(3);
    log.add({2, 4096, 12288, 1024});
    log.add({0, 4096, 8192, 1024});
    log.add({1, 0, 9216, 3072});   // between the two, meeting both
    log.add({0, 0, 512, 512});     // before everything
    log.add({0, 2048, 100, 10});   // inside nothing, first of all
    EXPECT_EQ(log.output(), (std::vector<ByteRange>{{100, 110}, {512, 1024}, {8192, 13312}}));
    EXPECT_EQ(log.member(0), (std::vector<ByteRange>{{0, 512}, {2048, 2058}, {4096, 5120}}));
    std::ostringstream map;
    log.writeMapfile(map, 16384, 16384, "quillomere-join 1.0.0");
    EXPECT_NE(map.str().find("#      pos        size  status\n"
                             "0x00000000  0x00000064  +\n"
                             "0x00000064  0x0000000A  -\n"
                             "0x0000006E  0x00000192  +\n"
                             "0x00000200  0x00000200  -\n"
                             "0x00000400  0x00001C00  +\n"
                             "0x00002000  0x00001400  -\n"
                             "0x00003400  0x00000C00  +\n"),
              std::string::npos)
        << map.str();
}

// A member lost from a striped set has an area in every stripe: the lines
// name the first few and count the rest, as the length warnings do.
TEST(UnreadableLog, ListsTheFirstRangesAndCountsTheRest)
{
    UnreadableLog log(2);
    for (std::int64_t stripe = 0; stripe < 1000; ++stripe)
        log.add({1, stripe * 512, stripe * 1024 + 512, 512});
    EXPECT_EQ(log.output().size(), 1000u);
    EXPECT_EQ(log.lines({"a", "b"}),
              (std::vector<std::string>{
                  "\"b\": 512000 bytes, bytes 0 to 511999",
                  "the output, as zeros: 512000 bytes, bytes 512 to 1023, 1536 to 2047, 2560 to "
                  "3071 and 997 more"}));
}

TEST(UnreadableLog, WritesTheOutputAsADdrescueMapfile)
{
    UnreadableLog log(2);
    log.add({0, 0, 512, 512});
    log.add({1, 0, 4096, 1024});
    std::ostringstream finished;
    log.writeMapfile(finished, 10000, 10000, "quillomere-join 1.0.0");
    EXPECT_EQ(finished.str(), "# Mapfile. Created by quillomere-join 1.0.0\n"
                              "# current_pos  current_status  current_pass\n"
                              "0x00002710     +               1\n"
                              "#      pos        size  status\n"
                              "0x00000000  0x00000200  +\n"
                              "0x00000200  0x00000200  -\n"
                              "0x00000400  0x00000C00  +\n"
                              "0x00001000  0x00000400  -\n"
                              "0x00001400  0x00001310  +\n");

    // A cancelled join leaves the rest not tried.
    std::ostringstream cancelled;
    UnreadableLog(2).writeMapfile(cancelled, 4096, 10000, "quillomere-join 1.0.0");
    EXPECT_NE(cancelled.str().find("0x00001000     ?               1\n"), std::string::npos);
    EXPECT_NE(cancelled.str().find("#      pos        size  status\n"
                                   "0x00000000  0x00001000  +\n"
                                   "0x00001000  0x00001710  ?\n"),
              std::string::npos)
        << cancelled.str();

    // A run that failed in a stripe after finding an area in it: the area
    // stays bad, and the bytes on both sides of it were never written.
    std::ostringstream failed;
    log.writeMapfile(failed, 2048, 10000, "quillomere-join 1.0.0");
    EXPECT_NE(failed.str().find("#      pos        size  status\n"
                                "0x00000000  0x00000200  +\n"
                                "0x00000200  0x00000200  -\n"
                                "0x00000400  0x00000400  +\n"
                                "0x00000800  0x00000800  ?\n"
                                "0x00001000  0x00000400  -\n"
                                "0x00001400  0x00001310  ?\n"),
              std::string::npos)
        << failed.str();
}

} // namespace
} // namespace quill::cli
