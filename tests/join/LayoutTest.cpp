/*
 * Checks where a StripeMap puts every byte, from member sizes alone: no image file is opened, and
 * where real bytes are needed they are split in memory by the reference striper. The small plain
 * layouts are compared with drawings written out by hand, random ones with the map's own answers
 * turned round: place against locate, zeroRanges against zeroBytes and the drawing. The tests of
 * the level table then look up each output byte in the reference images. drawOutput and drawRows
 * turn a map into a string so that a whole layout compares in one step. The random generators have
 * fixed seeds, so a failing round comes back on the next run with the same numbers.
 */
#include "join/Layout.h"
#include "join/layout/RowCode.h"
#include "tests/support/ReferenceStriper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

namespace quill::join {
namespace {

// Builds the joined image of members whose bytes are their index + 1, zeros
// in the gaps, from the map's blocks; 0 marks a byte no block covered.
std::string drawOutput(const StripeMap& map)
{
    // A byte no block covers keeps the value '\0', which differs from the character '0' drawn for
    // a zero filled in, so a hole in the map cannot pass for a gap that was meant.
    std::string out(static_cast<std::size_t>(map.outputSize()), '\0');
    std::int64_t covered = 0;
    for (std::int64_t k = 0; k < map.stripeCount(); ++k) {
        for (std::size_t i = 0; i < map.memberCount(); ++i) {
            const BlockPlace block = map.place(i, k);
            // The walk goes stripe by stripe and, within one, in member order, and each block has
            // to begin where the last one ended. That holds for plain striping only; a layout that
            // rotates its blocks would fail here. The check is an EXPECT because a fatal assertion
            // needs a function that returns void.
            EXPECT_EQ(block.outputPosition, covered) << "block " << i << " of stripe " << k;
            // length is the room a block takes in the output, dataLength how much of it the member
            // can supply; the rest is drawn as zeros. With blocks of 2 and a member of 1 byte, the
            // first block has length 2 and dataLength 1 and is drawn as "20". One character a
            // member is enough for nine members.
            for (std::int64_t j = 0; j < block.length; ++j) {
                out[static_cast<std::size_t>(block.outputPosition + j)] =
                    j < block.dataLength ? static_cast<char>('1' + i) : '0';
            }
            covered += block.length;
        }
    }
    EXPECT_EQ(covered, map.outputSize());
    return out;
}

// One layout and its expected drawing. The sizes are those of the whole members, with the offset
// still in them: two members of 7 bytes at offset 3 have 4 bytes each to give.
struct Case {
    const char* what;
    std::int64_t block;
    std::int64_t offset;
    std::vector<std::int64_t> sizes;
    std::int64_t stripes;
    std::string output; // member number per byte, 0 for a zero filled in
};

TEST(StripeMapTest, PlacesEveryBlockAsTheJoinWritesIt)
{
    // The first member sets the number of stripes, its bytes after the offset divided by the block
    // and rounded up: {3, 9} with blocks of 2 gives 2 stripes. In the last stripe a later member
    // still gives up to a whole block, but one that falls short is filled only up to the first's
    // length there: {7, 5, 7} with blocks of 4 ends in 3 bytes, then 1 byte and 2 zeros, then 3
    // bytes. Zeros that nothing follows are left out, as {4, 2} shows.
    const std::vector<Case> cases{
        {"equal members", 2, 0, {4, 4}, 2, "11221122"},
        {"equal members ending inside a block",
         4,
         0,
         {6, 6},
         2,
         "1111222211"
         "22"},
        {"first longer by a partial block",
         4,
         0,
         {8, 6},
         2,
         "11112222"
         "111122"},
        {"second ends a block early: nothing follows",
         2,
         0,
         {4, 2},
         2,
         "11221"
         "1"},
        {"middle member short: zeros keep the third in place",
         2,
         0,
         {4, 1, 4},
         2,
         "1120331100"
         "33"},
        {"second empty",
         2,
         0,
         {4, 0, 4},
         2,
         "1100331100"
         "33"},
        {"second longer: its extra bytes are not read",
         2,
         0,
         {3, 9},
         2,
         "112212"
         "2"},
        {"last stripe: a later member longer than the first",
         4,
         0,
         {5, 8},
         2,
         "111122221"
         "2222"},
        {"last stripe: a member shorter than the first's block there",
         4,
         0,
         {7, 5, 7},
         2,
         "111122223333"
         "111"
         "200"
         "333"},
        {"offset skips the start of every member", 2, 3, {7, 7}, 2, "11221122"},
        {"offset beyond the first member", 2, 8, {7, 20}, 0, ""},
        {"empty first member", 2, 0, {0, 8}, 0, ""},
        {"negative size counts as empty",
         2,
         0,
         {4, -1, 4},
         2,
         "1100331100"
         "33"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StripeMap map(c.block, c.offset, c.sizes);
        EXPECT_EQ(map.stripeCount(), c.stripes);
        EXPECT_EQ(drawOutput(map), c.output);
    }
}

TEST(StripeMapTest, BytesAfterWholeStripesAreAPrefixOfTheOutput)
{
    // Ten bytes in blocks of 4 make 3 stripes. The first two take 12 bytes each, the short
    // member's gaps included. In the last one the first and third members have 2 bytes left and
    // the second none, so 2 zeros stand between them and the stripe takes 6.
    const StripeMap map(4, 0, {10, 3, 10});
    EXPECT_EQ(map.stripeCount(), 3);
    EXPECT_EQ(map.bytesAfter(0), 0);
    EXPECT_EQ(map.bytesAfter(1), 12);
    EXPECT_EQ(map.bytesAfter(2), 24);
    // The count after the last stripe is the real end of the output, 30, and not 3 times 12: the
    // last stripe may be shorter than the others.
    EXPECT_EQ(map.bytesAfter(3), map.outputSize());
    EXPECT_EQ(map.outputSize(), 24 + 2 + 2 + 2);
}

TEST(StripeMapTest, ZeroRangesListWhatAShortMemberLacks)
{
    const StripeMap map(4, 0, {16, 5, 16});
    std::int64_t total = 0;
    // Ranges are half open and in output positions. The member's second block starts at 12 + 4 =
    // 16 and holds its fifth and last byte there, so zeros run from 17 to 20; its blocks of the
    // next two stripes, at 28 and 40, are zeros throughout. The second argument limits how many
    // ranges are listed, while total gets the number there are, which is why it stays 3 when only
    // 2 are asked for.
    EXPECT_EQ(map.zeroRanges(1, 10, total), (std::vector<ByteRange>{{17, 20}, {28, 32}, {40, 44}}));
    EXPECT_EQ(total, 3);
    EXPECT_EQ(map.zeroRanges(1, 2, total), (std::vector<ByteRange>{{17, 20}, {28, 32}}));
    EXPECT_EQ(total, 3);
    EXPECT_TRUE(map.zeroRanges(0, 10, total).empty());
    EXPECT_EQ(total, 0);
    // The last member's lack trails the output, where nothing is written.
    const StripeMap tail(4, 0, {16, 16, 5});
    // The block of the last stripe would be 44 to 48, but the output ends at 44, so it is neither
    // listed nor counted.
    EXPECT_EQ(tail.zeroRanges(2, 10, total), (std::vector<ByteRange>{{21, 24}, {32, 36}}));
    EXPECT_EQ(total, 2);
}

TEST(StripeMapTest, LocateFindsTheBlockOfEveryByteOnRandomLayouts)
{
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        const auto members = static_cast<std::size_t>(random() % 5 + 2);
        const std::int64_t block = random() % 9 + 1;
        const std::int64_t offset = random() % 3 == 0 ? random() % 7 : 0;
        std::vector<std::int64_t> sizes;
        for (std::size_t i = 0; i < members; ++i) {
            sizes.push_back(static_cast<std::int64_t>(random() % 60));
        }
        const StripeMap map(block, offset, sizes);
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string drawn = drawOutput(map);
        std::int64_t zeros = 0;
        for (std::size_t i = 0; i < members; ++i) {
            std::int64_t total = 0;
            // The limit of 1000 cuts nothing off: sizes stay below 60, so even blocks of one byte
            // give fewer than 60 stripes. The sum can therefore be held against the number of '0'
            // characters in the drawing, which no member is drawn as, since their digits start at
            // '1'.
            for (const ByteRange& range : map.zeroRanges(i, 1000, total)) {
                zeros += range.end - range.begin;
            }
        }
        EXPECT_EQ(zeros, std::count(drawn.begin(), drawn.end(), '0'));
        for (std::int64_t p = 0; p < map.outputSize(); ++p) {
            // locate gives the whole block around a byte and not the byte itself, so the distance
            // from the block's start tells whether the byte is the member's own or one of the
            // zeros behind its data.
            const BlockPlace found = map.locate(p);
            ASSERT_LE(found.outputPosition, p);
            ASSERT_LT(p, found.outputPosition + found.length);
            const char expected = p - found.outputPosition < found.dataLength
                                      ? static_cast<char>('1' + found.member)
                                      : '0';
            ASSERT_EQ(drawn[static_cast<std::size_t>(p)], expected) << "byte " << p;
        }
        // An offset at or past the end of the first member gives an empty output, and back() on an
        // empty string is undefined.
        if (map.outputSize() > 0) {
            // No zeros trail the output.
            EXPECT_NE(drawn.back(), '0');
        }
        // The blocks the copy places by the short rule are whole and lie
        // where the general one puts them; the next one is not, or is the
        // last stripe's.
        for (std::size_t i = 0; i < members; ++i) {
            const std::int64_t whole = map.wholeBlocks(i);
            for (std::int64_t k = 0; k < whole; ++k) {
                const BlockPlace found = map.place(i, k);
                ASSERT_EQ(found.outputPosition,
                          k * map.stripeBytes() + static_cast<std::int64_t>(i) * block);
                ASSERT_EQ(found.memberPosition, offset + k * block);
                ASSERT_EQ(found.dataLength, block);
                ASSERT_EQ(found.length, block);
            }
            // Together with the loop above this fixes the count from both sides. For sizes {16, 5,
            // 16} and blocks of 4, the second member must answer 1: a count of 2 fails above, as
            // its second block holds one byte, and a count of 0 fails here, as its first block is
            // whole.
            if (whole < map.stripeCount() - 1) {
                EXPECT_LT(map.place(i, whole).dataLength, block) << "member " << i;
            }
        }
    }
}

TEST(StripeMap, CountsTheZeroBytesOfEveryRangeItLists)
{
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        const std::int64_t block = 1 + static_cast<std::int64_t>(random() % 64);
        const std::int64_t offset =
            random() % 3 == 0 ? static_cast<std::int64_t>(random() % 100) : 0;
        std::vector<std::int64_t> sizes;
        // The member count is drawn once, in the loop's first clause; drawn in the condition it
        // would change from pass to pass.
        for (std::size_t i = 0, count = 2 + random() % 4; i < count; ++i) {
            sizes.push_back(static_cast<std::int64_t>(random() % 2000));
        }
        const StripeMap map(block, offset, sizes);
        for (std::size_t member = 0; member < sizes.size(); ++member) {
            std::int64_t total = 0;
            // SIZE_MAX lifts the limit on the list, so that the ranges add up to everything the
            // member lacks. zeroBytes has to give the same sum without a list.
            const std::vector<ByteRange> ranges = map.zeroRanges(member, SIZE_MAX, total);
            std::int64_t bytes = 0;
            for (const ByteRange& range : ranges) {
                bytes += range.end - range.begin;
            }
            EXPECT_EQ(map.zeroBytes(member), bytes) << "round " << round << ", member " << member;
        }
    }
}

// Each row of a parity map drawn as one letter per member: 'P' for the
// parity block, else the volume's block number in the row's order.
std::string drawRows(const StripeMap& map, std::int64_t rows)
{
    std::string drawn;
    for (std::int64_t row = 0; row < rows; ++row) {
        if (row > 0) {
            drawn += ' ';
        }
        for (std::size_t member = 0; member < map.memberCount(); ++member) {
            // dataIndex has no value for the member that holds the row's parity. The digits serve
            // for up to ten data blocks a row.
            const std::optional<std::size_t> index = map.dataIndex(member, row);
            drawn += index ? static_cast<char>('0' + *index) : 'P';
        }
    }
    return drawn;
}

TEST(StripeMapWithParity, RotatesParityAndDataAsTheMdDriver)
{
    // Rows as the md driver writes them (drivers/md/raid5.c, raid5_compute_sector).
    const struct {
        // Five rows are enough to see every rotation come round: with 4 members the fifth row
        // equals the first, with 5 the parity has just been on each member once. In the symmetric
        // layouts the data starts on the member after the parity and wraps, so the second row of
        // left-symmetric is "12P0"; in the asymmetric ones it keeps member order and steps over
        // the parity, as in "01P2".
        const char* name;
        std::size_t members;
        const char* rows;
    } cases[]{
        {"left-asymmetric", 4, "012P 01P2 0P12 P012 012P"},
        {"right-asymmetric", 4, "P012 0P12 01P2 012P P012"},
        {"left-symmetric", 4, "012P 12P0 2P01 P012 012P"},
        {"right-symmetric", 4, "P012 2P01 12P0 012P P012"},
        {"ls", 3, "01P 1P0 P01 01P 1P0"},
        {"rs", 5, "P0123 3P012 23P01 123P0 0123P"},
        {"la", 5, "0123P 012P3 01P23 0P123 P0123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Level* layout = parityLayoutNamed(c.name);
        ASSERT_NE(layout, nullptr);
        const StripeMap map(4, 0, std::vector<std::int64_t>(c.members, 4 * 5), *layout);
        ASSERT_EQ(map.stripeCount(), 5);
        EXPECT_EQ(drawRows(map, 5), c.rows);
        for (std::int64_t row = 0; row < 5; ++row) {
            // Both directions of the mapping must agree: the redundancy member has no data index,
            // and dataMember followed by dataIndex leads back to the index it began with. The data
            // blocks number one less than the members.
            EXPECT_EQ(map.dataIndex(map.redundancyMember(row), row), std::nullopt);
            for (std::size_t index = 0; index + 1 < c.members; ++index) {
                EXPECT_EQ(map.dataIndex(map.dataMember(row, index), row), index);
            }
        }
    }
    // Pointers are compared, so a short name has to lead to the very same row of the table as the
    // long one. The start of a name is not enough to find a layout.
    EXPECT_EQ(parityLayoutNamed("left-symmetric"), parityLayoutNamed("ls"));
    EXPECT_EQ(parityLayoutNamed("ra")->layoutName, "right-asymmetric");
    EXPECT_EQ(parityLayoutNamed("left"), nullptr);
    EXPECT_EQ(parityLayoutNamed(""), nullptr);
}

TEST(StripeMapWithParity, TakesWholeRowsOfTheShortestMemberAndPlacesEveryDataByte)
{
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        const std::size_t members = 3 + random() % 6;
        const std::int64_t block = 1 + static_cast<std::int64_t>(random() % 9);
        const std::int64_t offset = random() % 2 == 0 ? static_cast<std::int64_t>(random() % 7) : 0;
        const std::vector<const Level*> rows5 = levelsOf(5);
        const Level& layout = *rows5[random() % rows5.size()];
        std::optional<std::size_t> missing;
        if (random() % 3 == 0) {
            missing = random() % members;
        }
        std::vector<std::int64_t> sizes;
        for (std::size_t i = 0; i < members; ++i) {
            // Comparing an index with an empty optional gives unequal, so with no member missing
            // every size is drawn at random.
            sizes.push_back(i == missing ? -1 : static_cast<std::int64_t>(random() % 80));
        }
        SCOPED_TRACE("round " + std::to_string(round));
        const StripeMap map(block, offset, sizes, layout, missing);
        // A row counts only if every member present holds a whole block of it. With blocks of 4
        // and sizes 13, 9 and 20 the members hold 3, 2 and 5 blocks, so there are 2 rows and 2 * 4
        // * 2 = 16 bytes of output. The missing member is passed over, as its size of -1 would
        // bring the count down to 0.
        std::int64_t rows = INT64_MAX;
        for (std::size_t i = 0; i < members; ++i) {
            if (i != missing) {
                rows = std::min(rows, std::max<std::int64_t>(sizes[i] - offset, 0) / block);
            }
        }
        ASSERT_EQ(map.stripeCount(), rows);
        ASSERT_EQ(map.outputSize(), rows * block * static_cast<std::int64_t>(members - 1));
        // Every output byte is covered once, by a data block of its row at
        // the member position of that row.
        std::vector<int> covered(static_cast<std::size_t>(map.outputSize()), 0);
        for (std::int64_t row = 0; row < rows; ++row) {
            std::size_t parityBlocks = 0;
            for (std::size_t member = 0; member < members; ++member) {
                const BlockPlace place = map.place(member, row);
                ASSERT_EQ(place.memberPosition, offset + row * block);
                ASSERT_EQ(place.dataLength, block);
                // A parity block is a full block in its member, hence the dataLength checked
                // above, but takes no room in the output, hence the length of 0. It must be left
                // out of the coverage count.
                if (place.parity) {
                    ++parityBlocks;
                    EXPECT_EQ(place.length, 0);
                    EXPECT_EQ(member, map.redundancyMember(row));
                    continue;
                }
                ASSERT_EQ(place.length, block);
                for (std::int64_t j = 0; j < block; ++j) {
                    ++covered[static_cast<std::size_t>(place.outputPosition + j)];
                    const BlockPlace found = map.locate(place.outputPosition + j);
                    ASSERT_EQ(found.member, member);
                    ASSERT_EQ(found.stripe, row);
                }
            }
            EXPECT_EQ(parityBlocks, 1u);
        }
        // Counting the ones catches both faults at once: a byte left out stays at 0 and a byte
        // placed twice reaches 2.
        EXPECT_EQ(std::count(covered.begin(), covered.end(), 1),
                  static_cast<std::ptrdiff_t>(covered.size()));
        std::int64_t total = -1;
        // Rows end with the shortest member, so a parity map has no gaps to fill, however much the
        // sizes differ.
        for (std::size_t member = 0; member < members; ++member) {
            EXPECT_TRUE(map.zeroRanges(member, 10, total).empty());
            EXPECT_EQ(map.zeroBytes(member), 0);
        }
    }
}

TEST(StripeMapWithParity, RefusesWhatIsNoParityArray)
{
    const Level& ls = *parityLayoutNamed("ls");
    // Two members are too few for this level; in the next line there are three, and the missing
    // one is given as index 3, one past the last.
    EXPECT_THROW(StripeMap(4, 0, {8, 8}, ls), std::invalid_argument);
    EXPECT_THROW(StripeMap(4, 0, {8, 8, 8}, ls, 3), std::invalid_argument);
}

TEST(StripeMapTest, AMissingMemberKeepsItsPlacesAsLongAsTheFirstOrInWholeBlocks)
{
    // Lost in the middle: as long as the first.
    EXPECT_EQ(drawOutput(StripeMap(2, 0, {4, -1, 3}, PlainStriping, 1)), "112233" "1122" "3");
    // Lost first: whole blocks up to the longest other's last, so that the
    // blocks after it in the last stripe keep their places.
    EXPECT_EQ(drawOutput(StripeMap(2, 0, {-1, 3, 5}, PlainStriping, 0)), "112233" "112033" "11003");
    // The other member's 250 bytes reach into a third block, so the lost first member counts as
    // 300 bytes. Its last block fills 400 to 500 and the other's last 50 bytes follow, up to 550.
    // Counted as 250 bytes long it would move them to 450.
    const StripeMap lostFirst(100, 0, {-1, 250}, PlainStriping, 0);
    EXPECT_EQ(lostFirst.place(1, 2).outputPosition, 500);
    EXPECT_EQ(lostFirst.outputSize(), 550);
}

// Every row of the level table, over members of equal size from a volume
// the reference striper split: each output byte is found at the member and
// position the map names, the map takes the reference's whole rows, each
// member block's role agrees with where the map puts data and redundancy,
// and the redundancy checks as the row's code says.
TEST(LevelTable, EveryRowPlacesTheVolumeAsTheReferenceStriper)
{
    std::mt19937 random(17);
    for (const Level* level : levels()) {
        for (std::size_t members = std::max<std::size_t>(level->fewestMembers, 2);
             members <= level->fewestMembers + 4; ++members) {
            for (const std::int64_t block : {1, 3, 512}) {
                const std::int64_t offset = random() % 2 == 0 ? 0 : 7;
                SCOPED_TRACE("md level " + std::to_string(level->mdLevel) + " " +
                             std::string(level->layoutName) + ", " + std::to_string(members) +
                             " members, block " + std::to_string(block) + ", offset " +
                             std::to_string(offset));
                const std::optional<quill::test::ReferenceShape> shape =
                    quill::test::referenceShape(level->mdLevel, level->layoutName, members);
                ASSERT_TRUE(shape) << "the reference striper lacks this level";
                const auto rowBytes = static_cast<std::int64_t>(
                    quill::test::referenceRowBytes(*shape, static_cast<std::size_t>(block)));
                // A layout that moves by one member a row goes round twice and begins a third
                // time, so a rotation that only holds for the first round shows.
                const std::int64_t rows = 2 * static_cast<std::int64_t>(members) + 1;
                std::string volume(static_cast<std::size_t>(rows * rowBytes), '\0');
                for (char& byte : volume) {
                    byte = static_cast<char>(random());
                }
                const std::vector<std::string> images = quill::test::stripeLevel(
                    volume, level->mdLevel, level->layoutName, members,
                    static_cast<std::size_t>(block), static_cast<std::size_t>(offset));
                std::vector<std::int64_t> sizes;
                for (const std::string& image : images) {
                    sizes.push_back(static_cast<std::int64_t>(image.size()));
                }
                const StripeMap map(block, offset, sizes, *level);
                ASSERT_EQ(map.stripeCount(), rows);
                ASSERT_EQ(map.outputSize(), static_cast<std::int64_t>(volume.size()));
                ASSERT_EQ(map.stripeBytes(), rowBytes);
                for (std::int64_t at = 0; at < map.outputSize(); ++at) {
                    const BlockPlace place = map.locate(at);
                    ASSERT_FALSE(place.parity);
                    // memberPosition counts from the start of the image, with the offset in it, so
                    // it indexes the reference image directly once the distance into the block is
                    // added.
                    const std::int64_t from = place.memberPosition + at - place.outputPosition;
                    ASSERT_EQ(images[place.member][static_cast<std::size_t>(from)],
                              volume[static_cast<std::size_t>(at)])
                        << "output byte " << at;
                }
                const Arrangement& arrangement = map.arrangement();
                for (std::int64_t row = 0; row < rows; ++row) {
                    std::vector<std::uint8_t> weights;
                    for (std::size_t i = 0; i < arrangement.dataBlocks(); ++i) {
                        // The weights are gathered in the order of the row's data blocks, for the
                        // code's check further down. In the same pass role must turn each copy's
                        // spot back into the row, index and copy it came from.
                        weights.push_back(arrangement.weight(row, i));
                        for (std::size_t copy = 0; copy < arrangement.copies(); ++copy) {
                            const Spot spot = arrangement.data(row, i, copy);
                            EXPECT_EQ(arrangement.role(spot.member, spot.block),
                                      (Role{row, i, copy, false}));
                        }
                    }
                    for (std::size_t r = 0; r < arrangement.redundancyBlocks(); ++r) {
                        const Spot spot = arrangement.redundancy(row, r);
                        EXPECT_EQ(arrangement.role(spot.member, spot.block),
                                  (Role{row, r, 0, true}));
                    }
                    // Every block of the row, in each part of every member,
                    // in exactly one of the code's groups and within the
                    // row's blocks of its part, and each group checks.
                    std::vector<std::pair<std::size_t, std::int64_t>> spots;
                    for (const std::vector<Spot>& group : arrangement.codeGroups(row)) {
                        std::vector<const void*> blocks;
                        for (const Spot& spot : group) {
                            spots.emplace_back(spot.member, spot.block);
                            // A member's blocks may be divided into parts, each with its own run
                            // of blocksPerRow blocks for every row. The spot must lie in the run
                            // that belongs to this row, in the part it is said to be in.
                            const std::int64_t first =
                                arrangement.partStart(arrangement.partOf(spot, row)) +
                                row * arrangement.blocksPerRow();
                            EXPECT_TRUE(first <= spot.block &&
                                        spot.block < first + arrangement.blocksPerRow());
                            blocks.push_back(images[spot.member].data() + offset +
                                             spot.block * block);
                        }
                        EXPECT_TRUE(
                            level->code->check(blocks, static_cast<std::size_t>(block), weights))
                            << "row " << row;
                    }
                    // std::unique finds only neighbours that are equal, so the spots are sorted
                    // first. With no spot twice, the right number of them below proves that none
                    // is left out.
                    std::sort(spots.begin(), spots.end());
                    EXPECT_EQ(std::unique(spots.begin(), spots.end()), spots.end());
                    EXPECT_EQ(spots.size(), members * arrangement.parts() *
                                                static_cast<std::size_t>(arrangement.blocksPerRow()))
                        << "row " << row;
                }
            }
        }
    }
}

// md's zones over members of random sizes, a part chunk at each member's
// end that md leaves out: every output byte found where the kernel's
// arithmetic, written out in the reference striper, put it.
TEST(LevelTable, MdZonesPlaceEveryByteAsTheKernelMapsIt)
{
    std::mt19937 random(23);
    for (const char* name : {"original", "alternate"}) {
        const Level* level = levelNamed(0, name);
        ASSERT_NE(level, nullptr) << name;
        for (int round = 0; round < 60; ++round) {
            const std::size_t members = 2 + random() % 5;
            const std::int64_t block = std::vector<std::int64_t>{1, 4, 512}[random() % 3];
            const std::int64_t offset = random() % 2 == 0 ? 0 : 5;
            std::vector<std::size_t> chunks;
            // Unlike plain striping, the volume holds every whole chunk of every member: members
            // of 3 and 1 chunks give 4, two side by side and then two from the longer member
            // alone.
            std::size_t total = 0;
            for (std::size_t m = 0; m < members; ++m) {
                chunks.push_back(1 + random() % 7);
                total += chunks.back();
            }
            SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round));
            std::string volume(total * static_cast<std::size_t>(block), '\0');
            for (char& byte : volume) {
                byte = static_cast<char>(random());
            }
            std::vector<std::string> images =
                quill::test::stripeZones(volume, chunks, static_cast<std::size_t>(block),
                                         std::string_view(name) == "original",
                                         static_cast<std::size_t>(offset));
            std::vector<std::int64_t> sizes;
            for (std::string& image : images) {
                // What md leaves out: less than a chunk.
                image.append(static_cast<std::size_t>(random() % block), 'x');
                // The size is taken with the tail in it, so the map itself has to drop the part
                // chunk; the output size below shows whether it did.
                sizes.push_back(static_cast<std::int64_t>(image.size()));
            }
            const StripeMap map(block, offset, sizes, *level);
            ASSERT_EQ(map.outputSize(), static_cast<std::int64_t>(volume.size()));
            for (std::int64_t at = 0; at < map.outputSize(); ++at) {
                const BlockPlace place = map.locate(at);
                const std::int64_t from = place.memberPosition + at - place.outputPosition;
                ASSERT_EQ(images[place.member][static_cast<std::size_t>(from)],
                          volume[static_cast<std::size_t>(at)])
                    << "output byte " << at;
            }
            // Row by row, the members' places tile the output in order.
            std::int64_t covered = 0;
            for (std::int64_t row = 0; row < map.stripeCount(); ++row) {
                std::vector<std::pair<std::int64_t, std::int64_t>> places;
                for (std::size_t m = 0; m < members; ++m) {
                    const BlockPlace place = map.place(m, row);
                    EXPECT_FALSE(place.parity);
                    EXPECT_EQ(place.dataLength, place.length);
                    // A member whose chunks have run out has no length in the later rows. The rest
                    // are sorted by output position before they are compared, so the tiling does
                    // not depend on the order of the members within a row.
                    if (place.length > 0) {
                        places.emplace_back(place.outputPosition, place.length);
                    }
                }
                std::sort(places.begin(), places.end());
                for (const auto& [position, length] : places) {
                    ASSERT_EQ(position, covered) << "row " << row;
                    covered += length;
                }
                EXPECT_EQ(map.bytesAfter(row + 1), covered);
            }
            EXPECT_EQ(covered, map.outputSize());
            std::int64_t total0 = -1;
            for (std::size_t m = 0; m < members; ++m) {
                // Members of unequal size leave no gaps here, as rows go on with the members that
                // still have chunks.
                EXPECT_EQ(map.zeroBytes(m), 0);
                EXPECT_TRUE(map.zeroRanges(m, 4, total0).empty());
            }
        }
    }
}

// md's near copies over a member count they do not divide: md counts the
// array's chunks over all members (their whole chunks times N over C), so
// the last row of the join holds what is left, and each chunk's copies run
// on from one member block row into the next.
TEST(LevelTable, NearCopiesOverAnotherCountEndWithMdsLastChunk)
{
    const Level& n3 = *levelNamed(10, "n3");
    // 4 members of 5 chunks: 20 slots, 6 chunks of 3 copies; rows of 4.
    const StripeMap map(2, 0, {10, 10, 11, 10}, n3);
    // A row holds 4 chunks, whose 12 copies fill 3 blocks on each member. The 6 chunks thus make
    // one full row and one of 2. The odd byte of the third member is less than a chunk and adds
    // nothing.
    EXPECT_EQ(map.stripeCount(), 2);
    EXPECT_EQ(map.outputSize(), 6 * 2);
    const Arrangement& arrangement = map.arrangement();
    EXPECT_EQ(arrangement.dataBlocksIn(1), 2u);
    // Chunk 1 (slots 3, 4, 5): member 3 of block 0, then members 0 and 1
    // of block 1.
    EXPECT_EQ(arrangement.data(0, 1, 0), (Spot{3, 0}));
    // Slot s lies on member s % 4 in block s / 4, so slot 4, the second copy, is member 0 of block
    // 1.
    EXPECT_EQ(arrangement.data(0, 1, 1), (Spot{0, 1}));
    EXPECT_EQ(arrangement.data(0, 1, 2), (Spot{1, 1}));
    // Chunk 5, the last (slots 15, 16, 17): member 3 of block 3, members 0
    // and 1 of block 4; slots 18 and 19 hold nothing.
    EXPECT_EQ(arrangement.data(1, 1, 2), (Spot{1, 4}));
    EXPECT_EQ(arrangement.role(2, 4), std::nullopt);
    // Output byte 10 is the first of chunk 5. locate names its first copy, slot 15: member 3,
    // block 3, at byte 6 of that member.
    EXPECT_EQ(map.locate(5 * 2).member, 3u);
    EXPECT_EQ(map.locate(5 * 2).memberPosition, 3 * 2);
}

} // namespace
} // namespace quill::join
