#pragma once

#include "tests/support/ReferenceParity.h"
#include "tests/support/ReferenceRaid6.h"

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Arrays of every level the tests know, worked out in memory in the
// plainest way from a volume: md's formulas once more, per level, apart
// from the engine's own table. A test takes its levels from the engine's
// table and asks here for the members of each; a row of the table this
// striper does not know fails the test, so that a level added there comes
// with its formulas here.
namespace quill::test {

// Where a row keeps its parity block: turning as md's rotations do, or on
// one member, the first or the last, in every row.
enum class FixedParity { Turning, First, Last };

// A level by md's number and layout name, as the table names it.
struct ReferenceShape {
    // Data blocks of a row, and where the row's parity is (none without).
    std::size_t dataBlocks = 0;
    std::optional<ParityRotation> parity;
    FixedParity fixed = FixedParity::Turning;
    // Copies of every block, laid as md's raid10 near layout lays them (a
    // RAID-1 is one with a copy on every member); 1 for none.
    std::size_t copies = 1;
    // The copies far apart (md's far layouts) rather than side by side, or
    // each row's in the blocks after it (md's offset layouts).
    bool far = false;
    bool offsetCopies = false;
};

// The shape of md level `level` with layout `layout` over `members`; none
// for a level this striper does not know.
inline std::optional<ReferenceShape> referenceShape(int level, std::string_view layout,
                                                    std::size_t members)
{
    // md's RAID-0 zones over members of one size are one zone: the plain
    // stripe set (stripeZones for several sizes).
    if (level == 0 && (layout.empty() || layout == "original" || layout == "alternate")) {
        return ReferenceShape{members, std::nullopt};
    }
    // md's raid5_compute_sector: RAID-4 keeps its parity on the last member,
    // as RAID-5's parity-last does; parity-first on the first, the data
    // after it in member order.
    if (level == 4 && layout.empty()) {
        return ReferenceShape{members - 1, ParityRotation{}, FixedParity::Last};
    }
    if (level == 5 && layout == "parity-last") {
        return ReferenceShape{members - 1, ParityRotation{}, FixedParity::Last};
    }
    if (level == 5 && layout == "parity-first") {
        return ReferenceShape{members - 1, ParityRotation{}, FixedParity::First};
    }
    // RAID-1: every member a copy. RAID-10's near layouts: C copies of
    // each block side by side, where the row holds whole sets of them.
    if (level == 1 && layout.empty()) {
        return ReferenceShape{1, std::nullopt, FixedParity::Turning, members};
    }
    // RAID-10's far layouts: the volume striped over every member in the
    // first of C parts of each, and copy k in part k, moved on k members.
    if (level == 10 && (layout == "f2" || layout == "f3")) {
        const std::size_t copies = layout == "f2" ? 2 : 3;
        if (members < copies) {
            return std::nullopt;
        }
        return ReferenceShape{members, std::nullopt, FixedParity::Turning, copies, true};
    }
    // Its offset layouts: each row striped over every member, and copy k
    // of it in the k-th block after, moved on k members.
    if (level == 10 && (layout == "o2" || layout == "o3")) {
        const std::size_t copies = layout == "o2" ? 2 : 3;
        if (members < copies) {
            return std::nullopt;
        }
        return ReferenceShape{members, std::nullopt, FixedParity::Turning, copies, false, true};
    }
    if (level == 10 && (layout == "n2" || layout == "n3")) {
        const std::size_t copies = layout == "n2" ? 2 : 3;
        if (members < copies) {
            return std::nullopt;
        }
        // A row of lcm(N, C) slots: lcm / C blocks of the volume.
        return ReferenceShape{std::lcm(members, copies) / copies, std::nullopt,
                              FixedParity::Turning, copies};
    }
    if (level == 6 && raid6Algorithm(layout) >= 0) {
        // P and Q (ReferenceRaid6.h).
        return ReferenceShape{members - 2, ParityRotation{}, FixedParity::Turning};
    }
    if (level == 5) {
        for (const auto& [name, rotation] : parityRotations()) {
            if (name == layout) {
                return ReferenceShape{members - 1, rotation};
            }
        }
    }
    return std::nullopt;
}

// The bytes of a whole row of the array in the joined image.
inline std::size_t referenceRowBytes(const ReferenceShape& shape, std::size_t blockSize)
{
    return shape.dataBlocks * blockSize;
}

// Splits `volume`, zero-padded to whole rows, over `members` images of
// `offset` bytes of `filler` and then one block per row, as md level
// `level` with layout `layout` places it. Throws std::invalid_argument for
// a level it does not know.
template <typename Bytes>
std::vector<Bytes> stripeLevel(const Bytes& volume, int level, std::string_view layout,
                               std::size_t members, std::size_t blockSize, std::size_t offset = 0,
                               char filler = 'o')
{
    const std::optional<ReferenceShape> shape = referenceShape(level, layout, members);
    if (!shape) {
        throw std::invalid_argument("the reference striper knows no level " +
                                    std::to_string(level) + " " + std::string(layout));
    }
    if (level == 6) {
        return stripeRaid6(volume, layout, members, blockSize, offset, filler);
    }
    if (shape->parity && shape->fixed == FixedParity::Turning) {
        return stripeWithParity(volume, members, blockSize, *shape->parity, offset, filler);
    }
    const std::size_t rowBytes = referenceRowBytes(*shape, blockSize);
    const std::size_t rows = (volume.size() + rowBytes - 1) / rowBytes;
    // Member blocks a row takes: a part each for far copies, a block each
    // for offset ones, as many as bring a near row's slots back to member 0.
    const std::size_t parts = shape->far || shape->offsetCopies ? shape->copies
                              : shape->copies > 1 ? shape->dataBlocks * shape->copies / members
                                                  : 1;
    std::vector<Bytes> images(members, Bytes(offset + parts * rows * blockSize, 0));
    for (Bytes& image : images) {
        std::fill(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                  static_cast<typename Bytes::value_type>(filler));
    }
    if (shape->parity) {
        // Data block d of row r on member d (d + 1 with the parity first),
        // the parity the XOR of the row's data.
        const std::size_t parity = shape->fixed == FixedParity::First ? 0 : members - 1;
        const std::size_t skip = shape->fixed == FixedParity::First ? 1 : 0;
        for (std::size_t from = 0; from < rows * rowBytes; ++from) {
            const std::size_t block = from / blockSize;
            const std::size_t at = offset + block / (members - 1) * blockSize + from % blockSize;
            const auto byte = from < volume.size() ? volume[from] : typename Bytes::value_type{};
            images[block % (members - 1) + skip][at] = byte;
            images[parity][at] ^= byte;
        }
        return images;
    }
    if (shape->offsetCopies) {
        // md's __raid10_find_phys with far_offset: block k on member k mod
        // N, block C * (k / N) of it; copy c on the member c further, c
        // blocks after.
        for (std::size_t from = 0; from < rows * rowBytes; ++from) {
            const std::size_t block = from / blockSize;
            const auto byte = from < volume.size() ? volume[from] : typename Bytes::value_type{};
            for (std::size_t copy = 0; copy < shape->copies; ++copy) {
                images[(block + copy) % members]
                      [offset + (block / members * shape->copies + copy) * blockSize +
                       from % blockSize] = byte;
            }
        }
        return images;
    }
    if (shape->far) {
        // md's __raid10_find_phys with one near copy: block k on member
        // k mod N, row k / N of part 0; copy c on the member c further, in
        // part c, each part as long as the rows.
        for (std::size_t from = 0; from < rows * rowBytes; ++from) {
            const std::size_t block = from / blockSize;
            const auto byte = from < volume.size() ? volume[from] : typename Bytes::value_type{};
            for (std::size_t copy = 0; copy < shape->copies; ++copy) {
                images[(block + copy) % members][offset + (copy * rows + block / members) * blockSize +
                                                 from % blockSize] = byte;
            }
        }
        return images;
    }
    if (shape->copies > 1) {
        // md's __raid10_find_phys: copy c of block k on slot k*C + c,
        // slots counted along each row of member blocks.
        for (std::size_t from = 0; from < rows * rowBytes; ++from) {
            const std::size_t block = from / blockSize;
            const auto byte = from < volume.size() ? volume[from] : typename Bytes::value_type{};
            for (std::size_t copy = 0; copy < shape->copies; ++copy) {
                const std::size_t slot = block * shape->copies + copy;
                images[slot % members][offset + slot / members * blockSize + from % blockSize] =
                    byte;
            }
        }
        return images;
    }
    // Striped: block k of the volume is block k / N of member k mod N.
    for (std::size_t from = 0; from < volume.size(); ++from) {
        const std::size_t block = from / blockSize;
        images[block % members][offset + block / members * blockSize + from % blockSize] =
            volume[from];
    }
    return images;
}

// Puts metadata of its own length, a multiple of 512 bytes drawn from
// `random`, ahead of each image; returns where each data area now starts.
template <typename Bytes, typename Random>
std::vector<std::int64_t> behindMetadata(std::vector<Bytes>& images, Random& random)
{
    std::vector<std::int64_t> offsets;
    for (Bytes& image : images) {
        const std::size_t metadata = 512 * (random() % 9);
        image.insert(image.begin(), metadata, typename Bytes::value_type{0x5a});
        offsets.push_back(static_cast<std::int64_t>(metadata));
    }
    return offsets;
}

// md's RAID-0 over members of `chunks[m]` chunks each (after `offset`
// bytes of `filler`), in the original layout or the alternate one, as
// raid0.c's create_strip_zones and map_sector have it: zone z runs over the
// members longer than the zone before it ends, in the array's order; chunk
// c of the volume in the zone that holds it lies on zone member (c mod n)
// in the original layout and ((c - the zone's first chunk) mod n) in the
// alternate one, n the zone's members, at the zone's start on the member
// plus ((c - the zone's first chunk) / n) chunks. The volume is as long as
// all the chunks.
template <typename Bytes>
std::vector<Bytes> stripeZones(const Bytes& volume, const std::vector<std::size_t>& chunks,
                               std::size_t blockSize, bool original, std::size_t offset = 0,
                               char filler = 'o')
{
    std::vector<Bytes> images;
    for (const std::size_t count : chunks) {
        images.emplace_back(offset + count * blockSize, 0);
        std::fill(images.back().begin(),
                  images.back().begin() + static_cast<std::ptrdiff_t>(offset),
                  static_cast<typename Bytes::value_type>(filler));
    }
    std::size_t zoneStart = 0;      // on every member of the zone, in chunks
    std::size_t zoneFirstChunk = 0; // of the volume
    std::size_t chunk = 0;
    while (true) {
        std::vector<std::size_t> zone;
        std::size_t zoneEnd = 0;
        for (std::size_t m = 0; m < chunks.size(); ++m) {
            if (chunks[m] > zoneStart) {
                zone.push_back(m);
                zoneEnd = zoneEnd == 0 ? chunks[m] : std::min(zoneEnd, chunks[m]);
            }
        }
        if (zone.empty()) {
            break;
        }
        const std::size_t n = zone.size();
        for (; chunk < zoneFirstChunk + (zoneEnd - zoneStart) * n; ++chunk) {
            const std::size_t inZone = chunk - zoneFirstChunk;
            const std::size_t member = zone[(original ? chunk : inZone) % n];
            const std::size_t at = offset + (zoneStart + inZone / n) * blockSize;
            for (std::size_t i = 0; i < blockSize; ++i) {
                const std::size_t from = chunk * blockSize + i;
                images[member][at + i] =
                    from < volume.size() ? volume[from] : typename Bytes::value_type{};
            }
        }
        zoneFirstChunk = chunk;
        zoneStart = zoneEnd;
    }
    return images;
}

} // namespace quill::test
