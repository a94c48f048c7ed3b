#include "join/layout/Families.h"

#include <algorithm>
#include <climits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace quill::join {

namespace {

// md's raid10 layout number: near copies in the low byte, far copies in
// the next; 0 stands for RAID-1, a copy on every member.
std::size_t nearCopies(int variant)
{
    return static_cast<std::size_t>(variant & 0xff);
}
std::size_t farCopies(int variant)
{
    return static_cast<std::size_t>((variant >> 8) & 0xff);
}

// md's raid10 (__raid10_find_phys) lays the C copies of chunk j on slots
// j*C to j*C + C-1, the slots counted member by member along each row of
// member blocks: slot s is member s mod N, block s / N. A row of the join
// is as many rows of member blocks as bring the slots back to member 0,
// K = lcm(N, C) / N, holding D = lcm(N, C) / C chunks: copy c of data
// block i of row r is slot i*C + c of the row. Where C divides N that is
// one block of every member, copy c of block i on member i*C + c; RAID-1
// is C = N, one data block a row. The last row holds what is left of md's
// chunks, as md counts them over the whole array.
class NearRows final : public Arrangement {
public:
    NearRows(std::vector<std::int64_t> bytes, std::int64_t chunks, std::size_t copies)
        : Arrangement(std::move(bytes)), m_copies(copies), m_members(memberBytes().size()),
          m_perRow(std::lcm(m_members, copies) / copies),
          m_blocksPerRow(static_cast<std::int64_t>(std::lcm(m_members, copies) / m_members)),
          m_chunks(chunks)
    {
    }
    std::int64_t rows() const override
    {
        const auto perRow = static_cast<std::int64_t>(m_perRow);
        return (m_chunks + perRow - 1) / perRow;
    }
    std::size_t dataBlocks() const override { return m_perRow; }
    std::size_t dataBlocksIn(std::int64_t row) const override
    {
        const auto perRow = static_cast<std::int64_t>(m_perRow);
        return static_cast<std::size_t>(std::clamp<std::int64_t>(m_chunks - row * perRow, 0, perRow));
    }
    std::size_t copies() const override { return m_copies; }
    std::int64_t blocksPerRow() const override { return m_blocksPerRow; }
    Spot data(std::int64_t row, std::size_t index, std::size_t copy) const override
    {
        const std::size_t slot = index * m_copies + copy;
        return Spot{slot % m_members,
                    row * m_blocksPerRow + static_cast<std::int64_t>(slot / m_members)};
    }
    std::optional<Role> role(std::size_t member, std::int64_t block) const override
    {
        const std::int64_t row = block / m_blocksPerRow;
        const std::size_t slot =
            static_cast<std::size_t>(block % m_blocksPerRow) * m_members + member;
        if (row >= rows() || slot / m_copies >= dataBlocksIn(row)) {
            return std::nullopt;
        }
        return Role{row, slot / m_copies, slot % m_copies, false};
    }

private:
    std::size_t m_copies;
    std::size_t m_members;
    std::size_t m_perRow;
    std::int64_t m_blocksPerRow;
    std::int64_t m_chunks;
};

// md's far layouts (one near copy, F far ones, the original placement of
// far_set_size = N): every member is cut into F parts of `rows` chunks; the
// first parts hold the volume striped as RAID-0, chunk j on member j mod N,
// and part k holds copy k, each chunk moved on k members: copy k of data
// block i of row r is on member (i + k) mod N, block k * rows + r. The
// parts are as long as md makes them (calc_sectors): the member's whole
// chunks divided by F, rounded down.
class FarRows final : public Arrangement {
public:
    FarRows(std::vector<std::int64_t> bytes, std::int64_t rows, std::size_t copies)
        : Arrangement(std::move(bytes)), m_rows(rows), m_copies(copies),
          m_members(memberBytes().size())
    {
    }
    std::int64_t rows() const override { return m_rows; }
    std::size_t dataBlocks() const override { return m_members; }
    std::size_t copies() const override { return m_copies; }
    std::size_t parts() const override { return m_copies; }
    std::int64_t partStart(std::size_t part) const override
    {
        return static_cast<std::int64_t>(part) * m_rows;
    }
    Spot data(std::int64_t row, std::size_t index, std::size_t copy) const override
    {
        return Spot{(index + copy) % m_members, partStart(copy) + row};
    }
    std::optional<Role> role(std::size_t member, std::int64_t block) const override
    {
        if (m_rows == 0 || block >= partStart(m_copies)) {
            return std::nullopt;
        }
        const auto copy = static_cast<std::size_t>(block / m_rows);
        return Role{block % m_rows, (member + m_members - copy % m_members) % m_members, copy,
                    false};
    }

private:
    std::int64_t m_rows;
    std::size_t m_copies;
    std::size_t m_members;
};

// md's offset layouts (one near copy, F far ones, far_offset): row r of
// the volume, striped over every member as RAID-0, is block F*r of each,
// and its copy k the block k after it, each chunk moved on k members: copy
// k of data block i of row r is on member (i + k) mod N, block F*r + k.
class OffsetRows final : public Arrangement {
public:
    OffsetRows(std::vector<std::int64_t> bytes, std::int64_t rows, std::size_t copies)
        : Arrangement(std::move(bytes)), m_rows(rows), m_copies(copies),
          m_members(memberBytes().size())
    {
    }
    std::int64_t rows() const override { return m_rows; }
    std::size_t dataBlocks() const override { return m_members; }
    std::size_t copies() const override { return m_copies; }
    std::int64_t blocksPerRow() const override { return static_cast<std::int64_t>(m_copies); }
    Spot data(std::int64_t row, std::size_t index, std::size_t copy) const override
    {
        return Spot{(index + copy) % m_members, row * blocksPerRow() + static_cast<std::int64_t>(copy)};
    }
    std::optional<Role> role(std::size_t member, std::int64_t block) const override
    {
        if (block >= m_rows * blocksPerRow()) {
            return std::nullopt;
        }
        const auto copy = static_cast<std::size_t>(block % blocksPerRow());
        return Role{block / blocksPerRow(),
                    (member + m_members - copy % m_members) % m_members, copy, false};
    }

private:
    std::int64_t m_rows;
    std::size_t m_copies;
    std::size_t m_members;
};

bool offsetLayout(int variant)
{
    return (variant & 1 << 16) != 0;
}

} // namespace

const MirrorLevels MirrorFamily;

std::unique_ptr<const Arrangement> MirrorLevels::arrange(const Level& level, std::int64_t blockSize,
                                                         std::vector<std::int64_t> bytes,
                                                         const std::vector<bool>& missing) const
{
    // Each chunk's copies on members of their own: the level's fewest
    // members are as many as its copies.
    if (bytes.size() < level.fewestMembers) {
        throw std::invalid_argument("StripeMap: fewer members than copies");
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
    const std::size_t members = bytes.size();
    if (level.variant == MirrorOnEveryMember) {
        const std::int64_t rows = shortest / blockSize + (shortest % blockSize > 0 ? 1 : 0);
        std::fill(bytes.begin(), bytes.end(), shortest);
        return std::make_unique<NearRows>(std::move(bytes), rows, members);
    }
    const std::size_t far = farCopies(level.variant);
    if (far == 1) {
        // md's raid10_size: the members' whole chunks times N over C, the
        // chunks of the array; the members hold their slots.
        const std::size_t near = nearCopies(level.variant);
        const std::int64_t chunks = shortest / blockSize * static_cast<std::int64_t>(members) /
                                    static_cast<std::int64_t>(near);
        const auto used = (chunks * static_cast<std::int64_t>(near) +
                           static_cast<std::int64_t>(members) - 1) /
                          static_cast<std::int64_t>(members);
        std::fill(bytes.begin(), bytes.end(), used * blockSize);
        return std::make_unique<NearRows>(std::move(bytes), chunks, near);
    }
    const std::int64_t rows = shortest / blockSize / static_cast<std::int64_t>(far);
    // md's far and offset layouts alike take each member's whole chunks
    // divided by the copies as rows (calc_sectors); the rows' blocks in
    // every part, or every row's blocks side by side.
    std::fill(bytes.begin(), bytes.end(), rows * static_cast<std::int64_t>(far) * blockSize);
    if (offsetLayout(level.variant)) {
        return std::make_unique<OffsetRows>(std::move(bytes), rows, far);
    }
    return std::make_unique<FarRows>(std::move(bytes), rows, far);
}

} // namespace quill::join
