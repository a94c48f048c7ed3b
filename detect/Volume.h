#pragma once

#include "detect/Member.h"
#include "join/Layout.h"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quill::detect {

// The volume that one candidate layout would join, read in place from the
// members through the layout's StripeMap. It also keeps which block
// boundaries the checks found whole structures across, and so which member
// was seen to continue which.
class Volume {
public:
    // `order` holds indices into `members`; with parity, the entry at
    // `missing` (any value) stands for a member whose image is lost, read
    // back as the XOR of the others' blocks in its row.
    Volume(const std::vector<const MemberSource*>& members, std::vector<std::size_t> order,
           std::int64_t blockSize, std::int64_t offset,
           const join::Level& level = join::PlainStriping,
           std::optional<std::size_t> missing = std::nullopt);

    std::int64_t size() const { return m_map.outputSize(); }
    std::int64_t blockSize() const { return m_map.blockSize(); }
    std::size_t memberCount() const { return m_order.size(); }

    // Bytes [position, position + length) of the volume; zeros past its end.
    std::vector<std::uint8_t> read(std::int64_t position, std::int64_t length) const;

    // The member (index among those given, or missingMember()) holding
    // volume byte `position`.
    std::size_t memberAt(std::int64_t position) const;
    // "offset 1048576 of b.img" for volume byte `position`.
    std::string placeText(std::int64_t position) const;
    const std::string& memberName(std::size_t member) const;
    // The index that stands for the missing member: one past the last given.
    std::size_t missingMember() const { return m_members.size(); }

    // A structure that checked out lies whole in [position, position + length).
    void confirm(std::int64_t position, std::int64_t length);
    // Links (member, next member) that confirmed structures cross.
    const std::set<std::pair<std::size_t, std::size_t>>& links() const { return m_links; }
    // Distinct block boundaries that confirmed structures cross.
    std::size_t boundariesCrossed() const { return m_boundaries.size(); }
    // Confirmed structures that lie (at least in part) on `member`: each
    // shows the member in its place, since another member's data there
    // would not check out.
    int structuresOn(std::size_t member) const { return m_hits[member]; }

private:
    // The member (as memberAt) whose block is the volume's block `block`.
    std::size_t memberOfBlock(std::int64_t block) const;
    // `buffer` from member `slot` of the order at `position`, rebuilt from
    // the others when it is the missing one.
    void readSlot(std::size_t slot, std::int64_t position, std::span<std::uint8_t> buffer) const;
    // As read(), from the last read's bytes when they cover the range; it
    // keeps nothing for the reads after it.
    std::vector<std::uint8_t> peek(std::int64_t position, std::int64_t length) const;
    // Whether the last read's bytes hold [position, position + length).
    bool covered(std::int64_t position, std::int64_t length) const;
    // The bytes read from the members through the map.
    std::vector<std::uint8_t> readMembers(std::int64_t position, std::int64_t length) const;

    const std::vector<const MemberSource*>& m_members;
    std::vector<std::size_t> m_order;
    join::StripeMap m_map;
    std::set<std::pair<std::size_t, std::size_t>> m_links;
    std::set<std::int64_t> m_boundaries;
    std::vector<int> m_hits;
    // The last read's bytes. A check confirms a structure right after it
    // read it, and confirm() looks at the same bytes again: over a network
    // every read of a member is a round trip.
    mutable std::int64_t m_lastAt = 0;
    mutable std::vector<std::uint8_t> m_last;
};

} // namespace quill::detect
