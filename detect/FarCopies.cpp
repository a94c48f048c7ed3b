#include "detect/FarCopies.h"

#include "detect/Bytes.h"

#include <algorithm>
#include <cstring>

namespace quill::detect {

namespace {

// Bytes read around the place where a copy should lie, on each side (at
// most an eighth of that distance): md gives each part of a member the
// data area's share rounded to the chunk, and metadata at the members'
// ends shortens that area by a little.
constexpr std::int64_t SearchBytes = std::int64_t{4} << 20;
// Blocks of the first part compared with their copies once a stride fits.
constexpr std::int64_t SampledBlocks = 32;
// Blocks with data compared, and the share of them that must be alike.
constexpr std::int64_t FewestCompared = 8;
constexpr double AlikeShare = 0.75;
// Bytes looked through for the first block holding data.
constexpr std::int64_t ReferenceBytes = std::int64_t{16} << 20;

bool oneByte(const std::vector<std::uint8_t>& block)
{
    return std::all_of(block.begin(), block.end(), [&](std::uint8_t b) { return b == block[0]; });
}

std::vector<std::uint8_t> blockAt(const MemberSource& member, std::int64_t position,
                                  std::int64_t blockSize)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(blockSize));
    member.read(position, bytes);
    return bytes;
}

// Blocks of the first part spread over its rows and the members, compared
// with their copies `stride` and 2 * `stride` on (for three copies), one
// member on. Stops once too many differ to reach the share.
FarCopies compare(const std::vector<const MemberSource*>& members,
                  const std::vector<std::size_t>& order, std::int64_t blockSize,
                  std::int64_t offset, std::size_t copies, std::int64_t stride,
                  std::int64_t firstPartRows)
{
    const std::size_t n = order.size();
    FarCopies result{copies, stride, 0, 0};
    std::int64_t differing = 0;
    for (std::int64_t i = 0; i < SampledBlocks; ++i) {
        const std::int64_t row = i * firstPartRows / SampledBlocks;
        const std::size_t k = static_cast<std::size_t>(i) % n;
        const std::int64_t at = offset + row * blockSize;
        const std::vector<std::uint8_t> block = blockAt(*members[order[k]], at, blockSize);
        if (oneByte(block))
            continue;
        ++result.compared;
        bool alike = true;
        for (std::size_t c = 1; c < copies && alike; ++c) {
            const MemberSource& other = *members[order[(k + c) % n]];
            alike = blockAt(other, at + static_cast<std::int64_t>(c) * stride, blockSize) == block;
        }
        if (alike)
            ++result.equal;
        else if (++differing > static_cast<std::int64_t>((1.0 - AlikeShare) * SampledBlocks))
            break;
    }
    return result;
}

} // namespace

std::optional<FarCopies> findFarCopies(const std::vector<const MemberSource*>& members,
                                       const std::vector<std::size_t>& order,
                                       std::int64_t blockSize, std::int64_t offset)
{
    const std::size_t n = order.size();
    if (n < 2 || blockSize <= 0)
        return std::nullopt;
    for (const std::size_t m : order)
        if (m >= members.size())
            return std::nullopt; // a missing member: a parity array's reading
    std::int64_t area = members[order[0]]->size() - offset;
    for (const std::size_t m : order)
        area = std::min(area, members[m]->size() - offset);
    const std::int64_t rows = area / blockSize;
    if (rows < 8)
        return std::nullopt;

    // Three copies first: the second copy of three lies within reach of
    // where two would put it.
    for (const std::size_t copies : {std::size_t{3}, std::size_t{2}}) {
        const std::int64_t partRows = rows / static_cast<std::int64_t>(copies);
        // The first block of the first member that holds data.
        std::int64_t refRow = -1;
        std::vector<std::uint8_t> ref;
        const std::int64_t looked = std::max<std::int64_t>(8, ReferenceBytes / blockSize);
        for (std::int64_t row = 0; row < std::min(partRows, looked); ++row) {
            ref = blockAt(*members[order[0]], offset + row * blockSize, blockSize);
            if (!oneByte(ref)) {
                refRow = row;
                break;
            }
        }
        if (refRow < 0)
            continue;
        const std::int64_t expected = partRows * blockSize;
        const std::int64_t reach =
            std::max(std::min(SearchBytes, expected / 8) / blockSize, std::int64_t{4}) * blockSize;
        const std::int64_t from = std::max(expected - reach, blockSize);
        const std::int64_t to = expected + reach;
        // md puts the next copy of a chunk on the next member.
        const MemberSource& next = *members[order[1]];
        const std::int64_t begin = offset + refRow * blockSize + from;
        const std::int64_t length = std::min(to - from + blockSize, next.size() - begin);
        if (length < blockSize)
            continue;
        std::vector<std::uint8_t> window(static_cast<std::size_t>(length));
        next.read(begin, window);
        for (std::int64_t at = 0; at + blockSize <= length; at += blockSize) {
            if (std::memcmp(window.data() + at, ref.data(), ref.size()) != 0)
                continue;
            const std::int64_t stride = from + at;
            if (static_cast<std::int64_t>(copies - 1) * stride + partRows * blockSize > area)
                continue;
            const FarCopies found =
                compare(members, order, blockSize, offset, copies, stride, partRows);
            if (found.compared >= FewestCompared &&
                static_cast<double>(found.equal) >=
                    AlikeShare * static_cast<double>(found.compared))
                return found;
        }
    }
    return std::nullopt;
}

std::string farCopiesText(const FarCopies& copies, const std::vector<const MemberSource*>& members,
                          const std::vector<std::size_t>& order)
{
    return std::to_string(copies.equal) + " of " + std::to_string(copies.compared) +
           " blocks holding data are on the images again " + std::to_string(copies.stride) +
           " bytes further on, on the next image in the order (those of " + members[order[0]]->name() +
           " on " + members[order[1]]->name() + ")";
}

} // namespace quill::detect
