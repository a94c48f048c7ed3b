#include "detect/Zones.h"

#include "detect/Stages.h"
#include "join/Layout.h"

#include <algorithm>

namespace quill::detect {

namespace {

// Blocks of a longer member's tail looked at for data.
constexpr std::int64_t TailSamples = 16;

// Whether a member longer than the stripe set reads holds data (anything
// but one byte repeated) past the rows it reads.
bool dataPastTheStripes(const std::vector<const MemberSource*>& members, const Trial& best)
{
    const std::int64_t b = best.blockSize;
    const std::int64_t rows =
        join::StripeMap::stripesFor(members[best.order[0]]->size() - best.offset, b);
    const std::int64_t read = best.offset + rows * b;
    std::vector<std::uint8_t> block(static_cast<std::size_t>(b));
    for (const std::size_t m : best.order) {
        if (m >= members.size())
            return false;
        const std::int64_t tail = (members[m]->size() - read) / b;
        for (std::int64_t i = 0; i < std::min(tail, TailSamples); ++i) {
            members[m]->read(read + (i * tail / std::min(tail, TailSamples)) * b, block);
            if (std::any_of(block.begin(), block.end(),
                            [&](std::uint8_t x) { return x != block[0]; }))
                return true;
        }
    }
    return false;
}

// Whether two readings put every sampled byte of the output at the same
// place of the same member.
bool placeAlike(const std::vector<const MemberSource*>& members, const Trial& a, const Trial& b)
{
    std::vector<std::int64_t> sizes;
    for (const std::size_t m : a.order)
        sizes.push_back(members[m]->size());
    const join::StripeMap ma(a.blockSize, a.offset, sizes, *a.level);
    const join::StripeMap mb(b.blockSize, b.offset, sizes, *b.level);
    if (ma.outputSize() != mb.outputSize())
        return false;
    constexpr std::int64_t Samples = 4096;
    for (std::int64_t i = 0; i < Samples && ma.outputSize() > 0; ++i) {
        const std::int64_t at = i * (ma.outputSize() / Samples);
        const join::BlockPlace pa = ma.locate(at), pb = mb.locate(at);
        if (pa.member != pb.member || pa.memberPosition != pb.memberPosition)
            return false;
    }
    return true;
}

} // namespace

std::optional<ZonedReading> zonedReading(const std::vector<const MemberSource*>& members,
                                         const Trial& best, std::string& ambiguous)
{
    if (best.missing || !best.level->layoutName.empty() || !dataPastTheStripes(members, best))
        return std::nullopt;
    std::vector<Trial> zoned;
    for (const join::Level* row : join::levelsOf(best.level->mdLevel)) {
        if (row == best.level || row->hasRedundancy())
            continue;
        Trial t = best;
        t.level = row;
        confirm(members, t);
        if (outdoes(t, best))
            zoned.push_back(std::move(t));
    }
    if (zoned.empty())
        return std::nullopt;
    std::stable_sort(zoned.begin(), zoned.end(),
                     [](const Trial& a, const Trial& b) { return a.score > b.score; });
    for (std::size_t i = 1; i < zoned.size(); ++i)
        if (!outdoes(zoned[0], zoned[i]) && !placeAlike(members, zoned[0], zoned[i])) {
            ambiguous = "md's RAID-0 zone layouts " + std::string(zoned[0].level->layoutName) +
                        " and " + std::string(zoned[i].level->layoutName) +
                        " both put the structures past the shortest image in place, and "
                        "place the blocks there differently";
            return std::nullopt;
        }
    const Trial& z = zoned[0];
    return ZonedReading{
        z, "md's RAID-0 zone layout " + std::string(z.level->layoutName) + " puts " +
               std::to_string(z.verdict.good) + " checked structures in place against " +
               std::to_string(best.verdict.good) +
               " read as one stripe set, whose rows end with the shortest image (the longer "
               "images hold data past it)"};
}

} // namespace quill::detect
