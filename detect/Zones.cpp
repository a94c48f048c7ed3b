#include "detect/Zones.h"

#include "detect/Stages.h"
#include "join/Layout.h"

#include <algorithm>

namespace quill::detect {

namespace {

// Bytes of the longer members' tails read, in all; a longer tail is read
// in pieces spread over it.
constexpr std::int64_t TailBytes = std::int64_t{64} << 20;
constexpr std::int64_t TailPiece = std::int64_t{1} << 20;

enum class Tail { None, Zeros, Data };

// What the members longer than the stripe set reads hold past its rows:
// nothing (no member is longer), one byte repeated, or data.
Tail pastTheStripes(const std::vector<const MemberSource*>& members, const Trial& best)
{
    const std::int64_t rows =
        join::StripeMap::stripesFor(members[best.order[0]]->size() - best.offset, best.blockSize);
    const std::int64_t read = best.offset + rows * best.blockSize;
    std::int64_t total = 0;
    for (const std::size_t m : best.order)
        total += std::max<std::int64_t>(0, members[m]->size() - read);
    if (total == 0)
        return Tail::None;
    const std::int64_t pieces = std::max<std::int64_t>(1, std::min(total, TailBytes) / TailPiece);
    std::vector<std::uint8_t> buffer;
    for (const std::size_t m : best.order) {
        const std::int64_t tail = members[m]->size() - read;
        if (tail <= 0)
            continue;
        // This member's share of the pieces, spread over its tail.
        const std::int64_t mine = std::max<std::int64_t>(1, pieces * tail / total);
        for (std::int64_t i = 0; i < mine; ++i) {
            std::int64_t at = read + i * (tail / mine);
            at = members[m]->dataFrom(at);
            const std::int64_t length = std::min(TailPiece, members[m]->size() - at);
            if (length <= 0)
                continue;
            buffer.resize(static_cast<std::size_t>(length));
            members[m]->read(at, buffer);
            if (std::any_of(buffer.begin(), buffer.end(), [](std::uint8_t x) { return x != 0; }))
                return Tail::Data;
        }
    }
    return Tail::Zeros;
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
    if (best.missing || !best.level->layoutName.empty())
        return std::nullopt;
    const Tail tail = pastTheStripes(members, best);
    if (tail == Tail::None)
        return std::nullopt;
    std::vector<Trial> zoned;
    for (const join::Level* row : join::levelsOf(best.level->mdLevel)) {
        if (row == best.level || row->hasRedundancy())
            continue;
        Trial t = best;
        t.level = row;
        confirm(members, t);
        if (tail == Tail::Zeros ? t.verdict.bad <= best.verdict.bad : outdoes(t, best))
            zoned.push_back(std::move(t));
    }
    if (zoned.empty())
        return std::nullopt;
    std::stable_sort(zoned.begin(), zoned.end(),
                     [](const Trial& a, const Trial& b) { return a.score > b.score; });
    const Trial& z = zoned[0];
    // Past the shortest member's end only zeros: every zone layout joins
    // the same bytes, md's length; a stripe set would end early.
    if (tail == Tail::Zeros)
        return ZonedReading{
            z, "the longer images hold only zeros past the shortest one's end: md's RAID-0 zone "
               "layout " +
                   std::string(z.level->layoutName) +
                   " joins them to the array's whole length, where one stripe set would end "
                   "with the shortest image"};
    for (std::size_t i = 1; i < zoned.size(); ++i)
        if (!outdoes(z, zoned[i]) && !placeAlike(members, z, zoned[i])) {
            ambiguous = "md's RAID-0 zone layouts " + std::string(z.level->layoutName) + " and " +
                        std::string(zoned[i].level->layoutName) +
                        " both put the structures past the shortest image in place, and "
                        "place the blocks there differently";
            return std::nullopt;
        }
    return ZonedReading{
        z, "md's RAID-0 zone layout " + std::string(z.level->layoutName) + " puts " +
               std::to_string(z.verdict.good) + " checked structures in place against " +
               std::to_string(best.verdict.good) +
               " read as one stripe set, whose rows end with the shortest image (the longer "
               "images hold data past it)"};
}

} // namespace quill::detect
