#include "join/layout/Families.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace quill::join {

namespace {

// Row k is block k of every member. md's raid10 (__raid10_find_phys) lays
// the copies of chunk j on slots j*C to j*C + C-1 of the slots counted
// member by member along each row, C the near copies: copy c of data
// block i of a row of N members is on member i*C + c. RAID-1 is the same
// with C = N, one data block a row. Where C does not divide N a chunk's
// copies run on into the next row; those layouts are refused.
class CopyRows final : public Arrangement {
public:
    CopyRows(std::vector<std::int64_t> bytes, std::int64_t rows, std::size_t copies)
        : Arrangement(std::move(bytes)), m_rows(rows), m_copies(copies)
    {
    }
    std::int64_t rows() const override { return m_rows; }
    std::size_t dataBlocks() const override { return memberBytes().size() / m_copies; }
    std::size_t copies() const override { return m_copies; }
    Spot data(std::int64_t row, std::size_t index, std::size_t copy) const override
    {
        return Spot{index * m_copies + copy, row};
    }
    std::optional<Role> role(std::size_t member, std::int64_t block) const override
    {
        return Role{block, member / m_copies, member % m_copies, false};
    }

private:
    std::int64_t m_rows;
    std::size_t m_copies;
};

} // namespace

const MirrorLevels MirrorFamily;

bool MirrorLevels::takes(const Level& level, std::size_t members) const
{
    return level.variant == MirrorOnEveryMember ||
           members % static_cast<std::size_t>(level.variant) == 0;
}

std::unique_ptr<const Arrangement> MirrorLevels::arrange(const Level& level, std::int64_t blockSize,
                                                         std::vector<std::int64_t> bytes,
                                                         const std::vector<bool>& missing) const
{
    const std::size_t copies =
        level.variant == MirrorOnEveryMember ? bytes.size() : static_cast<std::size_t>(level.variant);
    if (!takes(level, bytes.size())) {
        throw std::invalid_argument("StripeMap: md's near layout of " + std::to_string(copies) +
                                    " copies over " + std::to_string(bytes.size()) +
                                    " members runs a chunk's copies on into the next row, "
                                    "which this program does not join");
    }
    // As long as the shortest member there, as md's array is (a missing
    // member as long as that): with a copy on every member a row is one
    // block, and the last may be a part of one, so that no byte of a copy
    // is dropped for the block size it is read in. RAID-10 takes whole
    // rows, as md rounds its members down to the chunk.
    std::int64_t shortest = INT64_MAX;
    for (std::size_t m = 0; m < bytes.size(); ++m) {
        if (!missing[m]) {
            shortest = std::min(shortest, bytes[m]);
        }
    }
    if (shortest == INT64_MAX) {
        throw std::invalid_argument("StripeMap: every copy is missing");
    }
    const bool partRow = level.variant == MirrorOnEveryMember;
    const std::int64_t rows = partRow ? shortest / blockSize + (shortest % blockSize > 0 ? 1 : 0)
                                      : shortest / blockSize;
    for (std::int64_t& member : bytes) {
        member = partRow ? shortest : rows * blockSize;
    }
    return std::make_unique<CopyRows>(std::move(bytes), rows, copies);
}

} // namespace quill::join
