#include "join/layout/Families.h"
#include "join/layout/RowCode.h"

#include <array>
#include <stdexcept>

namespace quill::join {

// md level numbers.
namespace {
constexpr int MdRaid0 = 0;
constexpr int MdRaid5 = 5;
} // namespace

const Level PlainStriping{MdRaid0, 0, "", "", 1, 0, &NoCode, &StripingFamily, 0};

namespace {

const Level Raid5LeftAsymmetric{MdRaid5, 0, "left-asymmetric", "la", 3, 1,
                                &XorCode, &ParityFamily, ParityLeftAsymmetric};
const Level Raid5RightAsymmetric{MdRaid5, 1, "right-asymmetric", "ra", 3, 1,
                                 &XorCode, &ParityFamily, ParityRightAsymmetric};
const Level Raid5LeftSymmetric{MdRaid5, 2, "left-symmetric", "ls", 3, 1,
                               &XorCode, &ParityFamily, ParityLeftSymmetric};
const Level Raid5RightSymmetric{MdRaid5, 3, "right-symmetric", "rs", 3, 1,
                                &XorCode, &ParityFamily, ParityRightSymmetric};

// The table. A new level is a row here (and its family's file); the rows of
// one md level are listed together, its default layout first.
const std::array<const Level*, 5> Rows{{
    &PlainStriping,
    &Raid5LeftSymmetric,
    &Raid5LeftAsymmetric,
    &Raid5RightSymmetric,
    &Raid5RightAsymmetric,
}};

} // namespace

std::span<const Level* const> levels()
{
    return Rows;
}

const Level* levelNamed(int mdLevel, std::string_view name)
{
    for (const Level* level : Rows) {
        if (level->mdLevel == mdLevel &&
            (name == level->layoutName || (!name.empty() && name == level->layoutShortName))) {
            return level;
        }
    }
    return nullptr;
}

const Level* parityLayoutNamed(std::string_view name)
{
    return name.empty() ? nullptr : levelNamed(MdRaid5, name);
}

const Level* levelOfMd(int mdLevel, int mdLayout)
{
    for (const Level* level : Rows) {
        if (level->mdLevel == mdLevel && level->mdLayout == mdLayout) {
            return level;
        }
    }
    return nullptr;
}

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

Spot Arrangement::redundancy(std::int64_t, std::size_t) const
{
    throw std::logic_error("Arrangement: the level keeps no redundancy");
}

std::optional<std::size_t> Family::turnAfter(const Level&, std::int64_t, std::size_t) const
{
    return std::nullopt;
}

} // namespace quill::join
