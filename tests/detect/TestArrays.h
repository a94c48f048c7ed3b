#pragma once

#include "join/Layout.h"
#include "tests/detect/TestVolumes.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::detect::test {

// The volume of `kind` made in `folder`, once per run of the test binary
// (32 MiB of random bytes or an empty ext4, 160 MiB of XFS, 48 MiB
// otherwise); nullptr when
// the tools that make it are missing.
const VolumeImage* cachedVolume(const std::string& kind, const std::filesystem::path& folder);

// Members of one striped volume, shuffled, and the layout they were made at.
struct Array {
    std::vector<std::unique_ptr<MemberSource>> owned;
    std::vector<const MemberSource*> given;
    join::Layout truth;
};

// Adds `count` members of `v` striped at the layout to `array.owned`, under
// names drawn from `seed`; `truth` gets their layout.
void addMembers(Array& array, const VolumeImage& v, std::size_t count, std::int64_t blockSize,
                std::int64_t offset, Prefix prefix, std::uint64_t seed, join::Layout& truth);

// The members of `v` striped at the layout, given shuffled.
Array stripedArray(const VolumeImage& v, std::size_t count, std::int64_t blockSize,
                   std::int64_t offset, Prefix prefix, std::uint64_t seed);

// The members of `v` as a parity array in md's `rotation` ("left-symmetric",
// ...), made by the test's own reference arithmetic, given shuffled; the
// member at `missing` (a place in the order) is left out and `truth` says
// "missing" there.
Array parityArray(const VolumeImage& v, std::size_t count, std::int64_t blockSize,
                  std::int64_t offset, Prefix prefix, const std::string& rotation,
                  std::uint64_t seed, std::optional<std::size_t> missing = std::nullopt);

} // namespace quill::detect::test
