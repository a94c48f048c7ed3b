#pragma once

#include "tests/support/ReferenceParity.h"

#include <algorithm>
#include <cstddef>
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

// A level by md's number and layout name, as the table names it.
struct ReferenceShape {
    // Data blocks of a row, and where the row's parity is (none without).
    std::size_t dataBlocks = 0;
    std::optional<ParityRotation> parity;
};

// The shape of md level `level` with layout `layout` over `members`; none
// for a level this striper does not know.
inline std::optional<ReferenceShape> referenceShape(int level, std::string_view layout,
                                                    std::size_t members)
{
    if (level == 0 && layout.empty()) {
        return ReferenceShape{members, std::nullopt};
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
    if (shape->parity) {
        return stripeWithParity(volume, members, blockSize, *shape->parity, offset, filler);
    }
    // Striped: block k of the volume is block k / N of member k mod N.
    const std::size_t rowBytes = referenceRowBytes(*shape, blockSize);
    const std::size_t rows = (volume.size() + rowBytes - 1) / rowBytes;
    std::vector<Bytes> images(members, Bytes(offset + rows * blockSize, 0));
    for (Bytes& image : images) {
        std::fill(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                  static_cast<typename Bytes::value_type>(filler));
    }
    for (std::size_t from = 0; from < volume.size(); ++from) {
        const std::size_t block = from / blockSize;
        images[block % members][offset + block / members * blockSize + from % blockSize] =
            volume[from];
    }
    return images;
}

} // namespace quill::test
