#pragma once

#include "detect/Member.h"
#include "join/Layout.h"

#include <cstdint>
#include <set>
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
    Volume(const std::vector<const MemberSource*>& members, std::vector<std::size_t> order,
           std::int64_t blockSize, std::int64_t offset);

    std::int64_t size() const { return m_map.outputSize(); }
    std::int64_t blockSize() const { return m_map.blockSize(); }
    std::size_t memberCount() const { return m_order.size(); }

    // Bytes [position, position + length) of the volume; zeros past its end.
    std::vector<std::uint8_t> read(std::int64_t position, std::int64_t length) const;

    // The member (index among those given) holding volume byte `position`.
    std::size_t memberAt(std::int64_t position) const;
    // "offset 1048576 of b.img" for volume byte `position`.
    std::string placeText(std::int64_t position) const;
    const std::string& memberName(std::size_t member) const { return m_members[member]->name(); }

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
    const std::vector<const MemberSource*>& m_members;
    std::vector<std::size_t> m_order;
    join::StripeMap m_map;
    std::set<std::pair<std::size_t, std::size_t>> m_links;
    std::set<std::int64_t> m_boundaries;
    std::vector<int> m_hits;
};

} // namespace quill::detect
