#pragma once

#include "detect/Format.h"

#include <optional>

namespace quill::detect {

// What an NTFS boot sector gives that its structures are found by: the
// cluster and MFT record sizes, and the clusters of $MFT and $MFTMirr.
struct NtfsBoot {
    std::int64_t cluster;
    std::int64_t recordSize;
    std::uint64_t mft, mirror;
};

// Nothing when `boot` is no NTFS boot sector or gives sizes no volume has.
std::optional<NtfsBoot> ntfsBoot(Bytes boot);

// The orders that the MFT records lead to (see Format::orders).
void ntfsOrders(const StripeFrame& frame, std::vector<std::vector<std::size_t>>& found);

} // namespace quill::detect
