/*
 * Tests the XOR, mirror and P+Q row codes directly, then tests workOutRow on top of the XOR and
 * mirror codes. The direct tests build rows of seeded bytes, work out parity with plain byte
 * loops, damage blocks and expect the codes to notice or restore them. The table tests take a
 * RowCase, apply its flip, mark its lacking areas, run workOutRow over pointers to the blocks,
 * then compare the outcome and, where the case allows it, the bytes. Those pointers are gathered
 * once per row, so a row's vectors must not be resized or moved while they are in use.
 */
#include "join/layout/RowCode.h"
#include "join/layout/RowRebuild.h"
#include "tests/join/JoinTestSupport.h"
#include "tests/support/ReferenceRaid6.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace quill::join {

// Lets gtest print an area readably when an expectation on RowArea fails. It stands outside the
// unnamed namespace, in quill::join, so that lookup by argument type finds it from inside gtest.
// The range is printed half open, and the reason as its enum number.
std::ostream& operator<<(std::ostream& out, const RowArea& area)
{
    return out << "member " << area.member << " [" << area.begin << ", " << area.end << ") why "
               << static_cast<int>(area.why);
}

namespace {

// The same seed gives the same bytes on each run, and a shorter count gives a prefix of a longer
// one. Blocks that must differ from each other therefore need different seeds. Each byte is the
// low eight bits of one draw.
std::vector<std::byte> seeded(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::byte> bytes(count);
    for (std::byte& b : bytes) {
        b = static_cast<std::byte>(random());
    }
    return bytes;
}

// With misalign 5 and two sources, the sources start 5 and 10 bytes past an aligned address, each
// taken modulo RowAlignment. In place, the target takes the first source's pointer and so its
// offset too.
struct XorCase {
    const char* what;
    std::size_t sources;
    std::size_t length;
    std::size_t misalign; // bytes each pointer stands off the alignment, times its index
    bool inPlace;         // the target is the first source
};

// Lengths about ISA-L's 32- and 64-byte steps and the word loop's 8, pointers
// on and off its alignment, one source to many, the target one of them.
const XorCase xorCases[] = {
    {"one source is a copy", 1, 100, 0, false},
    {"two sources aligned, whole steps", 2, 4096, 0, false},
    {"three sources aligned, a tail past the last step", 3, 4096 + 33, 0, false},
    {"five sources aligned, shorter than a step", 5, 17, 0, false},
    {"pointers off the alignment", 4, 1000, 3, false},
    {"pointers off by words", 3, 520, 8, false},
    {"in place, aligned", 3, 8192, 0, true},
    {"in place, off the alignment", 2, 777, 5, true},
    {"nothing to add up", 3, 0, 0, false},
};

TEST(RowXor, IsTheBytewiseXorOfItsSourcesWhereverTheyLie)
{
    for (const XorCase& c : xorCases) {
        SCOPED_TRACE(c.what);
        // Each offset is taken modulo RowAlignment and so stays below it, which means length plus
        // one RowAlignment would already hold the block. The rest is slack.
        const std::size_t room = c.length + RowAlignment * (c.sources + 2);
        std::vector<AlignedBytes> buffers;
        std::vector<const void*> sources;
        for (std::size_t i = 0; i < c.sources; ++i) {
            // The pointers kept in sources outlive later growth of this vector, so an AlignedBytes
            // has to keep its storage when it is moved.
            buffers.emplace_back(room);
            std::byte* at = buffers.back().get() + c.misalign * (i + 1) % RowAlignment;
            const std::vector<std::byte> bytes = seeded(c.length, static_cast<unsigned>(i + 1));
            std::copy(bytes.begin(), bytes.end(), at);
            sources.push_back(at);
        }
        // Worked out before xorOf runs, because an in-place run overwrites the first source and
        // the sum could not be had from the sources afterwards.
        std::vector<std::byte> expected(c.length, std::byte{});
        for (const void* source : sources) {
            for (std::size_t k = 0; k < c.length; ++k) {
                expected[k] ^= static_cast<const std::byte*>(source)[k];
            }
        }
        AlignedBytes out(room);
        // The cast is allowed because the bytes lie in a buffer that was not created const; only
        // the list of sources sees them as const.
        std::byte* target = c.inPlace ? const_cast<std::byte*>(static_cast<const std::byte*>(sources[0]))
                                      : out.get() + c.misalign * 7 % RowAlignment;
        xorOf(sources, target, c.length);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), target));

        // With the XOR among them the blocks add up to zero, and a byte
        // changed anywhere, the tail's last included, shows.
        AlignedBytes parity(room);
        std::byte* p = parity.get() + c.misalign % RowAlignment;
        std::copy(expected.begin(), expected.end(), p);
        std::vector<const void*> row = sources;
        row.push_back(p);
        if (c.inPlace) {
            continue; // the first source now holds the XOR
        }
        // With length 0 this still runs and expects true: no bytes add up to zero.
        EXPECT_TRUE(xorsToZero(row, c.length));
        for (const std::size_t at : {std::size_t{0}, c.length / 2, c.length - 1}) {
            // For length 0 the last position, c.length - 1, wraps round to the largest size_t.
            // Leaving on the first pass keeps it from being used as an index.
            if (c.length == 0) {
                break;
            }
            p[at] ^= std::byte{0x10};
            EXPECT_FALSE(xorsToZero(row, c.length)) << "byte " << at;
            EXPECT_FALSE(XorCode.check(row, c.length, {})) << "byte " << at;
            // The same XOR again restores the byte, so each position is tried with just one byte
            // wrong.
            p[at] ^= std::byte{0x10};
        }
    }
}

TEST(RowCodes, RebuildWhatTheyCanAndCheckTheRow)
{
    // Hides nothing yet, as the file's other Length is declared further down; the two differ in
    // value and type.
    constexpr std::size_t Length = 300;
    std::vector<std::vector<std::byte>> row;
    for (unsigned i = 0; i < 3; ++i) {
        row.push_back(seeded(Length, i));
    }
    std::vector<std::byte> parity(Length, std::byte{});
    for (const auto& block : row) {
        for (std::size_t k = 0; k < Length; ++k) {
            parity[k] ^= block[k];
        }
    }
    row.push_back(parity);
    const std::vector<std::vector<std::byte>> original = row;
    std::vector<void*> blocks;
    for (auto& block : row) {
        blocks.push_back(block.data());
    }
    for (std::size_t lost = 0; lost < row.size(); ++lost) {
        // Filled with a fixed value so that a rebuild that does nothing cannot pass. Comparing the
        // whole row afterwards also shows whether a surviving block was written to.
        std::fill(row[lost].begin(), row[lost].end(), std::byte{0x5a});
        const std::vector<std::size_t> which{lost};
        XorCode.rebuild(blocks, which, Length, {});
        EXPECT_EQ(row, original) << "block " << lost;
    }
    // The argument counts all blocks of the row, parity included: four blocks under XOR can lose
    // one, three copies can lose two.
    EXPECT_EQ(XorCode.canRebuild(4), 1u);
    EXPECT_EQ(NoCode.canRebuild(4), 0u);
    EXPECT_EQ(MirrorCode.canRebuild(3), 2u);

    // Copies: every one the same, any but one had again from it.
    std::vector<std::vector<std::byte>> copies(3, seeded(Length, 9));
    std::vector<void*> copyBlocks;
    for (auto& copy : copies) {
        copyBlocks.push_back(copy.data());
    }
    // The view holds pointers, not bytes, so the changes made to the copies below show through it
    // without building it again.
    const std::vector<const void*> view(copyBlocks.begin(), copyBlocks.end());
    EXPECT_TRUE(MirrorCode.check(view, Length, {}));
    copies[2][Length - 1] ^= std::byte{1};
    EXPECT_FALSE(MirrorCode.check(view, Length, {}));
    // Copy 0 is zeroed and copy 2 still has its last byte changed. Naming both as lost leaves copy
    // 1 as the one source, and both must come out equal to it.
    std::fill(copies[0].begin(), copies[0].end(), std::byte{});
    const std::vector<std::size_t> lostCopies{0, 2};
    MirrorCode.rebuild(copyBlocks, lostCopies, Length, {});
    EXPECT_EQ(copies[0], copies[1]);
    EXPECT_EQ(copies[2], copies[1]);
}

// One weight for each data block; P and Q have none. A weight is the exponent of 2 in the field,
// so with {2, 3, 0, 1} the first block enters Q multiplied by 4 and the third by 1.
struct PqCase {
    const char* what;
    std::vector<std::uint8_t> weights; // by data block
    std::size_t length;
};

// md's weights (0 to D-1, in some order), DDF's (members' own numbers, with
// gaps where P and Q stand), lengths about ISA-L's steps and over a piece.
const PqCase pqCases[] = {
    {"md's weights in order", {0, 1, 2, 3}, 4096},
    {"md's weights turned", {2, 3, 0, 1}, 1000},
    {"DDF's weights with gaps", {0, 1, 4, 5}, 33},
    {"two data blocks", {1, 0}, 17},
    {"longer than a piece", {0, 1, 2}, 64 * 1024 * 2 + 5},
};

// A row of data, P and Q made by the reference's bitwise field.
std::vector<std::vector<std::byte>> pqRow(const PqCase& c, unsigned seed)
{
    std::vector<std::vector<std::byte>> row;
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
        row.push_back(seeded(c.length, seed + static_cast<unsigned>(i)));
    }
    std::vector<std::byte> p(c.length, std::byte{});
    std::vector<std::byte> q(c.length, std::byte{});
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
        const std::uint8_t g = quill::test::gfPower2(c.weights[i]);
        for (std::size_t k = 0; k < c.length; ++k) {
            p[k] ^= row[i][k];
            q[k] ^= static_cast<std::byte>(
                quill::test::gfMultiply(g, static_cast<std::uint8_t>(row[i][k])));
        }
    }
    // P goes next to last and Q last. The test hands the blocks over in this order, and the
    // indexes expected from blame count them the same way.
    row.push_back(p);
    row.push_back(q);
    return row;
}

TEST(PqCode, RebuildsAnyTwoBlocksOfARowAndChecksBoth)
{
    for (const PqCase& c : pqCases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<std::byte>> row = pqRow(c, 5);
        const std::vector<std::vector<std::byte>> original = row;
        std::vector<void*> blocks;
        for (auto& block : row) {
            blocks.push_back(block.data());
        }
        const std::vector<const void*> view(blocks.begin(), blocks.end());
        EXPECT_TRUE(PqCode.check(view, c.length, c.weights));
        EXPECT_EQ(PqCode.canRebuild(row.size()), 2u);
        // Each block alone and each pair: data+data, data+P, data+Q, P+Q.
        for (std::size_t a = 0; a < row.size(); ++a) {
            // Starting b at a makes the first pass lose one block and the later ones a pair, each
            // pair once and in ascending order. Four data blocks make a row of six: 6 single
            // losses and 15 pairs.
            for (std::size_t b = a; b < row.size(); ++b) {
                std::vector<std::size_t> lost{a};
                if (b != a) {
                    lost.push_back(b);
                }
                for (const std::size_t l : lost) {
                    std::fill(row[l].begin(), row[l].end(), std::byte{0x5a});
                }
                PqCode.rebuild(blocks, lost, c.length, c.weights);
                EXPECT_EQ(row, original) << "blocks " << a << " and " << b;
                // The sizes are equal, so the inner vectors reuse their storage and the pointers
                // in blocks and view stay valid. Replacing the vectors by a swap or a move would
                // leave those pointers on the wrong buffers.
                row = original;
            }
        }
        // A byte changed in one block fails the check, and P and Q name
        // that block; changed in two, they name none.
        for (std::size_t a = 0; a < row.size(); ++a) {
            // Two bytes of the same block are changed by different amounts, so blame has to reach
            // the same block from both. The loop runs over P and Q as well, which must be named by
            // their own indexes.
            row[a][c.length / 2] ^= std::byte{0x21};
            row[a][c.length - 1] ^= std::byte{0x03};
            EXPECT_FALSE(PqCode.check(view, c.length, c.weights)) << "block " << a;
            EXPECT_EQ(PqCode.blame(view, c.length, c.weights), std::optional<std::size_t>(a))
                << "block " << a;
            // The neighbour, wrapping from Q to block 0, is changed at byte 0 while block a is
            // changed in the middle and at the end. No single byte position has two errors, so
            // blame must compare positions with each other to find that no one block explains them
            // all.
            const std::size_t other = (a + 1) % row.size();
            row[other][0] ^= std::byte{0x40};
            EXPECT_EQ(PqCode.blame(view, c.length, c.weights), std::nullopt) << "block " << a;
            row = original;
        }
    }
}

// One row of four members: data on 0, 1 and 2, their XOR on 3.
constexpr std::size_t Members = 4;
// Both tables below use this length. Areas and flips in their cases must lie within 0 to 96, and
// Flip{1, 95} is the last byte.
constexpr std::int64_t Length = 96;

struct Flip {
    std::size_t member;
    std::int64_t at;
};

// Input first, from lacking to stopAtLoss, then the outcome expected of workOutRow. The lists are
// compared as vectors, so the order of their areas counts.
struct RowCase {
    const char* what;
    std::vector<RowArea> lacking; // by member and why
    std::optional<Flip> flip;     // a byte changed before the row is worked out
    bool check;
    // In the case that sets it, the loss is given in firstLost while lost stays empty, and the
    // area rebuilt before it is still listed.
    bool stopAtLoss;
    std::vector<RowArea> rebuilt;
    std::vector<RowArea> lost;
    std::optional<RowArea> firstLost;
    bool mismatch;
};

// XOR makes up for one lacking block at each byte. Where member 1 lacks [10, 20) and the parity
// [0, 30), two are lacking just on [10, 20), so only that is lost. Where one member has [0, 32)
// Marked and [16, 32) Read, the area is split at 16 and the second half is told as Read.
const RowCase rowCases[] = {
    {"a whole row agrees", {}, std::nullopt, true, false, {}, {}, std::nullopt, false},
    {"a byte changed shows", {}, Flip{1, 95}, true, false, {}, {}, std::nullopt, true},
    {"unchecked, a byte changed says nothing", {}, Flip{1, 95}, false, false, {}, {},
     std::nullopt, false},
    {"an unreadable area of data is rebuilt and told",
     {{1, 8, 40, Lack::Read}},
     std::nullopt,
     true,
     false,
     {{1, 8, 40, Lack::Read}},
     {},
     std::nullopt,
     false},
    {"the parity's unreadable area is rebuilt and not told",
     {{3, 0, 16, Lack::Marked}},
     std::nullopt,
     true,
     false,
     {},
     {},
     std::nullopt,
     false},
    {"a missing member is rebuilt whole, untold, and the row not checked",
     {{2, 0, Length, Lack::Missing}},
     Flip{0, 3},
     true,
     false,
     {},
     {},
     std::nullopt,
     false},
    {"outside an area the row is still checked",
     {{0, 0, 8, Lack::Read}},
     Flip{2, 50},
     true,
     false,
     {{0, 0, 8, Lack::Read}},
     {},
     std::nullopt,
     true},
    {"a read failing and a mapfile on the same bytes: the read is named",
     {{0, 0, 32, Lack::Marked}, {0, 16, 32, Lack::Read}},
     std::nullopt,
     true,
     false,
     {{0, 0, 16, Lack::Marked}, {0, 16, 32, Lack::Read}},
     {},
     std::nullopt,
     false},
    {"two lacking the same bytes lose them, naming the one that was there to read",
     {{2, 0, Length, Lack::Missing}, {0, 32, 48, Lack::Read}},
     std::nullopt,
     true,
     false,
     {},
     {{0, 32, 48, Lack::Read}, {2, 32, 48, Lack::Missing}},
     RowArea{0, 32, 48, Lack::Read},
     false},
    {"data and parity lacking the same bytes lose the data only",
     {{1, 10, 20, Lack::Read}, {3, 0, 30, Lack::Marked}},
     std::nullopt,
     true,
     false,
     {},
     {{1, 10, 20, Lack::Read}},
     RowArea{1, 10, 20, Lack::Read},
     false},
    {"stopping at the loss leaves the rest unworked",
     {{1, 0, 8, Lack::Read}, {0, 40, 50, Lack::Read}, {2, 40, 50, Lack::Read}},
     std::nullopt,
     true,
     true,
     {{1, 0, 8, Lack::Read}},
     {},
     RowArea{0, 40, 50, Lack::Read},
     false},
};

// The case's areas by member, and in the row's blocks what a reader leaves
// where it could not read.
std::vector<std::vector<LackingArea>> lackingOf(const RowCase& c,
                                                std::vector<std::vector<std::byte>>& row)
{
    std::vector<std::vector<LackingArea>> lacking(row.size());
    for (const RowArea& area : c.lacking) {
        lacking[area.member].push_back(LackingArea{area.begin, area.end, area.why});
        // The filler differs from zero, so a lost area that was left alone does not pass for one
        // that was zeroed. It also overwrites a flip made earlier, so a case's flip should lie
        // outside its areas on that member.
        std::fill(row[area.member].begin() + area.begin, row[area.member].begin() + area.end,
                  std::byte{0xee});
    }
    return lacking;
}

void expectOutcome(const RowOutcome& outcome, const RowCase& c)
{
    EXPECT_EQ(outcome.rebuilt, c.rebuilt);
    EXPECT_EQ(outcome.lost, c.lost);
    EXPECT_EQ(outcome.firstLost, c.firstLost);
    EXPECT_EQ(outcome.mismatch, c.mismatch);
}

class RowTable : public testing::TestWithParam<RowCase> {};

TEST_P(RowTable, WorksOutTheRowFromWhatItsBlocksGive)
{
    const RowCase& c = GetParam();
    std::vector<std::vector<std::byte>> original;
    // The bound m + 1 < Members stops before the parity, which is added as zeros below and then
    // gathers the XOR of the three data blocks.
    for (std::size_t m = 0; m + 1 < Members; ++m) {
        original.push_back(seeded(Length, static_cast<unsigned>(m + 20)));
    }
    original.emplace_back(Length, std::byte{});
    for (std::size_t m = 0; m + 1 < Members; ++m) {
        for (std::int64_t k = 0; k < Length; ++k) {
            original[3][k] ^= original[m][k];
        }
    }
    std::vector<std::vector<std::byte>> row = original;
    if (c.flip) {
        row[c.flip->member][c.flip->at] ^= std::byte{0x80};
    }
    const std::vector<std::vector<LackingArea>> lacking = lackingOf(c, row);
    const bool memberMissing = std::any_of(c.lacking.begin(), c.lacking.end(),
                                           [](const RowArea& a) { return a.why == Lack::Missing; });
    std::vector<std::byte*> blocks;
    for (auto& block : row) {
        blocks.push_back(block.data());
    }
    // Blocks are in member order, so a block's index and its member number are the same in this
    // test.
    const std::size_t order[] = {0, 1, 2, 3};
    // False for the parity: its areas are made good where possible but appear in neither rebuilt
    // nor lost.
    const std::vector<bool> data{true, true, true, false};
    const RowOutcome outcome = workOutRow(XorCode, blocks, order, data, {}, Length, lacking, c.check,
                                          memberMissing, c.stopAtLoss);
    expectOutcome(outcome, c);
    if (c.stopAtLoss || c.flip) {
        return; // the bytes are as far as the work went, or were changed
    }
    // Every data byte is the volume's again, or zeros where it was lost.
    for (std::size_t m = 0; m + 1 < Members; ++m) {
        for (std::int64_t k = 0; k < Length; ++k) {
            bool gone = false;
            // For the case that loses [32, 48) on members 0 and 2, both must hold zeros there,
            // while the rest of the missing member 2 must be back from the XOR. The parity's own
            // bytes are not compared.
            for (const RowArea& area : c.lost) {
                gone = gone || (area.member == m && area.begin <= k && k < area.end);
            }
            ASSERT_EQ(row[m][k], gone ? std::byte{} : original[m][k])
                << "member " << m << " byte " << k;
        }
    }
}

// The test names come from the what texts, and gtest wants names unique within a suite, so two
// cases must not share a text.
INSTANTIATE_TEST_SUITE_P(Rows, RowTable, testing::ValuesIn(rowCases),
                         [](const testing::TestParamInfo<RowCase>& row) {
                             return test::caseName(row.param.what);
                         });

// One block in three copies, on members 0, 1 and 2; member 0 is the one
// whose bytes stand in the output.
constexpr std::size_t Copies = 3;

// A byte is lost only when all three copies lack it. In the last case members 0, 1 and 2 lack [10,
// 20), [0, 30) and [5, 25), which meet on [10, 20); only member 0's area is told.
const RowCase copyCases[] = {
    {"every copy agrees", {}, std::nullopt, true, false, {}, {}, std::nullopt, false},
    {"a copy that differs shows", {}, Flip{2, 40}, true, false, {}, {}, std::nullopt, true},
    {"with one copy missing the other two are still compared",
     {{2, 0, Length, Lack::Missing}},
     Flip{1, 5},
     true,
     false,
     {},
     {},
     std::nullopt,
     true},
    {"with one copy missing two that agree say nothing",
     {{1, 0, Length, Lack::Missing}},
     std::nullopt,
     true,
     false,
     {},
     {},
     std::nullopt,
     false},
    {"the output copy's unreadable area is read from another, and told",
     {{0, 8, 40, Lack::Read}},
     std::nullopt,
     true,
     false,
     {{0, 8, 40, Lack::Read}},
     {},
     std::nullopt,
     false},
    {"another copy's unreadable area is not told",
     {{1, 0, 16, Lack::Marked}},
     std::nullopt,
     true,
     false,
     {},
     {},
     std::nullopt,
     false},
    {"bytes no copy gives are lost",
     {{0, 10, 20, Lack::Read}, {1, 0, 30, Lack::Marked}, {2, 5, 25, Lack::Missing}},
     std::nullopt,
     true,
     false,
     {},
     {{0, 10, 20, Lack::Read}},
     RowArea{0, 10, 20, Lack::Read},
     false},
};

class CopyTable : public testing::TestWithParam<RowCase> {};

TEST_P(CopyTable, WorksOutTheCopiesFromWhatTheyGive)
{
    const RowCase& c = GetParam();
    const std::vector<std::byte> original = seeded(Length, 31);
    std::vector<std::vector<std::byte>> row(Copies, original);
    if (c.flip) {
        row[c.flip->member][c.flip->at] ^= std::byte{0x80};
    }
    const std::vector<std::vector<LackingArea>> lacking = lackingOf(c, row);
    std::vector<std::byte*> blocks;
    for (auto& block : row) {
        blocks.push_back(block.data());
    }
    const std::size_t order[] = {0, 1, 2};
    // Only the first copy counts as data, which is why gaps in the other two are left out of the
    // expected lists.
    const std::vector<bool> data{true, false, false};
    // As the join gives it: the row says nothing unless a copy is there
    // to compare with.
    const RowOutcome outcome =
        workOutRow(MirrorCode, blocks, order, data, {}, Length, lacking, c.check, false, c.stopAtLoss);
    expectOutcome(outcome, c);
    if (c.flip) {
        return;
    }
    for (std::int64_t k = 0; k < Length; ++k) {
        bool gone = false;
        for (const RowArea& area : c.lost) {
            // The member is not compared, unlike in RowTable, because the lost areas in these
            // cases all belong to member 0, the one copy whose bytes are looked at.
            gone = gone || (area.begin <= k && k < area.end);
        }
        ASSERT_EQ(row[0][k], gone ? std::byte{} : original[k]) << "byte " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Mirror, CopyTable, testing::ValuesIn(copyCases),
                         [](const testing::TestParamInfo<RowCase>& row) {
                             return test::caseName(row.param.what);
                         });

} // namespace
} // namespace quill::join
