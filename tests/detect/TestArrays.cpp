/*
 * Builds shuffled RAID-like arrays from cached volume images, together with the layout that a
 * detection should find. A volume is fetched once per kind, then cut into plain stripes or run
 * through the reference parity arithmetic. The array owns its members in their true order, while
 * the list handed out points at the same objects in shuffled order. One seed fixes both names and
 * shuffle, so a failing case can be repeated. A member can also be wrapped so that a stretch of it
 * reads as lost.
 */
#include "tests/detect/TestArrays.h"

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>

#include "tests/support/ReferenceParity.h"

namespace quill::detect::test {
namespace fs = std::filesystem;
namespace {

std::map<std::string, std::unique_ptr<VolumeImage>>& volumes()
{
    static std::map<std::string, std::unique_ptr<VolumeImage>> made;
    return made;
}

} // namespace

// The cache key is the kind alone, so the folder of the first successful call holds for later
// ones. A kind that cannot be made is not stored and is checked again on the next call.
const VolumeImage* cachedVolume(const std::string& kind, const fs::path& folder)
{
    auto it = volumes().find(kind);
    if (it != volumes().end())
        return it->second.get();
    if (!canMake(kind))
        return nullptr;
    // XFS allocation groups are 16 MiB at least: ten of them spread over
    // the members. F2FS keeps a large share of a small volume in reserve.
    // squashfs compresses its files (the size here) to about a quarter.
    const int megabytes = kind == "random" || kind == "ext4-empty" ? 32
                          : kind == "xfs"                          ? 160
                          : kind.rfind("f2fs", 0) == 0             ? 128
                          : kind == "gpt-f2fs"                     ? 130
                          : kind == "squashfs"                     ? 88
                                                                   : 48;
    // The right side of the assignment runs first, so a throw from makeVolume leaves no null entry
    // behind to be returned later.
    return (volumes()[kind] = makeVolume(kind, megabytes, folder)).get();
}

// Appends to owned and truth but leaves given alone: the caller fills that once owned is complete.
void addMembers(Array& array, const VolumeImage& v, std::size_t count, std::int64_t blockSize,
                std::int64_t offset, Prefix prefix, std::uint64_t seed, join::Layout& truth)
{
    std::mt19937_64 random(seed);
    truth.blockSize = blockSize;
    truth.offset = offset;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "vol" + std::to_string(random() % 100000) + ".bin";
        array.owned.push_back(
            std::make_unique<StripedMember>(v, i, count, blockSize, offset, prefix, name));
        truth.images.push_back(name);
    }
}

Array stripedArray(const VolumeImage& v, std::size_t count, std::int64_t blockSize,
                   std::int64_t offset, Prefix prefix, std::uint64_t seed)
{
    Array array;
    addMembers(array, v, count, blockSize, offset, prefix, seed, array.truth);
    for (const auto& m : array.owned)
        array.given.push_back(m.get());
    // A separate engine keeps the order independent of how many numbers the names used up.
    std::shuffle(array.given.begin(), array.given.end(), std::mt19937_64(seed + 1));
    return array;
}

Array parityArray(const VolumeImage& v, std::size_t count, std::int64_t blockSize,
                  std::int64_t offset, Prefix prefix, const std::string& rotation,
                  std::uint64_t seed, std::optional<std::size_t> missing)
{
    const auto& rotations = quill::test::parityRotations();
    const auto it = std::find_if(rotations.begin(), rotations.end(),
                                 [&](const auto& r) { return r.first == rotation; });
    if (it == rotations.end())
        throw std::invalid_argument("unknown parity rotation " + rotation);
    const std::vector<std::uint8_t> volume(v.data(), v.data() + v.size());
    std::vector<std::vector<std::uint8_t>> images = quill::test::stripeWithParity(
        volume, count, static_cast<std::size_t>(blockSize), it->second);
    Array array;
    std::mt19937_64 random(seed);
    array.truth.blockSize = blockSize;
    array.truth.offset = offset;
    array.truth.level = join::parityLayoutNamed(rotation);
    array.truth.missing = missing;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "vol" + std::to_string(random() % 100000) + ".bin";
        array.owned.push_back(
            std::make_unique<HeldMember>(std::move(images[i]), i, offset, prefix, name));
        // An empty missing equals no index, so every member is given. With four members and
        // missing = 2, owned holds four, given three, and truth.images has MissingMember third.
        // The absent member still draws a name, so the others keep theirs.
        array.truth.images.push_back(i == missing ? std::string(join::MissingMember) : name);
        if (i != missing)
            array.given.push_back(array.owned.back().get());
    }
    std::shuffle(array.given.begin(), array.given.end(), std::mt19937_64(seed + 1));
    return array;
}

void DamagedMember::read(std::int64_t position, std::span<std::uint8_t> buffer) const
{
    m_inner.read(position, buffer);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const std::int64_t at = position + static_cast<std::int64_t>(i);
        // With a range of [100, 200), a read of 20 bytes at 90 keeps the first ten and replaces
        // the rest.
        if (at < m_from || at >= m_to)
            continue;
        if (m_fill == Fill::Zeros) {
            buffer[i] = 0;
            continue;
        }
        // The same byte wherever it is read from: a hash of its place.
        std::uint64_t h = (static_cast<std::uint64_t>(at) + m_seed) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        buffer[i] = static_cast<std::uint8_t>(h >> 56);
    }
}

} // namespace quill::detect::test
