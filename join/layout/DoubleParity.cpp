#include "join/layout/Families.h"

#include <algorithm>
#include <stdexcept>

namespace quill::join {

namespace {

// Row k is block k of every member; two blocks of it are P and Q, the rest
// the volume's blocks of the row, D = N-2 of them, placed as md's
// raid5_compute_sector places them for N members (P, Q the members of row
// k's P and Q, data i on the member given):
//
//   left-asymmetric    P = N-1 - k mod N, Q = P+1   data i on i, or i+2 from P on;
//                      where P is the last, Q is the first and data i on i+1
//   right-asymmetric   P = k mod N                  likewise
//   left-symmetric     P = N-1 - k mod N, Q = P+1 mod N   data i on (P+2+i) mod N
//   right-symmetric    P = k mod N                  likewise
//   parity-first       P = 0, Q = 1                 data i on i+2
//   parity-last        P = N-2, Q = N-1             data i on i
//   ddf-zero-restart   as right-asymmetric
//   ddf-N-restart      as left-asymmetric, from row k+1
//   ddf-N-continue     P = N-1 - k mod N, Q = P-1 mod N   data i on (P+1+i) mod N
//   the -6 layouts     RAID-5's rotation over the first N-1 members (P =
//                      D - k mod N-1 for left, k mod N-1 for right), Q on the
//                      last; parity-first-6 has P on the first
//
// Q weighs each data block by g^w. md counts w along the members from the
// one after Q (the first where Q is the last), skipping P and Q
// (raid6_d0, raid6_idx_to_slot); DDF's layouts count every member's slot
// from the first, so that w is the member's own number.
class DoubleParityRows final : public Arrangement {
public:
    DoubleParityRows(std::vector<std::int64_t> bytes, std::int64_t rows, int variant)
        : Arrangement(std::move(bytes)), m_rows(rows), m_variant(variant),
          m_members(memberBytes().size())
    {
    }
    std::int64_t rows() const override { return m_rows; }
    std::size_t dataBlocks() const override { return m_members - 2; }
    std::size_t redundancyBlocks() const override { return 2; }
    Spot data(std::int64_t row, std::size_t index, std::size_t) const override
    {
        return Spot{dataMember(shape(row), index), row};
    }
    Spot redundancy(std::int64_t row, std::size_t index) const override
    {
        const Shape s = shape(row);
        return Spot{index == 0 ? s.p : s.q, row};
    }
    std::uint8_t weight(std::int64_t row, std::size_t index) const override
    {
        const Shape s = shape(row);
        const std::size_t member = dataMember(s, index);
        if (ddf()) {
            return static_cast<std::uint8_t>(member);
        }
        const std::size_t first = s.q == m_members - 1 ? 0 : s.q + 1;
        const auto along = [&](std::size_t m) { return (m + m_members - first) % m_members; };
        const std::size_t at = along(member);
        return static_cast<std::uint8_t>(at - (along(s.p) < at ? 1 : 0) - (along(s.q) < at ? 1 : 0));
    }
    std::optional<Role> role(std::size_t member, std::int64_t block) const override
    {
        const Shape s = shape(block);
        if (member == s.p || member == s.q) {
            return Role{block, member == s.p ? 0u : 1u, 0, true};
        }
        for (std::size_t index = 0; index + 2 < m_members; ++index) {
            if (dataMember(s, index) == member) {
                return Role{block, index, 0, false};
            }
        }
        throw std::logic_error("DoubleParityRows: a member holds no block of its row");
    }

private:
    struct Shape {
        std::size_t p = 0;
        std::size_t q = 0;
    };

    bool ddf() const
    {
        return m_variant == DdfZeroRestart || m_variant == DdfNRestart || m_variant == DdfNContinue;
    }
    // k mod n for the rotations.
    static std::size_t turn(std::int64_t row, std::size_t n)
    {
        return static_cast<std::size_t>(row % static_cast<std::int64_t>(n));
    }
    Shape shape(std::int64_t row) const
    {
        const std::size_t n = m_members;
        const std::size_t d = n - 2;
        switch (m_variant) {
        case ParityLeftAsymmetric:
        case ParityLeftSymmetric:
        case DdfNContinue: {
            const std::size_t p = n - 1 - turn(row, n);
            return Shape{p, m_variant == DdfNContinue ? (p + n - 1) % n : (p + 1) % n};
        }
        case DdfNRestart: {
            const std::size_t p = n - 1 - turn(row + 1, n);
            return Shape{p, (p + 1) % n};
        }
        case ParityRightAsymmetric:
        case ParityRightSymmetric:
        case DdfZeroRestart: {
            const std::size_t p = turn(row, n);
            return Shape{p, (p + 1) % n};
        }
        case ParityFirst:
            return Shape{0, 1};
        case ParityLast:
            return Shape{d, d + 1};
        case DoubleLeftAsymmetric6:
        case DoubleLeftSymmetric6:
            return Shape{d - turn(row, n - 1), n - 1};
        case DoubleRightAsymmetric6:
        case DoubleRightSymmetric6:
            return Shape{turn(row, n - 1), n - 1};
        case DoubleParityFirst6:
            return Shape{0, n - 1};
        default:
            break;
        }
        throw std::logic_error("DoubleParityRows: no such layout");
    }
    std::size_t dataMember(const Shape& s, std::size_t i) const
    {
        const std::size_t n = m_members;
        switch (m_variant) {
        case ParityLeftAsymmetric:
        case ParityRightAsymmetric:
        case DdfZeroRestart:
        case DdfNRestart:
            // Q D D D P where P is the last, else D D P Q D.
            if (s.p == n - 1) {
                return i + 1;
            }
            return i >= s.p ? i + 2 : i;
        case ParityLeftSymmetric:
        case ParityRightSymmetric:
            return (s.p + 2 + i) % n;
        case DdfNContinue:
            return (s.p + 1 + i) % n;
        case ParityFirst:
            return i + 2;
        case ParityLast:
            return i;
        case DoubleLeftAsymmetric6:
        case DoubleRightAsymmetric6:
            return i >= s.p ? i + 1 : i;
        case DoubleLeftSymmetric6:
        case DoubleRightSymmetric6:
            return (s.p + 1 + i) % (n - 1);
        case DoubleParityFirst6:
            return i + 1;
        default:
            break;
        }
        throw std::logic_error("DoubleParityRows: no such layout");
    }

    std::int64_t m_rows;
    int m_variant;
    std::size_t m_members;
};

} // namespace

const DoubleParityLevels DoubleParityFamily;

std::unique_ptr<const Arrangement> DoubleParityLevels::arrange(const Level& level,
                                                               std::int64_t blockSize,
                                                               std::vector<std::int64_t> bytes,
                                                               const std::vector<bool>& missing) const
{
    const std::int64_t rows = wholeRows(blockSize, bytes, missing);
    return std::make_unique<DoubleParityRows>(std::move(bytes), rows, level.variant);
}

// The symmetric rotations read, `rows` rows later, as the order turned,
// as RAID-5's do (their Q weights follow the data index, so they turn
// along). The others read alike only a whole turn later: the -6 layouts
// turn over N-1 members, and DDF's weights are the members' own numbers.
std::optional<std::size_t> DoubleParityLevels::turnAfter(const Level& level, std::int64_t rows,
                                                         std::size_t members) const
{
    const auto places = static_cast<std::int64_t>(members);
    switch (level.variant) {
    case ParityFirst:
    case ParityLast:
    case DoubleParityFirst6:
        return 0;
    case ParityLeftSymmetric:
        return static_cast<std::size_t>((rows % places + places) % places);
    case ParityRightSymmetric:
        return static_cast<std::size_t>((-rows % places + places) % places);
    case DoubleLeftAsymmetric6:
    case DoubleRightAsymmetric6:
    case DoubleLeftSymmetric6:
    case DoubleRightSymmetric6:
        return rows % (places - 1) == 0 ? std::optional<std::size_t>(0) : std::nullopt;
    default:
        return rows % places == 0 ? std::optional<std::size_t>(0) : std::nullopt;
    }
}

} // namespace quill::join
