#pragma once

#include "join/Join.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quill::cli {

// The areas a join with --fill-unreadable could not read: by member and in
// the output, each list in order of position (whatever order the areas come
// in) with adjacent ranges merged.
class UnreadableLog {
public:
    explicit UnreadableLog(std::size_t memberCount) : m_members(memberCount) {}

    void add(const join::UnreadableArea& area);

    bool empty() const { return m_output.empty(); }
    std::int64_t bytes() const;
    const std::vector<join::ByteRange>& member(std::size_t index) const { return m_members[index]; }
    const std::vector<join::ByteRange>& output() const { return m_output; }

    // One line per member with unreadable bytes, then one for the output:
    // the bytes, the first RangesShown ranges and a count of the rest.
    std::vector<std::string> lines(const std::vector<std::string>& names,
                                   const std::string& outputLabel = "the output, as zeros") const;

    // A GNU ddrescue mapfile of the output: `written` bytes of `size` done,
    // the unreadable ranges bad ("-"), the rest of what was written rescued
    // ("+") and what was not written, after a cancel, not tried ("?").
    void writeMapfile(std::ostream& out, std::int64_t written, std::int64_t size,
                      const std::string& version) const;

private:
    std::vector<std::vector<join::ByteRange>> m_members;
    std::vector<join::ByteRange> m_output;
};

} // namespace quill::cli
