/*
 * Presents the members, taken in a candidate order, as one run of bytes and keeps a tally of where
 * confirmed structures fell. Reads and lookups go through m_map, which numbers members by their
 * place in the order; m_order turns that number into an index of the caller's list, the form that
 * results and tallies use. confirm() reads the volume back through read() to decide which parts of
 * a structure count as proof.
 */
#include "detect/Volume.h"

#include <algorithm>

namespace quill::detect {
namespace {

// The map numbers members by place in the order, so their sizes must be handed over in that order
// too.
std::vector<std::int64_t> sizesInOrder(const std::vector<const MemberSource*>& members,
                                       const std::vector<std::size_t>& order)
{
    std::vector<std::int64_t> sizes;
    for (const std::size_t m : order)
        sizes.push_back(members[m]->size());
    return sizes;
}

} // namespace

// m_members is a reference, so the caller's list must outlive the volume. The map is built from
// m_order because the parameter has been moved from by then; this relies on m_order being declared
// before m_map. m_hits covers all given members, as it is indexed by the caller's numbering.
Volume::Volume(const std::vector<const MemberSource*>& members, std::vector<std::size_t> order,
               std::int64_t blockSize, std::int64_t offset)
    : m_members(members), m_order(std::move(order)),
      m_map(blockSize, offset, sizesInOrder(members, m_order)), m_hits(members.size(), 0)
{
}

std::vector<std::uint8_t> Volume::read(std::int64_t position, std::int64_t length) const
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), 0);
    // Positions come from fields read off the members: no sum may wrap.
    if (length <= 0 || position >= size() || (position < 0 && length <= -position))
        return bytes;
    std::int64_t at = std::max<std::int64_t>(position, 0);
    // The sum is formed only once it cannot wrap. Position -10 with length 30 gives at 0 and end
    // 20, and the first ten bytes stay zero.
    const std::int64_t end =
        position >= 0 && length >= size() - position ? size() : std::min(position + length, size());
    while (at < end) {
        const join::BlockPlace block = m_map.locate(at);
        const std::int64_t within = at - block.outputPosition;
        const std::int64_t take = std::min(end, block.outputPosition + block.length) - at;
        // A block may hold less data than its length; the rest stays zero. With 300 data bytes in
        // a block of 512 and within at 200, take is 312 but 100 bytes are read.
        const std::int64_t fromMember =
            std::clamp<std::int64_t>(block.dataLength - within, 0, take);
        if (fromMember > 0)
            m_members[m_order[block.member]]->read(
                block.memberPosition + within,
                std::span(bytes).subspan(static_cast<std::size_t>(at - position),
                                         static_cast<std::size_t>(fromMember)));
        at += take;
    }
    return bytes;
}

std::size_t Volume::memberAt(std::int64_t position) const
{
    return m_order[m_map.locate(position).member];
}

std::string Volume::placeText(std::int64_t position) const
{
    const join::BlockPlace block = m_map.locate(position);
    return "offset " + std::to_string(block.memberPosition + position - block.outputPosition) +
           " of " + m_members[m_order[block.member]]->name();
}

namespace {

bool allZero(const std::vector<std::uint8_t>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

void Volume::confirm(std::int64_t position, std::int64_t length)
{
    if (length <= 0 || position < 0 || position > size() || length > size() - position)
        return;
    const std::int64_t blockSize = m_map.blockSize();
    const std::int64_t n = static_cast<std::int64_t>(m_order.size());
    const std::int64_t firstBlock = position / blockSize;
    // The last block is inclusive: position 60000 and length 10000 with blocks of 65536 touch
    // blocks 0 and 1, so one boundary is tested below.
    const std::int64_t lastBlock = (position + length - 1) / blockSize;
    // Zeros on one member look like zeros on another: only the parts with
    // data show a member in its place or one member continuing another.
    for (std::int64_t b = firstBlock; b <= std::min(lastBlock, firstBlock + n - 1); ++b) {
        const std::int64_t from = std::max(position, b * blockSize);
        // A part is judged by its first 64 KiB at most, which bounds the reading for large blocks.
        const std::int64_t to = std::min({position + length, (b + 1) * blockSize, from + 65536});
        if (!allZero(read(from, to - from)))
            ++m_hits[m_order[static_cast<std::size_t>(b % n)]];
    }
    for (std::int64_t b = firstBlock; b < lastBlock; ++b) {
        const std::int64_t boundary = (b + 1) * blockSize;
        const std::int64_t side = std::min<std::int64_t>(512, blockSize);
        if (allZero(read(boundary - side, side)) || allZero(read(boundary, side)))
            continue;
        // b % n and its successor are places in the order; with the last place the successor wraps
        // round to the first.
        m_links.emplace(m_order[static_cast<std::size_t>(b % n)],
                        m_order[static_cast<std::size_t>((b + 1) % n)]);
        // The cap bounds the set's memory; links are still recorded after it is reached.
        if (m_boundaries.size() < 100000)
            m_boundaries.insert(b);
    }
}

} // namespace quill::detect
