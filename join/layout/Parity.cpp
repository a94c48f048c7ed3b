#include "join/layout/Families.h"

#include <algorithm>
#include <climits>

namespace quill::join {

namespace {

// Row k is block k of every member; one block of it is the parity, the
// XOR of the others, and the rest are the volume's blocks of the row in
// the order the rotation gives (md's raid5 arithmetic for N members, P the
// parity member of row k, i the data index):
//
//   left-asymmetric   P = N-1 - k mod N   data i on i, or i+1 from P on
//   right-asymmetric  P = k mod N         likewise
//   left-symmetric    P = N-1 - k mod N   data i on (P+1+i) mod N
//   right-symmetric   P = k mod N         likewise
//   parity-first      P = 0               data i on i+1
//   parity-last       P = N-1             data i on i (RAID-4)
//
// Only whole rows count: as many as the shortest member (a missing one
// aside) holds, so no zeros ever stand in a member's place.
class ParityRows final : public Arrangement {
public:
    ParityRows(std::vector<std::int64_t> bytes, std::int64_t rows, int rotation)
        : Arrangement(std::move(bytes)), m_rows(rows), m_rotation(rotation),
          m_members(memberBytes().size())
    {
    }
    std::int64_t rows() const override { return m_rows; }
    std::size_t dataBlocks() const override { return m_members - 1; }
    std::size_t redundancyBlocks() const override { return 1; }
    Spot data(std::int64_t row, std::size_t index, std::size_t) const override
    {
        const std::size_t parity = parityMember(row);
        if (symmetric()) {
            return Spot{(parity + 1 + index) % m_members, row};
        }
        // The asymmetric rotations and the fixed places alike skip the
        // parity, in member order.
        return Spot{index < parity ? index : index + 1, row};
    }
    Spot redundancy(std::int64_t row, std::size_t) const override
    {
        return Spot{parityMember(row), row};
    }
    std::optional<Role> role(std::size_t member, std::int64_t block) const override
    {
        const std::size_t parity = parityMember(block);
        if (member == parity) {
            return Role{block, 0, 0, true};
        }
        const std::size_t index = symmetric() ? (member + m_members - parity - 1) % m_members
                                              : (member < parity ? member : member - 1);
        return Role{block, index, 0, false};
    }

private:
    bool left() const { return m_rotation == ParityLeftAsymmetric || m_rotation == ParityLeftSymmetric; }
    bool symmetric() const
    {
        return m_rotation == ParityLeftSymmetric || m_rotation == ParityRightSymmetric;
    }
    std::size_t parityMember(std::int64_t row) const
    {
        if (m_rotation == ParityFirst) {
            return 0;
        }
        if (m_rotation == ParityLast) {
            return m_members - 1;
        }
        const auto turn = static_cast<std::size_t>(row % static_cast<std::int64_t>(m_members));
        return left() ? m_members - 1 - turn : turn;
    }

    std::int64_t m_rows;
    int m_rotation;
    std::size_t m_members;
};

} // namespace

const ParityLevels ParityFamily;

std::int64_t wholeRows(std::int64_t blockSize, std::vector<std::int64_t>& bytes,
                       const std::vector<bool>& missing)
{
    std::int64_t rows = INT64_MAX;
    for (std::size_t m = 0; m < bytes.size(); ++m) {
        if (!missing[m]) {
            rows = std::min(rows, bytes[m] / blockSize);
        }
    }
    for (std::size_t m = 0; m < bytes.size(); ++m) {
        if (missing[m]) {
            bytes[m] = rows * blockSize;
        }
    }
    return rows;
}

std::unique_ptr<const Arrangement> ParityLevels::arrange(const Level& level, std::int64_t blockSize,
                                           std::vector<std::int64_t> bytes,
                                           const std::vector<bool>& missing) const
{
    const std::int64_t rows = wholeRows(blockSize, bytes, missing);
    return std::make_unique<ParityRows>(std::move(bytes), rows, level.variant);
}

// With the parity in one place every row reads alike. The symmetric
// rotations place a row's data from its parity block on:
// read from `rows` rows later, the same array is its order turned by as
// many places (towards its start for left-symmetric, where the parity
// moves one member back each row). The asymmetric ones place it from
// the first member: only a whole turn of rows later does it read the
// same, in the same order.
std::optional<std::size_t> ParityLevels::turnAfter(const Level& level, std::int64_t rows,
                                     std::size_t members) const
{
    const auto places = static_cast<std::int64_t>(members);
    if (level.variant == ParityFirst || level.variant == ParityLast) {
        return 0; // every row alike
    }
    if (level.variant == ParityLeftAsymmetric || level.variant == ParityRightAsymmetric) {
        return rows % places == 0 ? std::optional<std::size_t>(0) : std::nullopt;
    }
    return static_cast<std::size_t>(
        ((level.variant == ParityLeftSymmetric ? rows : -rows) % places + places) % places);
}

} // namespace quill::join
