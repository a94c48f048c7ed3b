#include "join/Layout.h"

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>
#include <utility>

namespace quill::join {

namespace {

struct ParityLayoutName {
    ParityLayout layout;
    std::string_view name;
    std::string_view shortName;
};

constexpr std::array<ParityLayoutName, 4> ParityLayoutNames{{
    {ParityLayout::LeftAsymmetric, "left-asymmetric", "la"},
    {ParityLayout::RightAsymmetric, "right-asymmetric", "ra"},
    {ParityLayout::LeftSymmetric, "left-symmetric", "ls"},
    {ParityLayout::RightSymmetric, "right-symmetric", "rs"},
}};

bool isLeft(ParityLayout layout)
{
    return layout == ParityLayout::LeftAsymmetric || layout == ParityLayout::LeftSymmetric;
}

bool isSymmetric(ParityLayout layout)
{
    return layout == ParityLayout::LeftSymmetric || layout == ParityLayout::RightSymmetric;
}

} // namespace

std::string_view parityLayoutName(ParityLayout layout)
{
    for (const ParityLayoutName& entry : ParityLayoutNames) {
        if (entry.layout == layout) {
            return entry.name;
        }
    }
    throw std::invalid_argument("parityLayoutName: no such layout");
}

std::optional<ParityLayout> parityLayoutNamed(std::string_view name)
{
    for (const ParityLayoutName& entry : ParityLayoutNames) {
        if (name == entry.name || name == entry.shortName) {
            return entry.layout;
        }
    }
    return std::nullopt;
}

StripeMap::StripeMap(std::int64_t blockSize, std::int64_t offset,
                     std::vector<std::int64_t> memberSizes, int level, ParityLayout parity,
                     std::optional<std::size_t> missing)
    : m_blockSize(blockSize), m_offset(offset), m_level(level), m_parity(parity),
      m_missing(missing), m_sizes(std::move(memberSizes))
{
    if (m_blockSize <= 0 || m_offset < 0) {
        throw std::invalid_argument("StripeMap: block size must be positive, offset not negative");
    }
    if (m_level != Striped && m_level != StripedWithParity) {
        throw std::invalid_argument("StripeMap: the level must be 0 or 5");
    }
    if (m_missing && *m_missing >= m_sizes.size()) {
        throw std::invalid_argument("StripeMap: the missing member is not in the list");
    }
    if (hasParity() && m_sizes.size() < FewestParityMembers) {
        throw std::invalid_argument("StripeMap: parity needs at least three members");
    }
    for (std::int64_t& size : m_sizes) {
        // What a member holds after the offset.
        size = std::max<std::int64_t>(size - m_offset, 0);
    }
    if (m_sizes.empty()) {
        return;
    }
    if (hasParity()) {
        std::int64_t rows = INT64_MAX;
        for (std::size_t i = 0; i < m_sizes.size(); ++i) {
            if (i != m_missing) {
                rows = std::min(rows, m_sizes[i] / m_blockSize);
            }
        }
        if (m_missing) {
            m_sizes[*m_missing] = rows * m_blockSize;
        }
        m_stripeCount = rows;
        m_stripeBytes = m_blockSize * static_cast<std::int64_t>(m_sizes.size() - 1);
        m_lastStripeStart = std::max<std::int64_t>(rows - 1, 0) * m_stripeBytes;
        m_outputSize = rows * m_stripeBytes;
        return;
    }
    if (m_missing) {
        // Its blocks keep their places: as long as the first member, which
        // sets the stripe count. When the first is the one lost, the longest
        // other sets it, and the lost member's blocks are whole up to there:
        // were its last block cut where the longest ends, every later block
        // of the last stripe would move back by what was cut, away from
        // where the array held it.
        std::int64_t& size = m_sizes[*m_missing];
        size = 0;
        size = *m_missing == 0
                   ? stripesFor(*std::max_element(m_sizes.begin(), m_sizes.end()), m_blockSize) *
                         m_blockSize
                   : m_sizes[0];
    }
    const std::int64_t first = m_sizes.front();
    m_stripeCount = stripesFor(first, m_blockSize);
    m_stripeBytes = m_blockSize * static_cast<std::int64_t>(m_sizes.size());
    if (m_stripeCount == 0) {
        return;
    }
    m_lastStripeStart = (m_stripeCount - 1) * m_stripeBytes;
    // The first member always has bytes in the last stripe, so the output
    // ends after the last member that has some there.
    std::int64_t position = m_lastStripeStart;
    for (std::size_t i = 0; i < m_sizes.size(); ++i) {
        const std::int64_t data = dataLength(i, m_stripeCount - 1);
        if (data > 0) {
            m_outputSize = position + data;
        }
        position += placeLength(i, m_stripeCount - 1);
    }
}

std::size_t StripeMap::parityMember(std::int64_t stripe) const
{
    const std::size_t members = m_sizes.size();
    const auto turn = static_cast<std::size_t>(stripe % static_cast<std::int64_t>(members));
    return isLeft(m_parity) ? members - 1 - turn : turn;
}

std::size_t StripeMap::dataMember(std::int64_t stripe, std::size_t index) const
{
    const std::size_t parity = parityMember(stripe);
    if (isSymmetric(m_parity)) {
        return (parity + 1 + index) % m_sizes.size();
    }
    return index < parity ? index : index + 1;
}

std::optional<std::size_t> StripeMap::dataIndex(std::size_t member, std::int64_t stripe) const
{
    const std::size_t parity = parityMember(stripe);
    if (member == parity) {
        return std::nullopt;
    }
    const std::size_t members = m_sizes.size();
    if (isSymmetric(m_parity)) {
        return (member + members - parity - 1) % members;
    }
    return member < parity ? member : member - 1;
}

std::int64_t StripeMap::bytesAfter(std::int64_t stripes) const
{
    if (stripes >= m_stripeCount) {
        return m_outputSize;
    }
    return stripes <= 0 ? 0 : stripes * m_stripeBytes;
}

std::int64_t StripeMap::dataLength(std::size_t member, std::int64_t stripe) const
{
    return std::clamp<std::int64_t>(m_sizes[member] - stripe * m_blockSize, 0, m_blockSize);
}

// A block's place before the output's end cuts it.
std::int64_t StripeMap::placeLength(std::size_t member, std::int64_t stripe) const
{
    if (stripe < m_stripeCount - 1) {
        return m_blockSize;
    }
    return std::max(dataLength(member, stripe), dataLength(0, stripe));
}

BlockPlace StripeMap::place(std::size_t member, std::int64_t stripe) const
{
    BlockPlace block;
    block.member = member;
    block.stripe = stripe;
    block.memberPosition = m_offset + stripe * m_blockSize;
    block.dataLength = dataLength(member, stripe);
    if (hasParity()) {
        const std::optional<std::size_t> index = dataIndex(member, stripe);
        block.parity = !index;
        block.outputPosition =
            stripe * m_stripeBytes + static_cast<std::int64_t>(index.value_or(0)) * m_blockSize;
        block.length = index ? m_blockSize : 0;
        return block;
    }
    if (stripe < m_stripeCount - 1) {
        block.outputPosition =
            stripe * m_stripeBytes + static_cast<std::int64_t>(member) * m_blockSize;
    } else {
        block.outputPosition = m_lastStripeStart;
        for (std::size_t i = 0; i < member; ++i) {
            block.outputPosition += placeLength(i, stripe);
        }
    }
    // A block of the last stripe that lies wholly past the output's end
    // keeps no place in it.
    block.outputPosition = std::min(block.outputPosition, m_outputSize);
    block.length = std::min(m_outputSize - block.outputPosition, placeLength(member, stripe));
    return block;
}

BlockPlace StripeMap::locate(std::int64_t position) const
{
    if (position < 0 || position >= m_outputSize) {
        throw std::out_of_range("StripeMap::locate: position outside the output");
    }
    if (hasParity()) {
        const std::int64_t stripe = position / m_stripeBytes;
        const auto index = static_cast<std::size_t>(position % m_stripeBytes / m_blockSize);
        return place(dataMember(stripe, index), stripe);
    }
    if (position < m_lastStripeStart) {
        const std::int64_t stripe = position / m_stripeBytes;
        const auto member = static_cast<std::size_t>(position % m_stripeBytes / m_blockSize);
        return place(member, stripe);
    }
    const std::int64_t stripe = m_stripeCount - 1;
    std::int64_t end = m_lastStripeStart;
    for (std::size_t i = 0; i < m_sizes.size(); ++i) {
        end += placeLength(i, stripe);
        if (position < end) {
            return place(i, stripe);
        }
    }
    throw std::logic_error("StripeMap::locate: no block holds the position");
}

std::vector<ByteRange> StripeMap::zeroRanges(std::size_t member, std::size_t limit,
                                             std::int64_t& total) const
{
    std::vector<ByteRange> ranges;
    total = 0;
    if (m_stripeCount == 0 || hasParity()) {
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
    if (m_stripeCount == 0 || hasParity()) {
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
