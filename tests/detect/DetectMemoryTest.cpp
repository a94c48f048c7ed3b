// What the detection holds in memory for many members with long sparse
// tails: every allocation of this binary is counted (operator new is
// replaced here, so these tests are a binary of their own), and the most
// held at once during one detection is held to a bound. The count is of
// bytes asked for, not of time, so it does not depend on the machine's load.

#include "detect/Detect.h"
#include "tests/detect/TestArrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

namespace {

std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

// Each block carries its size in front of it, for the unsized delete.
constexpr std::size_t Header = alignof(std::max_align_t);

void* counted(std::size_t size)
{
    void* block = std::malloc(size + Header);
    if (block == nullptr)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    const std::int64_t now = held += static_cast<std::int64_t>(size);
    std::int64_t top = peak.load();
    while (now > top && !peak.compare_exchange_weak(top, now)) {
    }
    return static_cast<char*>(block) + Header;
}

void uncounted(void* p) noexcept
{
    if (p == nullptr)
        return;
    void* block = static_cast<char*>(p) - Header;
    held -= static_cast<std::int64_t>(*static_cast<std::size_t*>(block));
    std::free(block);
}

} // namespace

void* operator new(std::size_t size)
{
    return counted(size);
}
void* operator new[](std::size_t size)
{
    return counted(size);
}
// Sorting takes its buffer through the nothrow forms; with a sanitizer
// they would not come through the ones above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return counted(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return counted(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    uncounted(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    uncounted(p);
}
void operator delete(void* p) noexcept
{
    uncounted(p);
}
void operator delete[](void* p) noexcept
{
    uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    uncounted(p);
}

namespace quill::detect::test {
namespace {

namespace fs = std::filesystem;

const fs::path Scratch = fs::path(QUILL_TEST_SCRATCH) / "memory-volumes";

struct Case {
    const char* kind;
    std::int64_t blockSize;
    friend void PrintTo(const Case& c, std::ostream* os)
    {
        *os << c.kind << ", block " << c.blockSize;
    }
};

class SparseTails : public ::testing::TestWithParam<Case> {};

// Sixteen members, each with a 1 TiB hole after its data (a sparse image
// of a large disk whose start alone was written). The README's bound is
// 100 MiB of resident memory for sixteen members; the heap the detection
// asks for must stay well under it, the rest being code, stacks and the
// allocator's own. Each member's continuity sample once took 4 MiB for
// every region measured, whatever of it was a hole: 75 MiB held here.
TEST_P(SparseTails, SixteenMembersHoldLittle)
{
    constexpr std::int64_t Tail = std::int64_t{1} << 40;
    constexpr std::int64_t Bound = 40 << 20;
    const Case c = GetParam();
    const VolumeImage* v = cachedVolume(c.kind, Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "no tools for " << c.kind;
    Array array;
    std::mt19937_64 names(5);
    for (std::size_t i = 0; i < 16; ++i) {
        const std::string name = "tail" + std::to_string(names() % 100000) + ".img";
        array.owned.push_back(
            std::make_unique<StripedMember>(*v, i, 16, c.blockSize, 0, Prefix::Zeros, name, Tail));
        array.truth.images.push_back(name);
        array.given.push_back(array.owned.back().get());
    }
    std::shuffle(array.given.begin(), array.given.end(), names);
    const std::int64_t before = held.load();
    peak = before;
    const Detection d = detectLayout(array.given, [](const std::string&, double) {});
    const std::int64_t most = peak.load() - before;
    RecordProperty("held_mib", static_cast<int>(most >> 20));
    EXPECT_LT(most, Bound) << "the detection held " << (most >> 20) << " MiB at most";
    ASSERT_TRUE(d.found) << d.reason;
    EXPECT_EQ(d.layout.blockSize, c.blockSize);
    EXPECT_EQ(d.layout.offset, 0);
    EXPECT_EQ(d.layout.images, array.truth.images);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SparseTails,
                         ::testing::Values(Case{"gpt-ext4", 4096}, Case{"ntfs", 16384}),
                         [](const ::testing::TestParamInfo<Case>& row) {
                             std::string name = row.param.kind;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + "_" + std::to_string(row.param.blockSize);
                         });

} // namespace
} // namespace quill::detect::test
