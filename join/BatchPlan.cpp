#include "join/BatchPlan.h"

#include <algorithm>

namespace quill::join {

BatchWrite planBatchWrite(const StripeMap& map, std::int64_t first, std::int64_t stripes,
                          const std::vector<std::int64_t>& readTo)
{
    const std::int64_t end = std::min(first + stripes, map.stripeCount());
    std::int64_t stopStripe = first + stripes;
    std::optional<std::size_t> stopMember;
    for (std::size_t member = 0; member < readTo.size(); ++member) {
        if (readTo[member] == ReadInFull) {
            continue;
        }
        // The block that holds the first byte not read; members in list order,
        // so an earlier member keeps a stop in the same stripe.
        const std::int64_t stripe =
            std::max(first, (readTo[member] - map.memberOffset(member)) / map.blockSize());
        if (stripe >= end || stripe >= stopStripe) {
            continue;
        }
        const BlockPlace block = map.place(member, stripe);
        if (block.memberPosition + std::min(block.dataLength, block.length) <= readTo[member]) {
            continue; // that block is whole; the member has nothing further here
        }
        stopStripe = stripe;
        stopMember = member;
    }
    const std::int64_t start = map.bytesAfter(first);
    if (stopMember) {
        return BatchWrite{stopStripe - first,
                          map.place(*stopMember, stopStripe).outputPosition - start, stopMember};
    }
    return BatchWrite{stripes, map.bytesAfter(first + stripes) - start, std::nullopt};
}

} // namespace quill::join
