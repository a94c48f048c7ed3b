/*
 * Turns byte addresses in a striped volume into a slot and a position there, using only rows that
 * fit whole on the shortest member, and keeps a partly filled member order in which the member
 * count n marks an open slot. pieces() has within() accept the range first, so its place() calls
 * cannot fail.
 */
#include "detect/Format.h"

#include <algorithm>

namespace quill::detect {

StripePlaces::StripePlaces(const StripeFrame& frame)
    : m_members(frame.members.size()), m_block(static_cast<std::uint64_t>(frame.blockSize)),
      m_offset(frame.offset)
{
    std::int64_t smallest = frame.members.front()->size();
    for (const MemberSource* member : frame.members)
        smallest = std::min(smallest, member->size());
    if (frame.offset < smallest)
        m_rows = static_cast<std::uint64_t>((smallest - frame.offset) / frame.blockSize);
}

bool StripePlaces::within(std::uint64_t at, std::uint64_t length) const
{
    const std::uint64_t blocks = m_rows * m_members;
    // The second test proves at lies below blocks * m_block, so the unsigned subtraction cannot
    // wrap.
    return length > 0 && at / m_block < blocks && length <= blocks * m_block - at;
}

bool StripePlaces::place(std::uint64_t at, std::size_t& slot, std::int64_t& position) const
{
    if (at / m_block >= m_rows * m_members)
        return false;
    slot = static_cast<std::size_t>((at / m_block) % m_members);
    // With 3 members and 64-byte blocks, at 250 is block 3: slot 0, row 1, position m_offset + 64
    // + 58.
    position =
        m_offset + static_cast<std::int64_t>((at / m_block / m_members) * m_block + at % m_block);
    return true;
}

std::vector<StripePlaces::Piece> StripePlaces::pieces(std::uint64_t at, std::uint64_t length) const
{
    std::vector<Piece> out;
    if (!within(at, length))
        return out;
    for (std::uint64_t p = at; p < at + length;) {
        // Cuts at block ends: at 50, length 100 and 64-byte blocks give 14, 64 and 22.
        const std::uint64_t take = std::min(m_block - p % m_block, at + length - p);
        Piece piece{0, 0, static_cast<std::int64_t>(take)};
        place(p, piece.slot, piece.position);
        out.push_back(piece);
        p += take;
    }
    return out;
}

PartialOrder::PartialOrder(const StripeFrame& frame)
    : n(frame.members.size()), order(n, n), used(n, false)
{
    put(frame.slot, frame.member);
}

bool PartialOrder::complete() const
{
    return std::find(order.begin(), order.end(), n) == order.end();
}

void PartialOrder::proposeTo(std::vector<std::vector<std::size_t>>& found) const
{
    // Holds only when two or more slots are filled.
    if (std::count(order.begin(), order.end(), n) + 1 < static_cast<std::ptrdiff_t>(n))
        found.push_back(order);
}

} // namespace quill::detect
