#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A RAID-6 array worked out in memory in the plainest way, for checking the
// engine against: the md driver's raid5_compute_sector, raid6_d0 and
// raid6_idx_to_slot written out once more in their own form, and GF(2^8)
// multiplied bit by bit, apart from the engine's table and its ISA-L code.
namespace quill::test {

// md's raid6 layouts by name, with their algorithm numbers.
inline const std::vector<std::pair<std::string, int>>& raid6Layouts()
{
    static const std::vector<std::pair<std::string, int>> all{
        {"left-asymmetric", 0},     {"right-asymmetric", 1},   {"left-symmetric", 2},
        {"right-symmetric", 3},     {"parity-first", 4},       {"parity-last", 5},
        {"ddf-zero-restart", 8},    {"ddf-N-restart", 9},      {"ddf-N-continue", 10},
        {"left-asymmetric-6", 16},  {"right-asymmetric-6", 17}, {"left-symmetric-6", 18},
        {"right-symmetric-6", 19},  {"parity-first-6", 20},
    };
    return all;
}

inline int raid6Algorithm(std::string_view layout)
{
    for (const auto& [name, number] : raid6Layouts()) {
        if (name == layout) {
            return number;
        }
    }
    return -1;
}

// Where row `stripe`'s blocks lie: P, Q, the member of each data index, and
// each member's Q coefficient exponent (-1 for P and Q).
struct Raid6Row {
    int p = -1;
    int q = -1;
    std::vector<int> data;
    std::vector<int> exponent;
};

inline Raid6Row raid6Row(int algorithm, int disks, long long stripe)
{
    const int dataDisks = disks - 2;
    Raid6Row row;
    bool ddf = false;
    for (int dd = 0; dd < dataDisks; ++dd) {
        int d = dd;
        int pd = -1;
        int qd = -1;
        long long s2 = stripe;
        switch (algorithm) {
        case 0:
        case 1:
        case 8:
        case 9:
            if (algorithm == 9) {
                s2 += 1;
            }
            pd = algorithm == 0 || algorithm == 9 ? disks - 1 - static_cast<int>(s2 % disks)
                                                  : static_cast<int>(s2 % disks);
            qd = pd + 1;
            if (pd == disks - 1) {
                d++;
                qd = 0;
            } else if (d >= pd) {
                d += 2;
            }
            ddf = algorithm >= 8;
            break;
        case 2:
        case 3:
            pd = algorithm == 2 ? disks - 1 - static_cast<int>(s2 % disks) : static_cast<int>(s2 % disks);
            qd = (pd + 1) % disks;
            d = (pd + 2 + d) % disks;
            break;
        case 4:
            pd = 0;
            qd = 1;
            d += 2;
            break;
        case 5:
            pd = dataDisks;
            qd = dataDisks + 1;
            break;
        case 10:
            pd = disks - 1 - static_cast<int>(s2 % disks);
            qd = (pd + disks - 1) % disks;
            d = (pd + 1 + d) % disks;
            ddf = true;
            break;
        case 16:
        case 17:
            pd = algorithm == 16 ? dataDisks - static_cast<int>(s2 % (disks - 1))
                                 : static_cast<int>(s2 % (disks - 1));
            if (d >= pd) {
                d++;
            }
            qd = disks - 1;
            break;
        case 18:
        case 19:
            pd = algorithm == 18 ? dataDisks - static_cast<int>(s2 % (disks - 1))
                                 : static_cast<int>(s2 % (disks - 1));
            d = (pd + 1 + d) % (disks - 1);
            qd = disks - 1;
            break;
        case 20:
            pd = 0;
            d++;
            qd = disks - 1;
            break;
        default:
            return row;
        }
        row.p = pd;
        row.q = qd;
        row.data.push_back(d);
    }
    // set_syndrome_sources: walk from d0, each member's slot.
    row.exponent.assign(static_cast<std::size_t>(disks), -1);
    const int d0 = ddf ? 0 : (row.q == disks - 1 ? 0 : row.q + 1);
    int count = 0;
    int i = d0;
    do {
        const int slot = count;
        if (ddf) {
            ++count;
        }
        if (i != row.p && i != row.q) {
            if (!ddf) {
                ++count;
            }
            row.exponent[static_cast<std::size_t>(i)] = slot;
        }
        i = i + 1 < disks ? i + 1 : 0;
    } while (i != d0);
    return row;
}

// GF(2^8) with polynomial 0x11d, multiplied bit by bit.
inline std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b)
{
    unsigned product = 0;
    unsigned x = a;
    for (int bit = 0; bit < 8; ++bit) {
        if ((b >> bit) & 1) {
            product ^= x;
        }
        x <<= 1;
        if (x & 0x100) {
            x ^= 0x11d;
        }
    }
    return static_cast<std::uint8_t>(product);
}

inline std::uint8_t gfPower2(int exponent)
{
    std::uint8_t x = 1;
    for (int i = 0; i < exponent; ++i) {
        x = gfMultiply(x, 2);
    }
    return x;
}

// Splits `volume`, zero-padded to whole rows, over `members` images of
// `offset` bytes of `filler` and then one block per row, as md's RAID-6
// of layout `layout` places it, with P and Q.
template <typename Bytes>
std::vector<Bytes> stripeRaid6(const Bytes& volume, std::string_view layout, std::size_t members,
                               std::size_t blockSize, std::size_t offset = 0, char filler = 'o')
{
    const int algorithm = raid6Algorithm(layout);
    const std::size_t rowBytes = blockSize * (members - 2);
    const std::size_t rows = (volume.size() + rowBytes - 1) / rowBytes;
    std::vector<Bytes> images(members, Bytes(offset + rows * blockSize, 0));
    for (Bytes& image : images) {
        std::fill(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                  static_cast<typename Bytes::value_type>(filler));
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const Raid6Row row = raid6Row(algorithm, static_cast<int>(members), static_cast<long long>(r));
        const std::size_t at = offset + r * blockSize;
        for (std::size_t d = 0; d + 2 < members; ++d) {
            const auto member = static_cast<std::size_t>(row.data[d]);
            const std::uint8_t weight = gfPower2(row.exponent[member]);
            for (std::size_t i = 0; i < blockSize; ++i) {
                const std::size_t from = r * rowBytes + d * blockSize + i;
                const auto byte = from < volume.size() ? static_cast<std::uint8_t>(volume[from])
                                                       : std::uint8_t{0};
                images[member][at + i] = static_cast<typename Bytes::value_type>(byte);
                images[static_cast<std::size_t>(row.p)][at + i] ^=
                    static_cast<typename Bytes::value_type>(byte);
                images[static_cast<std::size_t>(row.q)][at + i] ^=
                    static_cast<typename Bytes::value_type>(gfMultiply(weight, byte));
            }
        }
    }
    return images;
}

} // namespace quill::test
