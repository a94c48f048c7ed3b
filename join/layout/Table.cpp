/*
 * Describes the md levels and layouts as constant rows of one table, and finds them by md level
 * together with a layout name or number. Lookups walk the table from front to back, so its order
 * decides which row is met first. Each row points to the code and the family that carry it out,
 * and its variant tells the family which placement to use. The Arrangement members are defaults
 * for stripe rows of one fixed width, built on the virtual dataBlocks(); an arrangement whose rows
 * differ in width has to replace dataBlocksIn, rowStart and rowOf together, as they must agree.
 */
#include "join/layout/Families.h"
#include "join/layout/RowCode.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace quill::join {

// md level numbers.
namespace {
constexpr int MdRaid0 = 0;
constexpr int MdRaid4 = 4;
constexpr int MdRaid5 = 5;
constexpr int MdRaid1 = 1;
constexpr int MdRaid10 = 10;
// md's raid10 layout number: near copies in its low byte, far copies in the
// next (mdadm's "n2" is 0x102).
constexpr int raid10Near(int copies)
{
    return 1 << 8 | copies;
}
constexpr int raid10Far(int copies)
{
    // The count moves to the second byte and the near count stays 1, so two far copies give 0x201.
    return copies << 8 | 1;
}
// The offset layouts: far copies with bit 16 set.
constexpr int raid10Offset(int copies)
{
    // Two copies give 0x10000 | 0x201, which is 0x10201; without bit 16 the number would be that
    // of the plain far layout.
    return 1 << 16 | raid10Far(copies);
}
constexpr int MdRaid6 = 6;
} // namespace

const Level PlainStriping{MdRaid0, 0, "", "", 1, 0, true, &NoCode, &StripingFamily, 0};

namespace {

// The RAID-5 definitions run in the order of md's layout numbers, 0 to 5. Lookups see the order of
// Rows instead, which begins with left-symmetric, number 2.
const Level Raid5LeftAsymmetric{MdRaid5, 0, "left-asymmetric", "la", 3, 1, false,
                                &XorCode, &ParityFamily, ParityLeftAsymmetric};
const Level Raid5RightAsymmetric{MdRaid5, 1, "right-asymmetric", "ra", 3, 1, false,
                                 &XorCode, &ParityFamily, ParityRightAsymmetric};
const Level Raid5LeftSymmetric{MdRaid5, 2, "left-symmetric", "ls", 3, 1, false,
                               &XorCode, &ParityFamily, ParityLeftSymmetric};
const Level Raid5RightSymmetric{MdRaid5, 3, "right-symmetric", "rs", 3, 1, false,
                                &XorCode, &ParityFamily, ParityRightSymmetric};
const Level Raid5ParityFirst{MdRaid5, 4, "parity-first", "", 3, 1, false,
                             &XorCode, &ParityFamily, ParityFirst};
const Level Raid5ParityLast{MdRaid5, 5, "parity-last", "", 3, 1, false,
                            &XorCode, &ParityFamily, ParityLast};
// md's RAID-0 over members of several sizes, in its two multi-zone layouts.
const Level Raid0Original{MdRaid0, 1, "original", "", 2, 0, false, &NoCode, &ZonesFamily,
                          ZonesOriginal};
const Level Raid0Alternate{MdRaid0, 2, "alternate", "", 2, 0, false, &NoCode, &ZonesFamily,
                           ZonesAlternate};
// md keeps RAID-4's parity on the last member whatever its layout number
// says; 5 is the one md gives it on a takeover.
const Level Raid4{MdRaid4, 5, "", "", 3, 1, false, &XorCode, &ParityFamily, ParityLast};

// Every member a copy; all but one may be lost.
const Level Raid1{MdRaid1, 0, "", "", 2, SIZE_MAX, false, &MirrorCode, &MirrorFamily,
                  MirrorOnEveryMember};
// md's near, far and offset layouts: any copies-1 members may be lost, and
// more where each chunk keeps a copy. The variant is md's layout number.
const Level Raid10Near2{MdRaid10, raid10Near(2), "n2", "", 2, 1, false, &MirrorCode, &MirrorFamily,
                        raid10Near(2)};
const Level Raid10Near3{MdRaid10, raid10Near(3), "n3", "", 3, 2, false, &MirrorCode, &MirrorFamily,
                        raid10Near(3)};
const Level Raid10Far2{MdRaid10, raid10Far(2), "f2", "", 2, 1, false, &MirrorCode, &MirrorFamily,
                       raid10Far(2)};
const Level Raid10Far3{MdRaid10, raid10Far(3), "f3", "", 3, 2, false, &MirrorCode, &MirrorFamily,
                       raid10Far(3)};
const Level Raid10Offset2{MdRaid10, raid10Offset(2), "o2", "", 2, 1, false, &MirrorCode,
                          &MirrorFamily, raid10Offset(2)};
const Level Raid10Offset3{MdRaid10, raid10Offset(3), "o3", "", 3, 2, false, &MirrorCode,
                          &MirrorFamily, raid10Offset(3)};

// RAID-6: md's layout numbers are the family's variants.
constexpr Level raid6(int layout, std::string_view name, std::string_view shortName = "")
{
    // The one number serves both as the layout that levelOfMd compares and as the variant the
    // family reads, so the two cannot drift apart.
    return Level{MdRaid6, layout, name, shortName, 4, 2, false,
                 &PqCode, &DoubleParityFamily, layout};
}
const Level Raid6LeftSymmetric = raid6(ParityLeftSymmetric, "left-symmetric", "ls");
const Level Raid6LeftAsymmetric = raid6(ParityLeftAsymmetric, "left-asymmetric", "la");
const Level Raid6RightSymmetric = raid6(ParityRightSymmetric, "right-symmetric", "rs");
const Level Raid6RightAsymmetric = raid6(ParityRightAsymmetric, "right-asymmetric", "ra");
const Level Raid6ParityFirst = raid6(ParityFirst, "parity-first");
const Level Raid6ParityLast = raid6(ParityLast, "parity-last");
const Level Raid6LeftAsymmetric6 = raid6(DoubleLeftAsymmetric6, "left-asymmetric-6");
const Level Raid6RightAsymmetric6 = raid6(DoubleRightAsymmetric6, "right-asymmetric-6");
const Level Raid6LeftSymmetric6 = raid6(DoubleLeftSymmetric6, "left-symmetric-6");
const Level Raid6RightSymmetric6 = raid6(DoubleRightSymmetric6, "right-symmetric-6");
const Level Raid6ParityFirst6 = raid6(DoubleParityFirst6, "parity-first-6");
const Level Raid6DdfZeroRestart = raid6(DdfZeroRestart, "ddf-zero-restart");
const Level Raid6DdfNRestart = raid6(DdfNRestart, "ddf-N-restart");
const Level Raid6DdfNContinue = raid6(DdfNContinue, "ddf-N-continue");

// The table. A new level is a row here (and its family's file); the rows of
// one md level are listed together, its default layout first.
const std::array<const Level*, 31> Rows{{
    &PlainStriping,
    &Raid0Original,
    &Raid0Alternate,
    &Raid1,
    &Raid4,
    &Raid5LeftSymmetric,
    &Raid5LeftAsymmetric,
    &Raid5RightSymmetric,
    &Raid5RightAsymmetric,
    &Raid5ParityFirst,
    &Raid5ParityLast,
    &Raid6LeftSymmetric, &Raid6LeftAsymmetric, &Raid6RightSymmetric, &Raid6RightAsymmetric,
    &Raid6ParityFirst, &Raid6ParityLast, &Raid6LeftAsymmetric6, &Raid6RightAsymmetric6,
    &Raid6LeftSymmetric6, &Raid6RightSymmetric6, &Raid6ParityFirst6, &Raid6DdfZeroRestart,
    &Raid6DdfNRestart, &Raid6DdfNContinue,
    &Raid10Near2,
    &Raid10Near3,
    &Raid10Far2,
    &Raid10Far3,
    &Raid10Offset2,
    &Raid10Offset3,
}};

} // namespace

std::span<const Level* const> levels()
{
    return Rows;
}

// Returns null where no row matches. An empty name finds a level whose layout has no name, such as
// RAID-1, but for RAID-5 it finds nothing, since each of its rows is named.
const Level* levelNamed(int mdLevel, std::string_view name)
{
    for (const Level* level : Rows) {
        // An empty short name means the layout has none. Without the check for an empty name,
        // asking for RAID-5 with "" would match parity-first, the first of its rows lacking a
        // short name.
        if (level->mdLevel == mdLevel &&
            (name == level->layoutName || (!name.empty() && name == level->layoutShortName))) {
            return level;
        }
    }
    return nullptr;
}

// Searches the RAID-5 rows alone: "ls" gives Raid5LeftSymmetric, while "left-asymmetric-6", a
// RAID-6 name, gives null.
const Level* parityLayoutNamed(std::string_view name)
{
    return name.empty() ? nullptr : levelNamed(MdRaid5, name);
}

const Level* levelOfMd(int mdLevel, int mdLayout)
{
    for (const Level* level : Rows) {
        // RAID-4 matches on the level alone, as its parity stays in place whatever the number.
        // Other levels need the exact number: RAID-10 with 0x103 is Raid10Near3, and with 0x104,
        // which has no row, the result is null.
        if (level->mdLevel == mdLevel && (level->mdLayout == mdLayout || mdLevel == MdRaid4)) {
            return level;
        }
    }
    return nullptr;
}

// Compares the address of the code object, so a new mirrored level counts here only if its row
// points to MirrorCode itself.
bool keepsCopies(const Level& level)
{
    return level.code == &MirrorCode;
}

// Keeps the table's order, so the front element is the level's default layout; an md level without
// rows gives an empty vector. The pointers refer to the constant rows and are not the caller's to
// delete.
std::vector<const Level*> levelsOf(int mdLevel)
{
    std::vector<const Level*> found;
    for (const Level* level : Rows) {
        if (level->mdLevel == mdLevel) {
            found.push_back(level);
        }
    }
    return found;
}

std::size_t Arrangement::dataBlocksIn(std::int64_t) const
{
    return dataBlocks();
}

// The cast keeps the product signed; multiplying by a std::size_t directly would turn the row
// unsigned. With 4 data blocks, row 3 starts at block 12.
std::int64_t Arrangement::rowStart(std::int64_t row) const
{
    return row * static_cast<std::int64_t>(dataBlocks());
}

// The inverse of rowStart for blocks from 0 up: with 4 data blocks, block 14 lies in row 14 / 4 =
// 3. Division rounds toward zero, so block -1 would land in row 0, and dataBlocks() must not be 0.
std::int64_t Arrangement::rowOf(std::int64_t block) const
{
    return block / static_cast<std::int64_t>(dataBlocks());
}

// codeGroups asks for redundancy only up to redundancyBlocks(), so an arrangement reporting none
// never gets here through it. One that reports some must override this.
Spot Arrangement::redundancy(std::int64_t, std::size_t) const
{
    throw std::logic_error("Arrangement: the level keeps no redundancy");
}

std::size_t Arrangement::partOf(const Spot& spot, std::int64_t row) const
{
    for (std::size_t part = 0; part < parts(); ++part) {
        // Each part gives a row blocksPerRow() consecutive blocks. With 2 per row and a part
        // starting at 100, row 3 covers 106 and 107; the end is exclusive, so 108 belongs to row
        // 4. Only the spot's block is compared, not its member.
        const std::int64_t first = partStart(part) + row * blocksPerRow();
        if (first <= spot.block && spot.block < first + blocksPerRow()) {
            return part;
        }
    }
    throw std::logic_error("Arrangement: a block of the row lies in none of its parts");
}

// Lists the spots of a stripe row that depend on one another. With copies there is one group for
// each data block, holding its copies; otherwise the whole row is a single group.
std::vector<std::vector<Spot>> Arrangement::codeGroups(std::int64_t row) const
{
    std::vector<std::vector<Spot>> groups;
    if (copies() > 1) {
        for (std::size_t index = 0; index < dataBlocksIn(row); ++index) {
            // The reference is good only until the next emplace_back on groups, which may move the
            // elements, so each group is filled before another is added.
            std::vector<Spot>& group = groups.emplace_back();
            for (std::size_t copy = 0; copy < copies(); ++copy) {
                group.push_back(data(row, index, copy));
            }
        }
        return groups;
    }
    std::vector<Spot>& group = groups.emplace_back();
    // Uses the width of this row, not dataBlocks(): in a narrower zone, ZoneRows::data wraps a
    // larger index round and would list a member twice.
    for (std::size_t index = 0; index < dataBlocksIn(row); ++index) {
        group.push_back(data(row, index, 0));
    }
    // Redundancy follows the data, so a row of 4 data and 2 redundancy blocks has the latter at
    // positions 4 and 5 of the group.
    for (std::size_t index = 0; index < redundancyBlocks(); ++index) {
        group.push_back(redundancy(row, index));
    }
    return groups;
}

// The default gives no value for any level, so a caller must test the result before using it.
std::optional<std::size_t> Family::turnAfter(const Level&, std::int64_t, std::size_t) const
{
    return std::nullopt;
}

} // namespace quill::join
