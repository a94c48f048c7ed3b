#include "join/layout/Families.h"

#include <algorithm>
#include <stdexcept>

namespace quill::join {

namespace {

// md's RAID-0 over members of several sizes (drivers/md/raid0.c). Each
// member counts in whole chunks. The first zone stripes over every member
// up to the smallest one's end, the next over the members longer than that
// up to the next smallest one's end, and so on: a zone is a stripe set of
// its members in the array's order, at the same place on each of them, so
// row k is block k of every member that still has one. Within a zone of n
// members the original layout starts each row at member (c mod n) of the
// zone, c the array's chunks before the zone; the alternate layout (newer
// md's) at its first member. With one zone both are the plain stripe set.
struct Zone {
    std::int64_t firstRow = 0;
    std::int64_t rows = 0;
    std::int64_t firstBlock = 0;      // the volume's blocks before it
    std::vector<std::size_t> members; // in the array's order
    std::size_t shift = 0;            // the zone member each row starts at
};

class ZoneRows final : public Arrangement {
public:
    ZoneRows(std::vector<std::int64_t> bytes, std::vector<Zone> zones)
        : Arrangement(std::move(bytes)), m_zones(std::move(zones))
    {
    }
    std::int64_t rows() const override
    {
        return m_zones.empty() ? 0 : m_zones.back().firstRow + m_zones.back().rows;
    }
    std::size_t dataBlocks() const override { return memberBytes().size(); }
    std::size_t dataBlocksIn(std::int64_t row) const override
    {
        return zoneOfRow(row).members.size();
    }
    std::int64_t rowStart(std::int64_t row) const override
    {
        if (m_zones.empty()) {
            return 0;
        }
        if (row >= rows()) {
            const Zone& last = m_zones.back();
            return last.firstBlock + last.rows * static_cast<std::int64_t>(last.members.size());
        }
        const Zone& zone = zoneOfRow(row);
        return zone.firstBlock +
               (row - zone.firstRow) * static_cast<std::int64_t>(zone.members.size());
    }
    std::int64_t rowOf(std::int64_t block) const override
    {
        const auto zone = std::prev(std::upper_bound(
            m_zones.begin(), m_zones.end(), block,
            [](std::int64_t b, const Zone& z) { return b < z.firstBlock; }));
        return zone->firstRow + (block - zone->firstBlock) /
                                    static_cast<std::int64_t>(zone->members.size());
    }
    std::int64_t plainRows() const override { return m_zones.empty() ? 0 : m_zones[0].rows; }
    Spot data(std::int64_t row, std::size_t index, std::size_t) const override
    {
        const Zone& zone = zoneOfRow(row);
        return Spot{zone.members[(zone.shift + index) % zone.members.size()], row};
    }
    std::optional<Role> role(std::size_t member, std::int64_t block) const override
    {
        if (block < 0 || block >= rows()) {
            return std::nullopt;
        }
        const Zone& zone = zoneOfRow(block);
        const auto at = std::find(zone.members.begin(), zone.members.end(), member);
        if (at == zone.members.end()) {
            return std::nullopt;
        }
        const std::size_t n = zone.members.size();
        const auto place = static_cast<std::size_t>(at - zone.members.begin());
        return Role{block, (place + n - zone.shift) % n, 0, false};
    }

private:
    const Zone& zoneOfRow(std::int64_t row) const
    {
        const auto zone = std::prev(std::upper_bound(
            m_zones.begin(), m_zones.end(), row,
            [](std::int64_t r, const Zone& z) { return r < z.firstRow; }));
        return *zone;
    }

    std::vector<Zone> m_zones;
};

} // namespace

const ZoneLevels ZonesFamily;

std::unique_ptr<const Arrangement> ZoneLevels::arrange(const Level& level, std::int64_t blockSize,
                                                       std::vector<std::int64_t> bytes,
                                                       const std::vector<bool>& missing) const
{
    if (std::find(missing.begin(), missing.end(), true) != missing.end()) {
        throw std::invalid_argument("StripeMap: md's zones need the size of every member");
    }
    std::vector<std::int64_t> blocks;
    for (std::int64_t& size : bytes) {
        // md counts a member in whole chunks.
        blocks.push_back(size / blockSize);
        size = blocks.back() * blockSize;
    }
    std::vector<std::int64_t> ends = blocks;
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    std::vector<Zone> zones;
    std::int64_t start = 0;
    std::int64_t volumeBlocks = 0;
    for (const std::int64_t end : ends) {
        if (end <= start) {
            continue;
        }
        Zone zone;
        zone.firstRow = start;
        zone.rows = end - start;
        zone.firstBlock = volumeBlocks;
        for (std::size_t m = 0; m < blocks.size(); ++m) {
            if (blocks[m] > start) {
                zone.members.push_back(m);
            }
        }
        const auto n = static_cast<std::int64_t>(zone.members.size());
        if (level.variant == ZonesOriginal) {
            zone.shift = static_cast<std::size_t>(volumeBlocks % n);
        }
        volumeBlocks += zone.rows * n;
        start = end;
        zones.push_back(std::move(zone));
    }
    return std::make_unique<ZoneRows>(std::move(bytes), std::move(zones));
}

} // namespace quill::join
