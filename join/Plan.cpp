/*
 * Works out the figures of a join from member sizes alone, opening no file. The small functions
 * check or compute single values and keep no state between calls. makePlan measures the members
 * against the first one present and gathers layout, sizes, stripes and totals into one JoinPlan.
 */
#include "join/Join.h"
#include "join/Messages.h"

#include <utility>

namespace quill::join {

std::int32_t blockSizeAt(int index)
{
    // Checked while still signed: cast first, -1 would become a huge index.
    if (index < 0 || index >= static_cast<int>(BlockSizes.size())) {
        throw messages::noBlockSize();
    }
    return BlockSizes[static_cast<std::size_t>(index)];
}

bool mayStart(std::size_t imageCount)
{
    return imageCount >= 2;
}

std::string outputPath(const std::string& directory, const std::string& fileName)
{
    return directory + "/" + fileName;
}

std::int64_t stripeCount(std::int64_t imageSize, std::int64_t blockSize)
{
    if (blockSize <= 0) {
        throw messages::noBlockSize();
    }
    return StripeMap::stripesFor(imageSize, blockSize);
}

std::int64_t finalSize(std::int64_t imageSize, std::size_t imageCount)
{
    return imageSize * static_cast<std::int64_t>(imageCount);
}

JoinPlan makePlan(Layout layout, std::string output, std::vector<std::int64_t> memberSizes)
{
    // Built before layout and memberSizes are moved into the plan, which leaves them unusable
    // here.
    StripeMap stripes(layout, memberSizes);
    // A missing member has no size: the first that is there stands for it.
    std::int64_t first = 0;
    // If every member is missing, first stays 0, and so does the total.
    for (std::size_t member = 0; member < memberSizes.size(); ++member) {
        if (!layout.isMissing(member)) {
            first = memberSizes[member];
            break;
        }
    }
    const std::int64_t all = finalSize(first, memberSizes.size());
    JoinPlan plan{std::move(layout),
                  std::move(output),
                  std::move(memberSizes),
                  std::move(stripes),
                  first,
                  all,
                  {},
                  {},
                  {}};
    // Only the plain stripe set puts zeros where a member runs short; the
    // other levels take whole rows, or each member's own.
    const bool zerosPossible = plan.stripes.arrangement().zerosWhereShort();
    // Starts at 1 because member 0 is either the reference itself or missing. With sizes 100, 80,
    // 120, member 1 is listed as shorter and member 2 as longer.
    for (std::size_t member = 1; zerosPossible && member < plan.memberSizes.size(); ++member) {
        if (plan.layout.isMissing(member)) {
            continue;
        }
        if (plan.memberSizes[member] < first) {
            plan.shorterMembers.push_back(member);
        } else if (plan.memberSizes[member] > first) {
            plan.longerMembers.push_back(member);
        }
    }
    return plan;
}

} // namespace quill::join
