#include "join/Layout.h"

#include <algorithm>
#include <array>
#include <string>
#include <stdexcept>
#include <utility>

namespace quill::join {

StripeMap::StripeMap(std::int64_t blockSize, std::int64_t offset,
                     std::vector<std::int64_t> memberSizes, const Level& level,
                     std::optional<std::size_t> missing, std::optional<std::size_t> alsoMissing,
                     std::vector<std::int64_t> memberOffsets)
    : m_blockSize(blockSize), m_offset(offset), m_offsets(std::move(memberOffsets)),
      m_level(&level), m_missing(missing), m_alsoMissing(alsoMissing)
{
    if (m_blockSize <= 0 || m_offset < 0 ||
        std::any_of(m_offsets.begin(), m_offsets.end(), [](std::int64_t o) { return o < 0; })) {
        throw std::invalid_argument("StripeMap: block size must be positive, offset not negative");
    }
    if (!m_offsets.empty() && m_offsets.size() != memberSizes.size()) {
        throw std::invalid_argument("StripeMap: an offset for every member, or none");
    }
    if ((m_missing && *m_missing >= memberSizes.size()) ||
        (m_alsoMissing && *m_alsoMissing >= memberSizes.size())) {
        throw std::invalid_argument("StripeMap: the missing member is not in the list");
    }
    if (m_alsoMissing && (!m_missing || *m_alsoMissing == *m_missing ||
                          !level.canLoseMembers(2))) {
        throw std::invalid_argument("StripeMap: a second member missing needs a level that can "
                                    "lose two");
    }
    // A stripe set of no members is an empty join; a level with
    // redundancy needs its members.
    if (memberSizes.size() < level.fewestMembers && (level.hasRedundancy() || !memberSizes.empty())) {
        throw std::invalid_argument("StripeMap: the level needs at least " +
                                    std::to_string(level.fewestMembers) + " members");
    }
    std::vector<bool> lost(memberSizes.size(), false);
    if (m_missing) {
        lost[*m_missing] = true;
    }
    if (m_alsoMissing) {
        lost[*m_alsoMissing] = true;
    }
    for (std::size_t m = 0; m < memberSizes.size(); ++m) {
        // What a member holds after its offset.
        memberSizes[m] = std::max<std::int64_t>(memberSizes[m] - memberOffset(m), 0);
    }
    m_arrangement = level.arrange(m_blockSize, std::move(memberSizes), lost);
    m_sizes = m_arrangement->memberBytes();
    if (m_sizes.empty()) {
        return;
    }
    m_stripeCount = m_arrangement->rows();
    m_stripeBytes = m_blockSize * static_cast<std::int64_t>(m_arrangement->dataBlocks());
    if (m_stripeCount == 0) {
        return;
    }
    m_lastStripeStart = m_arrangement->rowStart(m_stripeCount - 1) * m_blockSize;
    // Block 0 of the last stripe always has bytes, so the output ends after
    // the last data block that has some there.
    std::int64_t position = m_lastStripeStart;
    for (std::size_t i = 0; i < m_arrangement->dataBlocksIn(m_stripeCount - 1); ++i) {
        const std::int64_t data = dataLength(dataMember(m_stripeCount - 1, i), m_stripeCount - 1);
        if (data > 0) {
            m_outputSize = position + data;
        }
        position += placeLength(i, m_stripeCount - 1);
    }
}

std::vector<std::int64_t> StripeMap::dataAreas(const Layout& layout,
                                               std::vector<std::int64_t> memberSizes)
{
    if (layout.memberSize) {
        for (std::size_t m = 0; m < memberSizes.size(); ++m) {
            const std::int64_t start =
                layout.memberOffsets.empty() ? layout.offset : layout.memberOffsets[m];
            memberSizes[m] = std::min(memberSizes[m], start + *layout.memberSize);
        }
    }
    return memberSizes;
}

std::size_t StripeMap::dataMember(std::int64_t stripe, std::size_t index) const
{
    return m_arrangement->data(stripe, index, 0).member;
}

std::size_t StripeMap::redundancyMember(std::int64_t stripe, std::size_t index) const
{
    return m_arrangement->redundancy(stripe, index).member;
}

std::optional<Role> StripeMap::roleInRow(std::size_t member, std::int64_t stripe,
                                         std::int64_t& block) const
{
    block = stripe;
    if (m_arrangement->blocksPerRow() == 1) {
        return m_arrangement->role(member, stripe);
    }
    // A row of several blocks of each member: the one of them that holds a
    // data block's first copy, if any does.
    for (std::size_t index = 0; index < m_arrangement->dataBlocksIn(stripe); ++index) {
        const Spot spot = m_arrangement->data(stripe, index, 0);
        if (spot.member == member) {
            block = spot.block;
            return Role{stripe, index, 0, false};
        }
    }
    return m_arrangement->role(member, stripe * m_arrangement->blocksPerRow());
}

std::optional<std::size_t> StripeMap::dataIndex(std::size_t member, std::int64_t stripe) const
{
    std::int64_t block = 0;
    const std::optional<Role> role = roleInRow(member, stripe, block);
    if (!role || role->redundancy) {
        return std::nullopt;
    }
    return role->index;
}

std::int64_t StripeMap::bytesAfter(std::int64_t stripes) const
{
    if (stripes >= m_stripeCount) {
        return m_outputSize;
    }
    return stripes <= 0 ? 0 : m_arrangement->rowStart(stripes) * m_blockSize;
}

std::int64_t StripeMap::dataLength(std::size_t member, std::int64_t stripe) const
{
    return std::clamp<std::int64_t>(m_sizes[member] - stripe * m_blockSize, 0, m_blockSize);
}

// The place of data block `index` of a stripe before the output's end cuts
// it: in the last stripe as long as the longer of the block and the
// stripe's first block.
std::int64_t StripeMap::placeLength(std::size_t index, std::int64_t stripe) const
{
    if (stripe < m_stripeCount - 1) {
        return m_blockSize;
    }
    return std::max(dataLength(dataMember(stripe, index), stripe),
                    dataLength(dataMember(stripe, 0), stripe));
}

BlockPlace StripeMap::place(std::size_t member, std::int64_t stripe) const
{
    BlockPlace block;
    block.member = member;
    block.stripe = stripe;
    std::int64_t memberBlock = 0;
    const std::optional<Role> role = roleInRow(member, stripe, memberBlock);
    block.memberPosition = memberOffset(member) + memberBlock * m_blockSize;
    block.dataLength = dataLength(member, stripe);
    const std::int64_t rowStart = m_arrangement->rowStart(stripe) * m_blockSize;
    if (!role || role->redundancy) {
        // Redundancy is read, never written; a member with no block in the
        // row (its zone ended) gives nothing.
        block.parity = role.has_value();
        block.outputPosition = rowStart;
        if (!role) {
            block.dataLength = 0;
        }
        return block;
    }
    const std::optional<std::size_t> index = role->index;
    if (stripe < m_stripeCount - 1) {
        block.outputPosition = rowStart + static_cast<std::int64_t>(*index) * m_blockSize;
    } else {
        block.outputPosition = m_lastStripeStart;
        for (std::size_t i = 0; i < *index; ++i) {
            block.outputPosition += placeLength(i, stripe);
        }
    }
    // A block of the last stripe that lies wholly past the output's end
    // keeps no place in it.
    block.outputPosition = std::min(block.outputPosition, m_outputSize);
    block.length = std::min(m_outputSize - block.outputPosition, placeLength(*index, stripe));
    return block;
}

BlockPlace StripeMap::locate(std::int64_t position) const
{
    if (position < 0 || position >= m_outputSize) {
        throw std::out_of_range("StripeMap::locate: position outside the output");
    }
    if (position < m_lastStripeStart) {
        const std::int64_t block = position / m_blockSize;
        const std::int64_t stripe = m_arrangement->rowOf(block);
        const auto index = static_cast<std::size_t>(block - m_arrangement->rowStart(stripe));
        return place(dataMember(stripe, index), stripe);
    }
    const std::int64_t stripe = m_stripeCount - 1;
    std::int64_t end = m_lastStripeStart;
    for (std::size_t i = 0; i < m_arrangement->dataBlocksIn(stripe); ++i) {
        end += placeLength(i, stripe);
        if (position < end) {
            return place(dataMember(stripe, i), stripe);
        }
    }
    throw std::logic_error("StripeMap::locate: no block holds the position");
}

std::vector<ByteRange> StripeMap::zeroRanges(std::size_t member, std::size_t limit,
                                             std::int64_t& total) const
{
    std::vector<ByteRange> ranges;
    total = 0;
    if (m_stripeCount == 0 || !m_arrangement->zerosWhereShort()) {
        return ranges;
    }
    // A member runs short from the stripe of its last byte on; every stripe
    // before the last then lacks a range of its own (the other members'
    // blocks lie between them), and the last lacks one when its place there
    // is longer than what the member still has.
    const std::int64_t lastStripe = m_stripeCount - 1;
    const std::int64_t firstShort = std::min(m_sizes[member] / m_blockSize, lastStripe);
    const BlockPlace last = place(member, lastStripe);
    total = (lastStripe - firstShort) + (last.dataLength < last.length ? 1 : 0);
    for (std::int64_t stripe = firstShort; stripe <= lastStripe && ranges.size() < limit;
         ++stripe) {
        const BlockPlace block = place(member, stripe);
        if (block.dataLength < block.length) {
            ranges.push_back(ByteRange{block.outputPosition + block.dataLength,
                                       block.outputPosition + block.length});
        }
    }
    return ranges;
}

std::int64_t StripeMap::zeroBytes(std::size_t member) const
{
    if (m_stripeCount == 0 || !m_arrangement->zerosWhereShort()) {
        return 0;
    }
    // Every stripe before the last gives the member a whole block's place.
    const std::int64_t lastStripe = m_stripeCount - 1;
    const std::int64_t before = lastStripe * m_blockSize;
    const BlockPlace last = place(member, lastStripe);
    return before - std::min(m_sizes[member], before) +
           (last.length - std::min(last.dataLength, last.length));
}

} // namespace quill::join
