/*
 * Checks how much of a batch of stripes may be written when the reads of some members stopped
 * early. Each table row gives a layout, a range of stripes and how far each member was read. The
 * test builds a StripeMap from the layout, hands it to planBatchWrite and compares the whole
 * result.
 */
#include "JoinTestSupport.h"

#include "join/BatchPlan.h"

#include <gtest/gtest.h>

#include <ostream>

namespace quill::join {

// GoogleTest finds this by argument type to print a mismatch, which would fail inside the unnamed
// namespace.
std::ostream& operator<<(std::ostream& out, const BatchWrite& write)
{
    out << write.stripes << " stripes, " << write.bytes << " bytes";
    // Tests presence, not value, so member 0 is printed too.
    if (write.failedMember) {
        out << ", stopped by member " << *write.failedMember;
    }
    return out;
}

namespace {

constexpr std::int64_t Full = ReadInFull;

struct BatchCase {
    const char* what;
    std::int64_t offset;
    std::vector<std::int64_t> sizes;
    std::int64_t first;
    std::int64_t stripes;
    // One position per member, counted from the member's own start: at offset 50, a read up to 170
    // covers block 0 (50 to 150) but not block 1.
    std::vector<std::int64_t> readTo;
    // Whole stripes are counted from `first`; the bytes also include the blocks ahead of the
    // failing one. With three members and member 1 read to 250, that is 2 * 300 + 100 = 700.
    BatchWrite expected;
};

// Blocks of 100 bytes throughout.
const BatchCase cases[] = {
    {"every read whole", 0, {1000, 1000, 1000}, 0, 5, {Full, Full, Full}, {5, 1500, {}}},
    {"a read failing inside a block stops before that block",
     0,
     {1000, 1000, 1000},
     0,
     5,
     {Full, 250, Full},
     {2, 700, 1}},
    {"two in one stripe: the earlier member stops it",
     0,
     {1000, 1000, 1000},
     0,
     5,
     {250, Full, 200},
     {2, 600, 0}},
    {"a later member failing in an earlier stripe stops it first",
     0,
     {1000, 1000, 1000},
     0,
     5,
     {450, Full, 310},
     {3, 1100, 2}},
    {"a failure past the batch leaves it whole",
     0,
     {1000, 1000, 1000},
     0,
     5,
     {600, Full, Full},
     {5, 1500, {}}},
    {"a batch starting inside its window",
     0,
     {1000, 1000, 1000},
     3,
     4,
     {Full, 450, Full},
     {1, 400, 1}},
    {"a member whose bytes end inside a block is whole there",
     0,
     {1000, 450, 1000},
     0,
     5,
     {Full, 450, Full},
     {5, 1500, {}}},
    {"the last stripe, cut where the first member ends",
     0,
     {950, 1000, 900},
     8,
     2,
     {Full, 960, Full},
     {1, 350, 1}},
    {"the whole last stripe ends with the last byte read",
     0,
     {950, 1000, 900},
     8,
     2,
     {Full, Full, Full},
     {2, 450, {}}},
    {"an offset moves every block on its member", 50, {1050, 1050}, 0, 4, {Full, 170}, {1, 300, 1}},
    {"stripes past the plan add nothing",
     0,
     {1000, 1000, 1000},
     8,
     5,
     {Full, Full, Full},
     {5, 600, {}}},
};

class BatchPlan : public testing::TestWithParam<BatchCase> {};

TEST_P(BatchPlan, WritesUpToTheFirstBlockInOutputOrderThatLacksBytes)
{
    const BatchCase& c = GetParam();
    const StripeMap map(100, c.offset, c.sizes);
    EXPECT_EQ(planBatchWrite(map, c.first, c.stripes, c.readTo), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchPlan, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<BatchCase>& row) {
                             // Test names may not hold spaces, and the phrases in `what` do.
                             return test::caseName(row.param.what);
                         });

} // namespace
} // namespace quill::join
