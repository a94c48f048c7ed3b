/*
 * Checks that a join::View over member images gives back exactly the bytes of the volume that was
 * striped onto them, for plain, zoned, mirrored and parity levels. A test makes a volume, has a
 * reference striper or a plain loop place it on members in a temporary folder, describes them in a
 * join::Layout and compares reads with slices of the volume. Members are lost in three ways: by
 * the word for a missing member, by read errors injected through BadAreas, and by ddrescue
 * mapfiles. The random reads have fixed seeds, so that a failure comes back on the next run.
 */
#include "BadAreas.h"
#include "BadSectors.h"
#include "Reference.h"

#include "../join/JoinTestSupport.h"
#include "tests/support/ReferenceParity.h"
#include "tests/support/ReferenceStriper.h"

#include "common/Error.h"
#include "join/View.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace quill::view::test {
namespace {

using join::View;
using join::test::TempDir;
using quill::test::ParityRotation;

constexpr std::size_t K = 1024;
constexpr std::size_t M = 1024 * K;

// Throws on a name the table lacks, so that the test ends with that name in its message and
// parityLayout() never builds a layout around a null level.
const join::Level* layoutNamed(const std::string& name)
{
    const join::Level* level = join::parityLayoutNamed(name);
    if (level == nullptr) {
        throw std::invalid_argument("no parity layout " + name);
    }
    return level;
}

// md's level numbers, as the table of holes gives them.
constexpr int Raid0 = 0;
constexpr int Raid5 = 5;
constexpr int Raid6 = 6;

// The layout of a parity array: every member present but `missing`, which is
// given as the word that stands for a lost member.
join::Layout parityLayout(std::vector<std::string> paths, std::size_t blockSize, std::size_t offset,
                          const std::string& rotation,
                          std::optional<std::size_t> missing = std::nullopt)
{
    // The lost member keeps its slot in the list, as the positions of the others decide which
    // blocks they hold. The list is taken by value, so the caller's paths stay whole and can serve
    // for the next layout.
    if (missing) {
        paths[*missing] = std::string(join::MissingMember);
    }
    return join::Layout{std::move(paths),
                        static_cast<std::int64_t>(blockSize),
                        static_cast<std::int64_t>(offset),
                        layoutNamed(rotation),
                        missing};
}

// One array of the table: the volume is `rows` rows long but for `short`
// bytes of zeros that pad its last one.
struct ArrayCase {
    const join::Level* level; // a row of the level table
    std::size_t members;
    std::size_t blockSize;
    // Bytes in front of the data area, the same on each member of the array.
    std::size_t offset;
    std::size_t rows;
    // Must be less than a row, so that the volume still reaches into its last one.
    std::size_t shortBy;
};

// Also the source of the test's name, which gtest needs to be unique: arrayCases() makes one case
// for a level and a member count, so those alone tell the cases apart.
std::string describe(const ArrayCase& c)
{
    return "level " + std::to_string(c.level->mdLevel) + " " + std::string(c.level->layoutName) +
           " " + std::to_string(c.members) +
           " members " + std::to_string(c.blockSize) + " offset " + std::to_string(c.offset);
}

// gtest finds this by argument lookup and prints the description on a failure instead of the raw
// bytes of the struct.
void PrintTo(const ArrayCase& c, std::ostream* out)
{
    *out << describe(c);
}

// Every level of the table that keeps redundancy, with every member count
// from its fewest to 8, each with
// every block size from 512 bytes to 1 MiB (1 MiB only with few members, to
// keep the images small), half of them behind an offset that is no multiple
// of the block; one row more than members, so that the parity has stood on
// every member.
std::vector<ArrayCase> arrayCases()
{
    // By member count: the block size for the even rotations, for the odd.
    const std::vector<std::pair<std::size_t, std::size_t>> blocks{{1 * M, 512},    {4 * K, 1 * M},
                                                                  {64 * K, 4 * K}, {512, 64 * K},
                                                                  {4 * K, 512},    {64 * K, 4 * K}};
    std::vector<ArrayCase> cases;
    // Counts only the levels that keep redundancy, so that neighbours among them alternate between
    // the two columns of block sizes whatever other levels stand between them in the table.
    std::size_t turn = 0;
    for (const join::Level* level : join::levels()) {
        if (!level->hasRedundancy()) {
            continue;
        }
        // The table of blocks begins at three members and has six entries, for 3 to 8. A level
        // that could do with two therefore starts at three, and a higher upper bound would need
        // more entries.
        for (std::size_t members = std::max<std::size_t>(level->fewestMembers, 3); members <= 8;
             ++members) {
            const auto& [even, odd] = blocks[members - 3];
            const std::size_t blockSize = turn % 2 == 0 ? even : odd;
            // On turn 0, three members get 1 MiB blocks behind 8192 + 300 = 8492 bytes, and four
            // get 4 KiB blocks with no offset. The next turn swaps which member counts have the
            // offset.
            const std::size_t offset = (turn + members) % 2 == 0 ? 0 : 8 * K + 100 * members;
            // The cut is more than half a block and less than a whole one, so the padding stays
            // inside the last block: with 512-byte blocks and eight members it is 256 + 24 = 280
            // bytes.
            cases.push_back(ArrayCase{level, members, blockSize, offset, members + 1,
                                      blockSize / 2 + 3 * members});
        }
        ++turn;
    }
    return cases;
}

// Holds one array written to disk for the running case. SetUp() builds the members once, and
// layout() then describes the same files with different members lost, which is why the test can go
// through all its losses without striping again.
class ParityArray : public testing::TestWithParam<ArrayCase> {
protected:
    void SetUp() override
    {
        const ArrayCase& c = GetParam();
        const std::optional<quill::test::ReferenceShape> shape =
            quill::test::referenceShape(c.level->mdLevel, c.level->layoutName, c.members);
        // A fatal failure in SetUp() keeps gtest from running the test's body, so the shape is not
        // dereferenced and no half-built array is read.
        ASSERT_TRUE(shape) << "the reference striper lacks this level";
        // Counts data only, without parity or further copies, so that rows times this is the size
        // the view must report.
        rowBytes = quill::test::referenceRowBytes(*shape, c.blockSize);
        volume = memberBytes(c.rows * rowBytes - c.shortBy, static_cast<unsigned>(c.members));
        paths = writeMembers(folder.path(),
                             quill::test::stripeLevel(volume, c.level->mdLevel,
                                                      c.level->layoutName, c.members, c.blockSize,
                                                      c.offset));
        // The members do not record where the volume really ended, so a view serves whole rows.
        // The expected bytes therefore include the zeros after the volume's end.
        padded = volume;
        padded.resize(c.rows * rowBytes, 0);
    }

    // Gives the array with up to two members lost. A second one may be named only together with a
    // first, and only for a level that can lose two.
    join::Layout layout(std::optional<std::size_t> missing,
                        std::optional<std::size_t> alsoMissing = std::nullopt) const
    {
        const ArrayCase& c = GetParam();
        // The name "ls" only satisfies parityLayout(), which wants a parity rotation. The next
        // line puts the case's own level in its place.
        join::Layout layout = parityLayout(paths, c.blockSize, c.offset, "ls", missing);
        layout.level = c.level;
        if (alsoMissing) {
            layout.alsoMissing = alsoMissing;
            layout.images[*alsoMissing] = std::string(join::MissingMember);
        }
        return layout;
    }

    TempDir folder;
    std::size_t rowBytes = 0;
    Bytes volume;
    Bytes padded; // the volume with the zeros of its last row
    std::vector<std::string> paths;
};

TEST_P(ParityArray, ReadsTheVolumeWithEveryMemberAndWithEachOneOrPairMissing)
{
    const ArrayCase& c = GetParam();
    using Lost = std::pair<std::optional<std::size_t>, std::optional<std::size_t>>;
    // The first entry loses nothing. With five members and a level that can lose two, the list
    // comes to 1 + 5 + 10 = 16 layouts, and with a level that can lose one to 6.
    std::vector<Lost> missing{{std::nullopt, std::nullopt}};
    for (std::size_t member = 0; member < c.members; ++member) {
        missing.emplace_back(member, std::nullopt);
        // Where the level can lose two, each pair: data+data, data+P,
        // data+Q and P+Q all fall in some row.
        for (std::size_t other = member + 1; c.level->canLoseMembers(2) && other < c.members;
             ++other) {
            missing.emplace_back(member, other);
        }
    }
    for (const auto& [lost, alsoLost] : missing) {
        SCOPED_TRACE(lost ? "member " + std::to_string(*lost) +
                                (alsoLost ? " and " + std::to_string(*alsoLost) : "") + " missing"
                          : "every member");
        const View view(layout(lost, alsoLost));
        ASSERT_EQ(view.size(), static_cast<std::int64_t>(padded.size()));
        // Asks for 4096 bytes more than there are: a read across the end must come back short,
        // with the volume's bytes and nothing after them.
        EXPECT_EQ(readView(view, 0, view.size() + 4096), padded);

        // Mixes the geometry and the loss into the seed so that the layouts are read at different
        // places. No member has the number 99, so it can stand for no loss.
        std::mt19937_64 random(c.blockSize * 131 + c.members * 7 + lost.value_or(99) +
                               alsoLost.value_or(99) * 1000);
        // May start up to 100 bytes past the end, where the read and the slice must both be empty.
        std::uniform_int_distribution<std::int64_t> position(0, view.size() + 100);
        std::uniform_int_distribution<std::int64_t> length(
            0, 2 * static_cast<std::int64_t>(rowBytes) + 777);
        // Pairs get fewer reads because there are many more of them: eight members have 28 pairs,
        // which makes 280 reads, beside 540 for the nine other layouts.
        for (int i = 0; i < (alsoLost ? 10 : 60); ++i) {
            const std::int64_t at = position(random);
            const std::int64_t count = length(random);
            ASSERT_EQ(readView(view, at, count), slice(padded, at, count))
                << "read of " << count << " bytes at " << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ParityArray, testing::ValuesIn(arrayCases()),
                         [](const testing::TestParamInfo<ArrayCase>& row) {
                             // gtest accepts only letters, digits and underscores in a case's
                             // name, so the description cannot be used as it is.
                             return join::test::caseName(describe(row.param));
                         });

// md's zones over members of several sizes read in place: every read, of
// any length at any place, gives the volume's bytes as the reference
// striper placed them, across the zones' ends too.
TEST(LevelView, ReadsMdZonesOverMembersOfSeveralSizes)
{
    for (const bool original : {true, false}) {
        SCOPED_TRACE(original ? "original" : "alternate");
        TempDir folder;
        const std::size_t blockSize = 8 * K;
        // Member sizes in blocks, unsorted and all different, so that there are five zones. Up to
        // block 2 all five members take part (10 blocks), up to 4 four of them (8), up to 5 three
        // (3), up to 7 two (4) and up to 9 one (2), which gives the volume's 27 blocks.
        const std::vector<std::size_t> chunks{5, 2, 9, 4, 7};
        const Bytes volume = memberBytes(27 * blockSize, 3);
        std::vector<Bytes> members =
            quill::test::stripeZones(volume, chunks, blockSize, original, 4 * K);
        // The tail is shorter than a block, so it must not add to any member's share. If it were
        // served, its 0x77 bytes would show up in the comparison.
        for (Bytes& member : members) {
            member.resize(member.size() + 1000, 0x77);
        }
        join::Layout layout{writeMembers(folder.path(), members), static_cast<std::int64_t>(blockSize),
                            static_cast<std::int64_t>(4 * K),
                            join::levelNamed(0, original ? "original" : "alternate")};
        const View view(layout);
        ASSERT_EQ(view.size(), static_cast<std::int64_t>(volume.size()));
        EXPECT_EQ(readView(view, 0, view.size() + 100), volume);
        std::mt19937_64 random(original ? 1 : 2);
        std::uniform_int_distribution<std::int64_t> position(0, view.size());
        // Five blocks are longer than the zones of three, four and two blocks, so one read can
        // begin before such a zone and end after it.
        std::uniform_int_distribution<std::int64_t> length(0, 5 * static_cast<std::int64_t>(blockSize));
        for (int i = 0; i < 200; ++i) {
            const std::int64_t at = position(random);
            const std::int64_t count = length(random);
            ASSERT_EQ(readView(view, at, count), slice(volume, at, count))
                << "read of " << count << " bytes at " << at;
        }
    }
}

// Every level of the table read in place with each member's data area
// after metadata of its own length, with each member in turn missing where
// the level can lose one: its bytes rebuilt from the same place in the row
// on the others, wherever their data areas start.
TEST(LevelView, ReadsEachMembersDataAreaFromItsOwnOffset)
{
    // One generator runs through all levels and supplies the volumes' seeds and the metadata, so
    // adding or moving a level changes the data of those after it.
    std::mt19937 random(41);
    for (const join::Level* level : join::levels()) {
        // Four members at least, so that levels which could do with fewer are also tried with
        // several members whose data areas start at different places.
        const std::size_t members = std::max<std::size_t>(level->fewestMembers, 4);
        const std::size_t blockSize = 4 * K;
        const std::optional<quill::test::ReferenceShape> shape =
            quill::test::referenceShape(level->mdLevel, level->layoutName, members);
        ASSERT_TRUE(shape) << "the reference striper lacks this level";
        const std::size_t rowBytes = quill::test::referenceRowBytes(*shape, blockSize);
        const Bytes volume = memberBytes(5 * rowBytes, static_cast<unsigned>(random()));
        std::vector<Bytes> images =
            quill::test::stripeLevel(volume, level->mdLevel, level->layoutName, members, blockSize);
        // Has to come before the images are written, since the files must hold the metadata that
        // these offsets skip.
        const std::vector<std::int64_t> offsets = quill::test::behindMetadata(images, random);
        TempDir folder;
        const std::vector<std::string> paths = writeMembers(folder.path(), images);
        // Here -1 means that no member is missing, and a level that can lose none runs only that
        // round. The count is cast to int because -1 compared with an unsigned number would be
        // huge and the loop would never start.
        for (int missing = -1; missing < (level->canLose > 0 ? static_cast<int>(members) : 0);
             ++missing) {
            SCOPED_TRACE("md level " + std::to_string(level->mdLevel) + " " +
                         std::string(level->layoutName) + ", missing " + std::to_string(missing));
            join::Layout layout{paths, static_cast<std::int64_t>(blockSize), 0, level};
            // The layout's common offset is 0, so the places come from this list alone. It keeps
            // an entry for the missing member too, as it is indexed by position.
            layout.memberOffsets = offsets;
            if (missing >= 0) {
                layout.missing = static_cast<std::size_t>(missing);
                layout.images[static_cast<std::size_t>(missing)] = std::string(join::MissingMember);
            }
            const View view(layout);
            ASSERT_EQ(view.size(), static_cast<std::int64_t>(volume.size()));
            EXPECT_EQ(readView(view, 0, view.size()), volume);
            std::uniform_int_distribution<std::int64_t> position(0, view.size());
            std::uniform_int_distribution<std::int64_t> length(0, 3 * static_cast<std::int64_t>(rowBytes));
            for (int i = 0; i < 40; ++i) {
                const std::int64_t at = position(random);
                const std::int64_t count = length(random);
                ASSERT_EQ(readView(view, at, count), slice(volume, at, count))
                    << "read of " << count << " bytes at " << at;
            }
        }
    }
}

// Bytes of a member after its last whole row are no part of the array, and
// the shortest member sets how many rows there are.
TEST(ParityView, OnlyTheWholeRowsOfTheShortestMemberCount)
{
    const std::size_t blockSize = 4 * K;
    const std::size_t rows = 7;
    const Bytes volume = memberBytes(rows * 3 * blockSize, 5);
    // The rotation taken by index here must be the one the view is given by name below,
    // "left-symmetric", or the blocks would be looked for on the wrong members.
    const std::vector<Bytes> striped = quill::test::stripeWithParity(
        volume, 4, blockSize, quill::test::parityRotations()[2].second, 512);
    struct Case {
        std::string what;
        std::vector<std::int64_t> extra; // bytes added (or, negative, cut) by member
        std::size_t rows;
    };
    // A member has 512 + 7 * 4096 = 29184 bytes. One byte less leaves 28671 after the offset,
    // which is 6 whole blocks, and 6144 less leaves 22528, which is 5.5 blocks and so 5 rows. In
    // the first case a member without extra bytes holds the count at 7.
    for (const Case& c : {Case{"longer members", {100, 3 * 4096 + 5, 0, 4095}, rows},
                          Case{"one short by a byte", {0, 0, -1, 2 * 4096}, rows - 1},
                          Case{"one short by a block and a half", {-6144, 0, 0, 0}, rows - 2}}) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        std::vector<Bytes> members = striped;
        for (std::size_t i = 0; i < members.size(); ++i) {
            // The sum is made with signed numbers because the change can be negative. Added bytes
            // are 0xEE, so that serving them would be noticed.
            members[i].resize(
                static_cast<std::size_t>(static_cast<std::int64_t>(members[i].size()) + c.extra[i]),
                0xEE);
        }
        const std::vector<std::string> paths = writeMembers(folder.path(), members);
        // Member 1 is the one left out because in none of the cases is it alone the shortest. A
        // missing member's size cannot be seen, so the row count must be the same with and without
        // it.
        for (const std::optional<std::size_t> missing :
             {std::optional<std::size_t>{}, std::optional<std::size_t>{1}}) {
            const View view(parityLayout(paths, blockSize, 512, "left-symmetric", missing));
            const Bytes wanted =
                slice(volume, 0, static_cast<std::int64_t>(c.rows * 3 * blockSize));
            ASSERT_EQ(view.size(), static_cast<std::int64_t>(wanted.size()));
            EXPECT_EQ(readView(view, 0, view.size() + 1), wanted);
        }
    }
}

// A member area that cannot be had: a read of it fails (`mapfile` false) or
// the member's ddrescue mapfile leaves it unfinished, the image holding
// zeros there. Member bytes [offset + row * block + from, ... + to).
struct Hole {
    std::size_t member;
    // Counted from 0, and small enough that the hole ends inside the member: the test marks its
    // bytes one by one without a bounds check.
    std::size_t row;
    // Both ends are relative to the start of the row's block and may lie outside it. With 64 KiB
    // blocks, row 2 and -8 KiB to 12 KiB is 120 KiB to 140 KiB of the data area, across the
    // boundary between rows 1 and 2.
    std::int64_t from;
    std::int64_t to;
    // If set, reads of the area succeed and give zeros, so only the mapfile tells that the bytes
    // are not to be used.
    bool mapfile = false;
};

struct HoleCase {
    std::string what;
    int level;
    std::size_t members;
    std::size_t blockSize;
    std::size_t offset;
    std::optional<std::size_t> missing;
    // Holes with a mapfile on the same member must be listed in ascending order, as they are
    // passed on to mapfileFor() in the order given here.
    std::vector<Hole> holes;
    // A second member missing, where the level can lose two.
    std::optional<std::size_t> alsoMissing = std::nullopt;
    friend void PrintTo(const HoleCase& c, std::ostream* out) { *out << c.what; }
};

class HoleTable : public testing::TestWithParam<HoleCase> {};

// Every output block read alone, then reads at random: a read fails with EIO
// exactly where it needs a byte that neither its member nor, with parity,
// the others' XOR can give; every other read gives the volume's bytes.
TEST_P(HoleTable, RebuildsWhatTheParityCanAndFailsWithEioWhereItCannot)
{
    const HoleCase& c = GetParam();
    // One row more than members, so that the parity has moved over all of them. The rows named by
    // the holes must be below this.
    const std::size_t rows = c.members + 1;
    const bool parity = c.level != Raid0;
    // A data byte is lost where its member and as many others as the level
    // can lose lack it.
    const std::size_t canLose = c.level == Raid6 ? 2 : 1;
    // Five members make three data blocks a row with RAID-6 and four with RAID-5. Plain striping
    // uses all its members for data.
    const std::size_t dataMembers = c.members - (parity ? canLose : 0);
    const std::size_t rowBytes = dataMembers * c.blockSize;
    // A case is run with all the layouts of its level, since the layout decides whether a hole
    // falls on data or on parity.
    std::vector<std::string> layoutNames;
    if (c.level == Raid6) {
        for (const auto& [name, number] : quill::test::raid6Layouts()) {
            layoutNames.push_back(name);
        }
    } else if (parity) {
        for (const auto& [name, rotation] : quill::test::parityRotations()) {
            layoutNames.push_back(name);
        }
    } else {
        layoutNames.push_back("left-symmetric"); // a level without parity has no rotation
    }
    for (const std::string& rotationName : layoutNames) {
        SCOPED_TRACE(rotationName);
        TempDir folder;
        const Bytes volume = memberBytes(rows * rowBytes, 11);
        std::vector<Bytes> members(c.members);
        if (parity) {
            members = quill::test::stripeLevel(volume, c.level, rotationName, c.members,
                                               c.blockSize, c.offset);
        } else {
            // Plain striping needs no reference: block b is on member b % members, in row b /
            // members. With three members, block 7 is the third block of member 1. The first visit
            // to a member puts the 0x55 bytes of the offset in front.
            for (std::size_t b = 0; b < rows * c.members; ++b) {
                Bytes& member = members[b % c.members];
                if (member.empty()) {
                    member.assign(c.offset, 0x55);
                }
                const auto from = volume.begin() + static_cast<std::ptrdiff_t>(b * c.blockSize);
                member.insert(member.end(), from, from + static_cast<std::ptrdiff_t>(c.blockSize));
            }
        }
        // Copied before mapfile areas are zeroed, because holderOf() is given these bytes together
        // with the volume to find who holds a block, and a zeroed block would no longer agree with
        // it.
        const std::vector<Bytes> original = members;

        // Where each member cannot give its bytes, by member position.
        std::vector<std::vector<bool>> unavailable(c.members);
        for (std::size_t m = 0; m < c.members; ++m) {
            // Comparing a number with an empty optional gives false, so without a missing member
            // all flags start as false.
            unavailable[m].assign(members[m].size(), m == c.missing || m == c.alsoMissing);
        }
        std::vector<std::vector<ByteRange>> marked(c.members);
        for (const Hole& hole : c.holes) {
            const auto start = static_cast<std::int64_t>(c.offset + hole.row * c.blockSize);
            const ByteRange range{start + hole.from, start + hole.to};
            for (std::int64_t p = range.begin; p < range.end; ++p) {
                unavailable[hole.member][static_cast<std::size_t>(p)] = true;
                // What ddrescue leaves where it could not read.
                if (hole.mapfile) {
                    // A view that ignored the mapfile would return these zeros, and the comparison
                    // with the volume would show it.
                    members[hole.member][static_cast<std::size_t>(p)] = 0;
                }
            }
            if (hole.mapfile) {
                marked[hole.member].push_back(range);
            }
        }
        std::vector<std::string> paths = writeMembers(folder.path(), members);
        BadAreas bad;
        std::vector<join::MemberMapfile> mapfiles;
        // The files an error may name. A failed read has to blame a member with a hole or a
        // missing one, never a healthy member that was read for the rebuild.
        std::set<std::string> atFault;
        for (const Hole& hole : c.holes) {
            atFault.insert(paths[hole.member]);
            // Only these areas make the read itself fail. One with a mapfile stays readable, so
            // that the view is seen to refuse it by the map alone.
            if (!hole.mapfile) {
                const auto start = static_cast<std::int64_t>(c.offset + hole.row * c.blockSize);
                bad.add(paths[hole.member], start + hole.from, start + hole.to);
            }
        }
        for (std::size_t m = 0; m < c.members; ++m) {
            if (!marked[m].empty()) {
                const std::string map = folder.file("member" + std::to_string(m) + ".map");
                join::test::writeFile(map, [&] {
                    const std::string text =
                        mapfileFor(static_cast<std::int64_t>(members[m].size()), marked[m]);
                    return Bytes(text.begin(), text.end());
                }());
                mapfiles.push_back(join::MemberMapfile{m, map});
            }
        }
        // All missing members go by the same word, so one entry also covers a second one.
        if (c.missing) {
            atFault.insert(std::string(join::MissingMember));
        }

        // Output byte by byte: whether it is lost.
        std::vector<bool> lost(volume.size(), false);
        // Works out the expected result from the holes alone, without asking the view: for each
        // output byte, which member holds it, whether that member can give it and, if not, whether
        // enough of the others can.
        for (std::size_t row = 0; row < rows; ++row) {
            for (std::size_t index = 0; index < dataMembers; ++index) {
                const std::size_t holder =
                    c.level == Raid6
                        ? static_cast<std::size_t>(
                              quill::test::raid6Row(quill::test::raid6Algorithm(rotationName),
                                                    static_cast<int>(c.members),
                                                    static_cast<long long>(row))
                                  .data[index])
                    : parity ? holderOf(original, volume, c.blockSize, c.offset, row, index)
                             : index;
                for (std::size_t i = 0; i < c.blockSize; ++i) {
                    // The same position serves for all members, since they share the offset and
                    // the block size: a byte is rebuilt from the bytes at the same place on the
                    // others.
                    const std::size_t p = c.offset + row * c.blockSize + i;
                    bool gone = unavailable[holder][p];
                    if (gone && parity) {
                        std::size_t others = 0;
                        for (std::size_t other = 0; other < c.members; ++other) {
                            others += other != holder && unavailable[other][p] ? 1 : 0;
                        }
                        // Take RAID-6 with holes at 0-4096, 2048-6144 and 3000-5000 of one row. At
                        // 2500 two members lack the byte, so one other does and it is rebuilt. At
                        // 3500 all three lack it, two others do, and it is lost.
                        gone = others >= canLose;
                    }
                    lost[row * rowBytes + index * c.blockSize + i] = gone;
                }
            }
        }

        // parityLayout() looks names up among the parity rotations, so RAID-6 passes one of those
        // here and gets its real level, found by number and name, just below. Plain striping has
        // its level replaced in the same way.
        join::Layout layout = parityLayout(paths, c.blockSize, c.offset,
                                           c.level == Raid6 ? "left-symmetric" : rotationName,
                                           c.missing);
        if (c.level == Raid6) {
            layout.level = join::levelNamed(Raid6, rotationName);
        }
        if (c.alsoMissing) {
            layout.alsoMissing = c.alsoMissing;
            layout.images[*c.alsoMissing] = std::string(join::MissingMember);
        }
        if (!parity) {
            layout.level = &join::PlainStriping;
        }
        // The bad areas take the place of the system's file layer, so the view meets read errors
        // without a failing device.
        const View view(layout, bad, mapfiles);
        ASSERT_EQ(view.size(), static_cast<std::int64_t>(volume.size()));
        int failed = 0;
        int succeeded = 0;
        // Makes one read and holds it against the table of lost bytes. The start must lie inside
        // the volume, because it is used as an iterator offset into that table.
        const auto check = [&](std::int64_t at, std::int64_t count) {
            // A read may run past the end. The part after it asks for no byte, so it cannot be a
            // reason to fail.
            const std::int64_t end = std::min(at + count, view.size());
            // One lost byte is enough for the whole read to fail: the view must not return the
            // good part as if it were complete.
            const bool fails =
                std::any_of(lost.begin() + at, lost.begin() + end, [](bool gone) { return gone; });
            try {
                const Bytes got = readView(view, at, count);
                EXPECT_FALSE(fails) << "read of " << count << " bytes at " << at << " succeeded";
                EXPECT_EQ(got, slice(volume, at, count))
                    << "read of " << count << " bytes at " << at;
                ++succeeded;
            } catch (const join::TransferError& e) {
                EXPECT_TRUE(fails) << "read of " << count << " bytes at " << at
                                   << " failed: " << e.what() << ": " << e.reason();
                // EIO is expected for all kinds of loss, also where no system call failed because
                // the member is missing or its mapfile rules the bytes out.
                EXPECT_EQ(e.errorNumber(), EIO);
                EXPECT_EQ(atFault.count(e.file()), 1u) << e.file();
                // Why the parity could not stand in, where there is one.
                if (parity) {
                    // The stem matches "rebuild", "rebuilt" and "rebuilding" alike, so the message
                    // can be reworded without touching the test.
                    EXPECT_NE(e.reason().find("rebuil"), std::string::npos) << e.reason();
                }
                ++failed;
            }
        };
        // Reading block by block covers the whole volume, so a lost byte is certain to be met
        // whatever the random reads below hit.
        for (std::int64_t at = 0; at < view.size(); at += static_cast<std::int64_t>(c.blockSize)) {
            check(at, static_cast<std::int64_t>(c.blockSize));
        }
        std::mt19937_64 random(c.members * 1000 + c.blockSize);
        // Starts before the end and asks for at least one byte, so none of these reads is empty
        // and counts as a success for nothing.
        std::uniform_int_distribution<std::int64_t> position(0, view.size() - 1);
        std::uniform_int_distribution<std::int64_t> length(1, static_cast<std::int64_t>(rowBytes) +
                                                                  777);
        for (int i = 0; i < 150; ++i) {
            check(position(random), length(random));
        }
        const bool anyLost = std::any_of(lost.begin(), lost.end(), [](bool gone) { return gone; });
        // Works both ways: a case that parity can rebuild in full must have no failure at all, and
        // one with lost bytes must have at least one.
        EXPECT_EQ(failed > 0, anyLost);
        // Keeps a view that fails on everything from passing in the cases where failures are
        // expected.
        EXPECT_GT(succeeded, 10);
    }
}

// Overlap decides the outcome. In the second case member 1 lacks row 1 from 4096 on and row 2 up
// to 4096, while member 4's 24576-28672 is row 2 from 8192 to 12288, so they never meet and all is
// rebuilt. In the case of a mapfile with another unreadable member, 4096-16384 and 12288-20480
// share 12288-16384, where RAID-5 has two members lacking and must fail.
const std::vector<HoleCase> holeCases{
    {"a member unreadable across a row boundary",
     Raid5,
     4,
     64 * K,
     0,
     std::nullopt,
     {{2, 2, -8 * 1024, 12 * 1024}}},
    {"two members unreadable in the same rows at other places",
     Raid5,
     5,
     16 * K,
     4 * K,
     std::nullopt,
     {{0, 3, 0, 4096}, {3, 3, 8192, 12288}, {1, 1, 4096, 20480}, {4, 1, 24576, 28672}}},
    {"two members unreadable at the same place",
     Raid5,
     3,
     64 * K,
     0,
     std::nullopt,
     {{0, 1, 16 * 1024, 20 * 1024}, {1, 1, 12 * 1024, 24 * 1024}}},
    {"one member missing and another unreadable",
     Raid5,
     6,
     8 * K,
     8 * K,
     4,
     {{1, 5, 0, 4096}, {2, 0, 4096, 12288}}},
    {"a mapfile's unfinished area rebuilt from the others",
     Raid5,
     4,
     32 * K,
     0,
     std::nullopt,
     {{3, 1, 4096, 32 * 1024 + 8192, true}}},
    {"a mapfile's unfinished area where another member is unreadable",
     Raid5,
     4,
     32 * K,
     4 * K,
     std::nullopt,
     {{3, 1, 4096, 16384, true}, {0, 1, 12288, 20480}}},
    {"a mapfile's unfinished area with a member missing",
     Raid5,
     5,
     16 * K,
     0,
     1,
     {{2, 2, 0, 8192, true}}},
    {"RAID-6, two members unreadable at the same place, rebuilt",
     Raid6,
     5,
     16 * K,
     4 * K,
     std::nullopt,
     {{0, 1, 4096, 8192}, {3, 1, 6000, 12000}}},
    {"RAID-6, three members unreadable at the same place",
     Raid6,
     5,
     16 * K,
     0,
     std::nullopt,
     {{0, 2, 0, 4096}, {2, 2, 2048, 6144}, {4, 2, 3000, 5000, true}}},
    {"RAID-6, one missing and one unreadable, rebuilt",
     Raid6,
     6,
     8 * K,
     8 * K,
     2,
     {{1, 3, 0, 4096}, {4, 3, 1024, 2048, true}}},
    {"RAID-6, one missing and two unreadable at the same place",
     Raid6,
     5,
     8 * K,
     0,
     4,
     {{1, 2, 0, 4096}, {3, 2, 2048, 8192}}},
    {"RAID-6, two missing and a mapfile's unfinished area",
     Raid6,
     5,
     16 * K,
     0,
     0,
     {{2, 1, 1000, 9000, true}},
     3},
    {"striped, a member missing", Raid0, 3, 4 * K, 0, 1, {}},
    {"striped, a mapfile's unfinished area",
     Raid0,
     3,
     8 * K,
     4 * K,
     std::nullopt,
     {{2, 1, 4096, 12288, true}}},
};

INSTANTIATE_TEST_SUITE_P(Holes, HoleTable, testing::ValuesIn(holeCases),
                         [](const testing::TestParamInfo<HoleCase>& row) {
                             return join::test::caseName(row.param.what);
                         });

// A mapfile the view cannot use stops it before anything is served: one that
// describes no member present, or cannot be read.
TEST(ParityView, RefusesAMapfileItCannotUse)
{
    TempDir folder;
    const std::vector<std::string> paths =
        writeMembers(folder.path(), makeMembers({16 * K, 16 * K, 16 * K}));
    const std::string good = folder.file("good.map");
    // A map that is right in itself, with the size of the images, so that in the first two cases
    // only the member number can be the reason to refuse it.
    const std::string map = mapfileFor(16 * K, {{512, 1024}});
    join::test::writeFile(good, Bytes(map.begin(), map.end()));
    // A pipe held the mount and the plugin for ever, waiting for a writer.
    const std::string fifo = folder.file("fifo.map");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string what;
        join::MemberMapfile mapfile;
        std::string message;
    };
    // Members are numbered 0 to 2 and the view below is opened without member 1, so 1 is missing
    // and 3 does not exist. The last two cases name member 2, which is present, and so get as far
    // as the map's file.
    for (const Case& c :
         {Case{"for the missing member", {1, good}, "is given for no member present"},
          Case{"for no member at all", {3, good}, "is given for no member present"},
          Case{"that does not exist", {2, folder.file("none.map")}, "none.map"},
          Case{"that is a pipe", {2, fifo}, "is not a regular file"}}) {
        SCOPED_TRACE(c.what);
        try {
            const View view(parityLayout(paths, 4096, 0, "left-symmetric", 1),
                            *join::systemFileLayer(), {c.mapfile});
            ADD_FAILURE() << "the view opened";
        } catch (const Error& e) {
            // The text looked for may be in the error's headline or in its reason, so both are
            // joined before the search.
            EXPECT_NE((std::string(e.what()) + ": " + e.reason()).find(c.message),
                      std::string::npos)
                << e.what() << ": " << e.reason();
        }
    }
}

// Three copies, the first missing: an area the second's mapfile leaves
// unread is read from the third, and only where the third lacks it too
// does a read of it fail. Each row is looked at alone, as copies of one
// member's bytes may lie on other members from row to row.
TEST(MirrorView, ReadsAnAreaFromAnyCopyThatHasIt)
{
    const std::size_t blockSize = 4 * K;
    // Each of the three copies holds all six blocks, so the volume has one block to a row.
    const Bytes volume = memberBytes(6 * blockSize, 21);
    for (const auto& [what, thirdToo] : {std::pair{"the third copy has it", false},
                                         std::pair{"no copy has it", true}}) {
        SCOPED_TRACE(what);
        TempDir folder;
        std::vector<Bytes> members =
            quill::test::stripeLevel(volume, 1, "", 3, blockSize, 512);
        // Bytes 8804 to 9604 of the member. The data starts at 512 and row 2 at 8704, so the area
        // lies inside that row with readable bytes on both sides.
        const ByteRange area{512 + 2 * 4096 + 100, 512 + 2 * 4096 + 900};
        std::vector<join::MemberMapfile> mapfiles;
        for (const std::size_t m : {std::size_t{1}, std::size_t{2}}) {
            if (m == 2 && !thirdToo) {
                continue;
            }
            // The copy holds zeros where its map says unread, so a view that took the bytes from
            // it would give wrong data instead of an error.
            std::fill(members[m].begin() + area.begin, members[m].begin() + area.end, 0);
            const std::string map = folder.file("member" + std::to_string(m) + ".map");
            const std::string text = mapfileFor(static_cast<std::int64_t>(members[m].size()), {area});
            join::test::writeFile(map, Bytes(text.begin(), text.end()));
            mapfiles.push_back(join::MemberMapfile{m, map});
        }
        // The first copy is missing here, which leaves the second and third to choose from. The
        // rotation's name is only a filler until the level is set on the next line.
        join::Layout layout = parityLayout(writeMembers(folder.path(), members), blockSize, 512,
                                           "ls", 0);
        layout.level = join::levelOfMd(1, 0);
        const View view(layout, *join::systemFileLayer(), mapfiles);
        ASSERT_EQ(view.size(), static_cast<std::int64_t>(volume.size()));
        // The rows around it read alone, and the area's row.
        EXPECT_EQ(readView(view, 0, 2 * blockSize), slice(volume, 0, 2 * blockSize));
        // Rows 3 to 5. Together with rows 0 and 1 above, this shows that an area no copy has costs
        // only reads that touch its row.
        EXPECT_EQ(readView(view, 3 * blockSize, 3 * blockSize),
                  slice(volume, 3 * blockSize, 3 * blockSize));
        if (!thirdToo) {
            EXPECT_EQ(readView(view, 0, view.size()), volume);
            continue;
        }
        // Asks for exactly row 2, from 8192 to 12288 of the volume, which contains the area that
        // neither remaining copy has.
        std::vector<std::byte> bytes(blockSize);
        EXPECT_THROW(view.read(2 * blockSize, bytes.data(), blockSize), join::TransferError);
    }
}

// A mapfile made for an image of another size is most often another
// image's: the view says so for its front end to warn of.
TEST(ParityView, WarnsOfAMapfileOfAnotherSize)
{
    TempDir folder;
    const std::vector<std::string> paths =
        writeMembers(folder.path(), makeMembers({16 * K, 16 * K, 16 * K}));
    const std::string other = folder.file("other.map");
    const std::string map = mapfileFor(8 * K, {{512, 1024}});
    join::test::writeFile(other, Bytes(map.begin(), map.end()));
    // The view must still open: a map that is too short is a warning, not an error like those in
    // the test of refused mapfiles.
    const View view(parityLayout(paths, 4096, 0, "left-symmetric"), *join::systemFileLayer(),
                    {{0, other}});
    // Compares the whole list, so a second warning would fail the test too. The numbers in the
    // text are the map's 8 KiB and the image's 16 KiB.
    EXPECT_EQ(view.warnings(),
              std::vector<std::string>{"the mapfile \"" + other + "\" of \"" + paths[0] +
                                       "\" ends at byte 8192, before the image's end at 16384 "
                                       "(is it the mapfile of another image?): the image's bytes "
                                       "after it count as not read"});
}

// The rebuild keeps nothing between reads: threads reading a missing
// member's blocks, or those of members unreadable at other places, at once
// each get the volume's bytes.
TEST(ParityView, ServesManyThreadsAtOnceRebuildingWhatIsLost)
{
    TempDir folder;
    const std::size_t blockSize = 16 * K;
    // Forty rows of four data blocks each, for five members with single parity.
    const Bytes volume = memberBytes(40 * 4 * blockSize, 3);
    const std::vector<std::string> paths = writeMembers(
        folder.path(), quill::test::stripeWithParity(volume, 5, blockSize,
                                                     quill::test::parityRotations()[3].second));
    // Member 0 lacks bytes 86016 to 147456, and member 3 lacks 147456 to 197120. The areas touch
    // but share no byte, so one member at most is lacking at any place and single parity can
    // rebuild all of it.
    BadAreas bad(paths[0], 5 * 16384 + 4096, 9 * 16384);
    bad.add(paths[3], 9 * 16384, 12 * 16384 + 512);
    // The name has to match the rotation taken by index above. This view rebuilds from the start,
    // as member 2 is missing, while the next finds out only when a read fails.
    const View missing(parityLayout(paths, blockSize, 0, "right-symmetric", 2));
    const View unreadable(parityLayout(paths, blockSize, 0, "right-symmetric"), bad);
    for (const View* view : {&missing, &unreadable}) {
        std::vector<std::thread> readers;
        // Each thread writes only its own element, so no lock is needed, and the main thread looks
        // at them after the joins.
        std::vector<int> mismatches(8, 0);
        const auto size = static_cast<std::int64_t>(volume.size());
        for (int t = 0; t < 8; ++t) {
            // The thread's number is captured by value because the loop goes on changing it. The
            // rest can be captured by reference, as the threads are joined before those variables
            // go away.
            readers.emplace_back([&, t] {
                std::mt19937_64 random(static_cast<std::uint64_t>(t) * 7919 + 5);
                std::uniform_int_distribution<std::int64_t> position(0, size);
                std::uniform_int_distribution<std::int64_t> length(1, 6 * 16384 + 333);
                for (int i = 0; i < 100; ++i) {
                    const std::int64_t at = position(random);
                    const std::int64_t count = length(random);
                    try {
                        mismatches[static_cast<std::size_t>(t)] +=
                            readView(*view, at, count) != slice(volume, at, count);
                    } catch (const std::exception&) {
                        // An exception that left the thread's function would end the whole test
                        // program, so a failed read is counted as a mismatch instead.
                        ++mismatches[static_cast<std::size_t>(t)];
                    }
                }
            });
        }
        for (std::thread& reader : readers) {
            reader.join();
        }
        // Counts the threads without a mismatch, and all eight must be among them.
        EXPECT_EQ(std::count(mismatches.begin(), mismatches.end(), 0), 8);
    }
}

// The pieces a mount splices, on several threads at once: a present
// member's data blocks come from its descriptor, and what parity must
// rebuild (a missing member's blocks, an area a mapfile leaves unfinished)
// is left to read().
TEST(ParityView, PiecesLeaveWhatParityRebuildsToReadOnManyThreadsAtOnce)
{
    TempDir folder;
    const std::size_t blockSize = 16 * K;
    const std::size_t rows = 12;
    const Bytes volume = memberBytes(rows * 3 * blockSize, 9);
    const std::vector<Bytes> members = quill::test::stripeWithParity(
        volume, 4, blockSize, quill::test::parityRotations()[3].second);
    const std::vector<std::string> paths = writeMembers(folder.path(), members);
    // Bytes 82432 to 118784 of member 3: the end of row 5, all of row 6 and the start of row 7.
    const ByteRange unfinished{5 * 16384 + 512, 7 * 16384 + 4096};
    const std::string mapfile = folder.file("member3.map");
    const std::string map =
        mapfileFor(static_cast<std::int64_t>(members[3].size()), {unfinished});
    // The image keeps its real bytes in the unfinished area. Taking them from the descriptor would
    // therefore give the right data, and only the check of each piece against lacking() can tell
    // that the map was ignored.
    join::test::writeFile(mapfile, Bytes(map.begin(), map.end()));
    const View missing(parityLayout(paths, blockSize, 0, "right-symmetric", 1));
    const View imaged(parityLayout(paths, blockSize, 0, "right-symmetric"),
                      *join::systemFileLayer(), {{3, mapfile}});

    // The member that holds each byte of the volume, and where.
    std::vector<std::size_t> holders(volume.size());
    // Filled for each data block of each row: block 1 of row 2 is volume block 7, whose first byte
    // is at 32768 on its member, as the offset is 0.
    std::vector<std::int64_t> places(volume.size());
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t index = 0; index < 3; ++index) {
            const std::size_t holder = holderOf(members, volume, blockSize, 0, row, index);
            for (std::size_t i = 0; i < blockSize; ++i) {
                holders[(row * 3 + index) * blockSize + i] = holder;
                places[(row * 3 + index) * blockSize + i] =
                    static_cast<std::int64_t>(row * blockSize + i);
            }
        }
    }
    for (const View* view : {&missing, &imaged}) {
        SCOPED_TRACE(view == &missing ? "member 1 missing" : "member 3 with its mapfile");
        // By member: its descriptor, -1 for the missing one.
        std::vector<int> fds;
        for (std::size_t member = 0; member < members.size(); ++member) {
            // In this list -2 marks the missing member and -1 a slot that the next loop fills.
            fds.push_back(view == &missing && member == 1 ? -2 : -1);
        }
        // The view's own list has only the members it opened, so its index moves on only for those
        // present. With member 1 missing, its entries 0, 1 and 2 belong to members 0, 2 and 3.
        for (std::size_t member = 0, open = 0; member < members.size(); ++member) {
            if (fds[member] == -1) {
                fds[member] = view->members()[open++].file.get();
            }
        }
        // Whether a byte of the volume has to be rebuilt. Without member 1 that is all it held,
        // and with the map only what member 3 holds inside the unfinished area.
        auto lacking = [&](std::size_t at) {
            return view == &missing ? holders[at] == 1
                                    : holders[at] == 3 && places[at] >= unfinished.begin &&
                                          places[at] < unfinished.end;
        };
        std::vector<std::thread> readers;
        // One message for each thread, empty while all is well. A thread stops at its first
        // finding, and the main thread does the comparing after the joins.
        std::vector<std::string> wrong(4);
        const auto size = static_cast<std::int64_t>(volume.size());
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&, t] {
                std::mt19937_64 random(static_cast<std::uint64_t>(t) * 7717 + 1);
                std::uniform_int_distribution<std::int64_t> position(0, size);
                std::uniform_int_distribution<std::int64_t> length(1, 5 * 16384 + 77);
                std::string& said = wrong[static_cast<std::size_t>(t)];
                for (int i = 0; i < 100 && said.empty(); ++i) {
                    const std::int64_t at = position(random);
                    const std::int64_t count = length(random);
                    const std::vector<View::Piece> pieces = view->pieces(at, count);
                    for (const View::Piece& piece : pieces) {
                        for (std::int64_t b = 0; b < piece.length && said.empty(); ++b) {
                            const auto byte = static_cast<std::size_t>(piece.position + b);
                            // Checked in both directions. A piece without a descriptor may contain
                            // only bytes that need a rebuild, so nothing is sent the slow way
                            // needlessly. One with a descriptor must have no such byte, and must
                            // name the holder's file and the right place in it.
                            if (piece.fd < 0 ? !lacking(byte)
                                             : lacking(byte) || fds[holders[byte]] != piece.fd ||
                                                   places[byte] != piece.memberPosition + b) {
                                said = "byte " + std::to_string(byte) + " misplaced";
                            }
                        }
                    }
                    // The checks above look at pieces one at a time and would not notice a gap or
                    // a short list. Putting the bytes together and comparing them with the volume
                    // does.
                    if (said.empty() && readPieces(*view, pieces) != slice(volume, at, count)) {
                        said = "the pieces of " + std::to_string(count) + " bytes at " +
                               std::to_string(at) + " give other bytes";
                    }
                }
            });
        }
        for (std::thread& reader : readers) {
            reader.join();
        }
        // Compared with four empty strings, so that a failure prints what the threads found.
        EXPECT_EQ(wrong, std::vector<std::string>(4));
    }
}

} // namespace
} // namespace quill::view::test
