#include "frontend/Unreadable.h"

#include "frontend/PlanReport.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace quill::cli {
namespace {

// Areas come row by row, but those of one parity row come in member order,
// which is not their order in the output: each is put in its place, so that
// the mapfile lists every byte once, in order, as a mapfile must.
void insert(std::vector<join::ByteRange>& ranges, std::int64_t begin, std::int64_t length)
{
    const std::int64_t end = begin + length;
    auto at = std::upper_bound(ranges.begin(), ranges.end(), begin,
                               [](std::int64_t p, const join::ByteRange& r) { return p < r.begin; });
    if (at != ranges.begin() && std::prev(at)->end >= begin) {
        --at;
        at->end = std::max(at->end, end);
    } else {
        at = ranges.insert(at, join::ByteRange{begin, end});
    }
    auto next = std::next(at);
    while (next != ranges.end() && next->begin <= at->end) {
        at->end = std::max(at->end, next->end);
        ++next;
    }
    ranges.erase(std::next(at), next);
}

// The bytes, the first few ranges and how many more: a member lost from a
// striped set has an area in every stripe, millions of them, which the
// mapfile holds whole.
std::string summary(const std::vector<join::ByteRange>& ranges)
{
    std::int64_t bytes = 0;
    for (const join::ByteRange& range : ranges)
        bytes += range.end - range.begin;
    const std::vector<join::ByteRange> first(
        ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(
                                              std::min(ranges.size(), RangesShown)));
    return std::to_string(bytes) + " bytes, " +
           describeRanges(first, static_cast<std::int64_t>(ranges.size()));
}

std::string mapLine(std::int64_t position, std::int64_t size, char status)
{
    char line[64];
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n",
                  static_cast<std::uint64_t>(position), static_cast<std::uint64_t>(size), status);
    return line;
}

} // namespace

void UnreadableLog::add(const join::UnreadableArea& area)
{
    insert(m_members[area.member], area.memberPosition, area.length);
    insert(m_output, area.outputPosition, area.length);
}

std::int64_t UnreadableLog::bytes() const
{
    std::int64_t total = 0;
    for (const join::ByteRange& range : m_output)
        total += range.end - range.begin;
    return total;
}

std::vector<std::string> UnreadableLog::lines(const std::vector<std::string>& names,
                                             const std::string& outputLabel) const
{
    std::vector<std::string> result;
    for (std::size_t i = 0; i < m_members.size(); ++i)
        if (!m_members[i].empty())
            result.push_back("\"" + names[i] + "\": " + summary(m_members[i]));
    if (!m_output.empty())
        result.push_back(outputLabel + ": " + summary(m_output));
    return result;
}

void UnreadableLog::writeMapfile(std::ostream& out, std::int64_t written, std::int64_t size,
                                 const std::string& version) const
{
    // Where the copy stands: finished, or stopped at `written` by a cancel.
    char status[64];
    std::snprintf(status, sizeof status, "0x%08" PRIX64 "     %c               1\n",
                  static_cast<std::uint64_t>(written), written < size ? '?' : '+');
    out << "# Mapfile. Created by " << version << "\n"
        << "# current_pos  current_status  current_pass\n"
        << status << "#      pos        size  status\n";
    // Every byte of the output once: bad where it could not be read, else
    // rescued below `written` and not tried from there on. An area found in
    // the stripe that a failure or a cancel ended lies past `written`.
    std::int64_t at = 0;
    const auto readable = [&](std::int64_t end) {
        const std::int64_t rescuedEnd = std::min(end, written);
        if (rescuedEnd > at)
            out << mapLine(at, rescuedEnd - at, '+');
        const std::int64_t from = std::max(at, written);
        if (end > from)
            out << mapLine(from, end - from, '?');
    };
    for (const join::ByteRange& range : m_output) {
        readable(range.begin);
        out << mapLine(range.begin, range.end - range.begin, '-');
        at = range.end;
    }
    readable(std::max(size, at));
}

} // namespace quill::cli
