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

// A member whose bytes in [from, to) are lost: zeros (a stretch wiped, or
// never written) or random bytes drawn from `seed` (overwritten by
// something else).
class DamagedMember : public MemberSource {
public:
    enum class Fill { Zeros, Random };
    DamagedMember(const MemberSource& inner, Fill fill, std::int64_t from, std::int64_t to,
                  std::uint64_t seed = 1)
        : m_inner(inner), m_fill(fill), m_from(from), m_to(to), m_seed(seed)
    {
    }
    const std::string& name() const override { return m_inner.name(); }
    std::int64_t size() const override { return m_inner.size(); }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override;

private:
    const MemberSource& m_inner;
    Fill m_fill;
    std::int64_t m_from, m_to;
    std::uint64_t m_seed;
};

} // namespace quill::detect::test
