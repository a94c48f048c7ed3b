#pragma once

#include "join/Layout.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quill::join {

// What one batch of stripes writes of the bytes its window read.
struct BatchWrite {
    std::int64_t stripes = 0; // whole stripes, to write and count
    std::int64_t bytes = 0;   // bytes from the batch's first stripe on
    // The member whose block stops the batch before its end, if one does: the
    // one-block loop would fail on that block after writing `bytes`, the
    // blocks of the stripes before it and of the members before it.
    std::optional<std::size_t> failedMember;

    bool operator==(const BatchWrite&) const = default;
};

// Where a read reached that got all it asked for.
inline constexpr std::int64_t ReadInFull = INT64_MAX;

// The write of the batch of `stripes` stripes from `first` on, for the
// member reads of its window: readTo[i] is the byte of member i up to which
// its read got its bytes, or ReadInFull. The first block in output order
// that lacks bytes stops the batch.
BatchWrite planBatchWrite(const StripeMap& map, std::int64_t first, std::int64_t stripes,
                          const std::vector<std::int64_t>& readTo);

} // namespace quill::join
