#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A RAID-5 array worked out in memory in the plainest way, for checking the
// engine against: the md driver's formulas written out once more, apart from
// the engine's own arithmetic.
namespace quill::test {

// 'l'/'r': where parity starts (last member / first member) and moves;
// symmetric: a row's data starts right after its parity, wrapping round;
// asymmetric: in member order, skipping the parity.
struct ParityRotation {
    bool left = true;
    bool symmetric = true;
};

inline const std::vector<std::pair<std::string, ParityRotation>>& parityRotations()
{
    static const std::vector<std::pair<std::string, ParityRotation>> all{
        {"left-asymmetric", {true, false}},
        {"right-asymmetric", {false, false}},
        {"left-symmetric", {true, true}},
        {"right-symmetric", {false, true}},
    };
    return all;
}

// Splits `volume`, zero-padded to whole rows, over `members` images of
// `offset` bytes of `filler` and then one block per row: the volume's
// blocks in the rotation's order and, in each row, their XOR as parity.
// Bytes is std::string or a vector of bytes.
template <typename Bytes>
std::vector<Bytes> stripeWithParity(const Bytes& volume, std::size_t members, std::size_t blockSize,
                                    ParityRotation rotation, std::size_t offset = 0,
                                    char filler = 'o')
{
    const std::size_t rowBytes = blockSize * (members - 1);
    const std::size_t rows = (volume.size() + rowBytes - 1) / rowBytes;
    std::vector<Bytes> images(members, Bytes(offset + rows * blockSize, 0));
    for (Bytes& image : images) {
        std::fill(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                  static_cast<typename Bytes::value_type>(filler));
    }
    for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t turn = row % members;
        const std::size_t parity = rotation.left ? members - 1 - turn : turn;
        const std::size_t at = offset + row * blockSize;
        for (std::size_t d = 0; d + 1 < members; ++d) {
            const std::size_t member =
                rotation.symmetric ? (parity + 1 + d) % members : (d < parity ? d : d + 1);
            for (std::size_t i = 0; i < blockSize; ++i) {
                const std::size_t from = row * rowBytes + d * blockSize + i;
                const auto byte =
                    from < volume.size() ? volume[from] : typename Bytes::value_type{};
                images[member][at + i] = byte;
                images[parity][at + i] ^= byte;
            }
        }
    }
    return images;
}

} // namespace quill::test
