#include "frontend/PlanReport.h"

#include "frontend/Refusal.h"

#include <algorithm>

namespace quill::cli {

std::string describeRanges(const std::vector<join::ByteRange>& ranges, std::int64_t total)
{
    std::string text = "bytes ";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0)
            text += i + 1 == ranges.size() && static_cast<std::int64_t>(ranges.size()) == total
                        ? " and "
                        : ", ";
        text += std::to_string(ranges[i].begin) + " to " + std::to_string(ranges[i].end - 1);
    }
    const std::int64_t more = total - static_cast<std::int64_t>(ranges.size());
    if (more > 0)
        text += " and " + std::to_string(more) + " more";
    return text;
}

std::vector<std::string> lengthWarnings(const join::JoinPlan& plan,
                                        const std::vector<std::string>& names)
{
    std::vector<std::string> warnings;
    const join::StripeMap& map = plan.stripes;
    const std::int64_t first = plan.imageSize;
    const auto describe = [&](std::size_t member, const char* how) {
        return "\"" + names[member] + "\" is " + how + " than the first image (" +
               std::to_string(plan.memberSizes[member]) + " bytes, not " + std::to_string(first) +
               "): ";
    };
    // The last stripe takes whole blocks, so a longer member is read up to
    // here even where the first one ends inside that block.
    const std::int64_t reach = map.offset() + map.stripeCount() * map.blockSize();
    if (!map.arrangement().zerosWhereShort()) {
        // Only whole blocks of the rows count: with parity the shortest
        // member sets how many rows there are, and a longer one's whole
        // blocks after them are left out (every part of it that the rows
        // take: a far layout's copies lie after its data); in md's zones
        // each member's whole chunks count.
        for (std::size_t member = 0; member < plan.memberSizes.size(); ++member) {
            const std::int64_t size = plan.memberSizes[member];
            const std::int64_t used =
                map.offset() + std::min(map.arrangement().memberBlocks(),
                                        map.memberSize(member) / map.blockSize()) *
                                   map.blockSize();
            if (member == map.missing() || size - used < map.blockSize())
                continue;
            warnings.push_back("\"" + names[member] + "\" is longer than " +
                               (map.level().hasRedundancy() ? "the shortest member: " : "its data: ") +
                               "its bytes " + std::to_string(used) + " to " +
                               std::to_string(size - 1) + " (" + std::to_string(size - used) +
                               " bytes) lie past the last whole " +
                               (map.level().hasRedundancy() ? "row" : "block on it") +
                               " and will be ignored");
        }
        return warnings;
    }
    for (std::size_t member = 1; member < plan.memberSizes.size(); ++member) {
        if (member == map.missing())
            continue;
        const std::int64_t size = plan.memberSizes[member];
        if (size < first) {
            std::int64_t count = 0;
            const std::vector<join::ByteRange> ranges = map.zeroRanges(member, RangesShown, count);
            std::string line = describe(member, "shorter");
            if (count == 0)
                line += "the output ends before it lacks anything";
            else
                line += "the output will hold zeros in its place, " +
                        std::to_string(map.zeroBytes(member)) + " bytes in " +
                        std::to_string(count) + (count == 1 ? " range: " : " ranges: ") +
                        describeRanges(ranges, count);
            warnings.push_back(std::move(line));
        } else if (size > first) {
            std::string line = describe(member, "longer");
            if (size > reach)
                line += "its bytes " + std::to_string(reach) + " to " + std::to_string(size - 1) +
                        " (" + std::to_string(size - reach) + " bytes) will be ignored";
            else
                line += "the last stripe still takes all of it";
            warnings.push_back(std::move(line));
        }
    }
    return warnings;
}

std::string refusal(const join::JoinPlan& plan, const std::string& firstName)
{
    return frontend::nothingToJoin(plan.stripes, firstName);
}

} // namespace quill::cli
