#include "join/layout/Families.h"

#include <algorithm>
#include <stdexcept>

namespace quill::join {

namespace {

// Blocks for `bytes`: whole ones, and a last one in part.
std::int64_t blocksFor(std::int64_t bytes, std::int64_t blockSize)
{
    return bytes <= 0 ? 0 : bytes / blockSize + (bytes % blockSize > 0 ? 1 : 0);
}

// The window's stripe set: row k is block k of every member, in reading
// order. The first member sets the row count; a shorter member's bytes are
// zeros where it lacks them.
class PlainRows final : public Arrangement {
public:
    PlainRows(std::vector<std::int64_t> bytes, std::int64_t rows)
        : Arrangement(std::move(bytes)), m_rows(rows)
    {
    }
    std::int64_t rows() const override { return m_rows; }
    std::size_t dataBlocks() const override { return memberBytes().size(); }
    bool zerosWhereShort() const override { return true; }
    Spot data(std::int64_t row, std::size_t index, std::size_t) const override
    {
        return Spot{index, row};
    }
    std::optional<Role> role(std::size_t member, std::int64_t block) const override
    {
        return Role{block, member, 0, false};
    }

private:
    std::int64_t m_rows;
};

} // namespace

const StripingLevels StripingFamily;

std::unique_ptr<const Arrangement> StripingLevels::arrange(const Level&, std::int64_t blockSize,
                                           std::vector<std::int64_t> bytes,
                                           const std::vector<bool>& missing) const
{
    if (bytes.empty()) {
        return std::make_unique<PlainRows>(std::move(bytes), 0);
    }
    for (std::size_t m = 0; m < bytes.size(); ++m) {
        if (!missing[m]) {
            continue;
        }
        // Its blocks keep their places: as long as the first member,
        // which sets the stripe count. When the first is the one lost,
        // the longest other sets it, and the lost member's blocks are
        // whole up to there: were its last block cut where the longest
        // ends, every later block of the last stripe would move back by
        // what was cut, away from where the array held it.
        bytes[m] = 0;
        bytes[m] = m == 0 ? blocksFor(*std::max_element(bytes.begin(), bytes.end()), blockSize) *
                                blockSize
                          : bytes[0];
    }
    const std::int64_t rows = blocksFor(bytes.front(), blockSize);
    return std::make_unique<PlainRows>(std::move(bytes), rows);
}

} // namespace quill::join
