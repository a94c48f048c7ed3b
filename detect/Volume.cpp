/*
 * Reads striped members as one volume and tallies which members the confirmed structures touch. A
 * volume position goes through m_map to a slot, and m_order turns the slot into a member index.
 * read() keeps its last small result, which confirm() reaches through peek() without replacing it,
 * so confirming right after reading saves member reads.
 */
#include "detect/Volume.h"

#include "join/layout/RowCode.h"

#include <algorithm>

namespace quill::detect {
namespace {

std::vector<std::int64_t> sizesInOrder(const std::vector<const MemberSource*>& members,
                                       const std::vector<std::size_t>& order,
                                       std::optional<std::size_t> missing)
{
    std::vector<std::int64_t> sizes;
    // An empty missing equals no k. At the missing slot order[k] is not used as an index, which is
    // why any value may stand there.
    for (std::size_t k = 0; k < order.size(); ++k)
        sizes.push_back(k == missing ? 0 : members[order[k]]->size());
    return sizes;
}

const std::string MissingName{join::MissingMember};

// The most of a read kept for the reads after it.
constexpr std::size_t KeptBytes = 1 << 20;

} // namespace

// m_members is a reference, so the caller's vector must outlive this object. m_hits has one extra
// counter, for the missing member's index.
Volume::Volume(const std::vector<const MemberSource*>& members, std::vector<std::size_t> order,
               std::int64_t blockSize, std::int64_t offset, const join::Level& level,
               std::optional<std::size_t> missing)
    : m_members(members), m_order(std::move(order)),
      m_map(blockSize, offset, sizesInOrder(members, m_order, missing), level, missing),
      m_hits(members.size() + 1, 0)
{
    // From here on an index equal to members.size() marks the lost member; memberName() and
    // readSlot() test for it before indexing.
    if (missing)
        m_order[*missing] = members.size();
}

const std::string& Volume::memberName(std::size_t member) const
{
    return member < m_members.size() ? m_members[member]->name() : MissingName;
}

void Volume::readSlot(std::size_t slot, std::int64_t position, std::span<std::uint8_t> buffer) const
{
    if (m_order[slot] < m_members.size()) {
        m_members[m_order[slot]]->read(position, buffer);
        return;
    }
    // Zero leaves an XOR unchanged, so the buffer can start there and gather the other members one
    // by one: 5 and 3 give 6. Each such read costs one read of every remaining member.
    std::fill(buffer.begin(), buffer.end(), 0);
    std::vector<std::uint8_t> other(buffer.size());
    for (const std::size_t m : m_order) {
        if (m >= m_members.size())
            continue;
        m_members[m]->read(position, other);
        const void* const both[] = {buffer.data(), other.data()};
        join::xorOf(both, buffer.data(), buffer.size());
    }
}

std::size_t Volume::memberOfBlock(std::int64_t block) const
{
    // Striped, block k is on member k mod N (the short last stripe's places
    // aside, which the checks never reach whole).
    if (!m_map.level().hasRedundancy())
        return m_order[static_cast<std::size_t>(block % static_cast<std::int64_t>(m_order.size()))];
    const std::int64_t position = std::min(block * m_map.blockSize(), size() - 1);
    return m_order[m_map.locate(position).member];
}

std::vector<std::uint8_t> Volume::read(std::int64_t position, std::int64_t length) const
{
    if (covered(position, length))
        return peek(position, length);
    std::vector<std::uint8_t> bytes = readMembers(position, length);
    // A larger result is returned but not kept, and the bytes kept earlier stay usable.
    if (bytes.size() <= KeptBytes) {
        m_lastAt = position;
        m_last = bytes;
    }
    return bytes;
}

bool Volume::covered(std::int64_t position, std::int64_t length) const
{
    // With 4096 bytes kept from 1000, a request at 5000 is covered for 96 bytes but not for 97.
    const auto kept = static_cast<std::int64_t>(m_last.size());
    return length > 0 && position >= m_lastAt && position - m_lastAt <= kept &&
           length <= kept - (position - m_lastAt);
}

std::vector<std::uint8_t> Volume::peek(std::int64_t position, std::int64_t length) const
{
    // Every byte of the volume reads the same each time (zeros outside it),
    // so any part of the last read is what a read would give.
    if (!covered(position, length))
        return readMembers(position, length);
    const auto from = m_last.begin() + (position - m_lastAt);
    return {from, from + length};
}

std::vector<std::uint8_t> Volume::readMembers(std::int64_t position, std::int64_t length) const
{
    // Bytes that no member supplies keep this zero. For position -10 and length 30 the first ten
    // stay zero and volume byte 0 lands at index 10.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), 0);
    // Positions come from fields read off the members: no sum may wrap.
    if (length <= 0 || position >= size() || (position < 0 && length <= -position))
        return bytes;
    std::int64_t at = std::max<std::int64_t>(position, 0);
    // Compares length with what is left of the volume, because position + length could overflow;
    // with a negative position the sum cannot.
    const std::int64_t end =
        position >= 0 && length >= size() - position ? size() : std::min(position + length, size());
    while (at < end) {
        const join::BlockPlace block = m_map.locate(at);
        const std::int64_t within = at - block.outputPosition;
        const std::int64_t take = std::min(end, block.outputPosition + block.length) - at;
        // A block may hold less data than its length. With length 64, dataLength 40 and within 30,
        // up to 34 bytes are taken: 10 from the member, 24 left zero.
        const std::int64_t fromMember =
            std::clamp<std::int64_t>(block.dataLength - within, 0, take);
        if (fromMember > 0)
            readSlot(block.member, block.memberPosition + within,
                     std::span(bytes).subspan(static_cast<std::size_t>(at - position),
                                              static_cast<std::size_t>(fromMember)));
        // Advances by take, not fromMember, so the loop passes over the part without data.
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
           " of " + memberName(m_order[block.member]);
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
    const std::int64_t lastBlock = (position + length - 1) / blockSize;
    // Zeros on one member look like zeros on another: only the parts with
    // data show a member in its place or one member continuing another.
    for (std::int64_t b = firstBlock; b <= std::min(lastBlock, firstBlock + n - 1); ++b) {
        // At most n blocks are sampled, each by its first 64 KiB or less inside the structure,
        // which bounds the work for a long one.
        const std::int64_t from = std::max(position, b * blockSize);
        const std::int64_t to = std::min({position + length, (b + 1) * blockSize, from + 65536});
        if (!allZero(peek(from, to - from)))
            ++m_hits[memberOfBlock(b)];
    }
    for (std::int64_t b = firstBlock; b < lastBlock; ++b) {
        const std::int64_t boundary = (b + 1) * blockSize;
        // These bytes may reach outside the confirmed range; peek() then goes to the members if
        // the kept bytes don't cover them.
        const std::int64_t side = std::min<std::int64_t>(512, blockSize);
        if (allZero(peek(boundary - side, side)) || allZero(peek(boundary, side)))
            continue;
        m_links.emplace(memberOfBlock(b), memberOfBlock(b + 1));
        // Past this cap boundariesCrossed() stops growing while links are still added. Confirming
        // a structure twice adds no boundary again, but it does raise m_hits again.
        if (m_boundaries.size() < 100000)
            m_boundaries.insert(b);
    }
}

} // namespace quill::detect
