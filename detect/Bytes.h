#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

// Little- and big-endian fields and the two checksums that on-disk
// structures use to guard themselves.
namespace quill::detect {

using Bytes = std::span<const std::uint8_t>;

inline std::uint64_t le(Bytes b, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    if (at + width > b.size())
        return 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= std::uint64_t{b[at + i]} << (8 * i);
    return value;
}
inline std::uint16_t le16(Bytes b, std::size_t at)
{
    return static_cast<std::uint16_t>(le(b, at, 2));
}
inline std::uint32_t le32(Bytes b, std::size_t at)
{
    return static_cast<std::uint32_t>(le(b, at, 4));
}
inline std::uint64_t le64(Bytes b, std::size_t at)
{
    return le(b, at, 8);
}

inline std::uint64_t be(Bytes b, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    if (at + width > b.size())
        return 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | b[at + i];
    return value;
}
inline std::uint16_t be16(Bytes b, std::size_t at)
{
    return static_cast<std::uint16_t>(be(b, at, 2));
}
inline std::uint32_t be32(Bytes b, std::size_t at)
{
    return static_cast<std::uint32_t>(be(b, at, 4));
}
inline std::uint64_t be64(Bytes b, std::size_t at)
{
    return be(b, at, 8);
}

inline bool hasText(Bytes b, std::size_t at, std::string_view text)
{
    return at + text.size() <= b.size() &&
           std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

inline bool allZero(Bytes b)
{
    for (const std::uint8_t byte : b)
        if (byte != 0)
            return false;
    return true;
}

// CRC-32 as GPT uses it (reflected 0xEDB88320, inverted in and out).
std::uint32_t crc32(Bytes data, std::uint32_t crc = 0);
// Raw CRC-32C update (reflected 0x82F63B78) without the final inversion,
// as ext4 chains it; btrfs stores ~crc32cRaw(~0u, data).
std::uint32_t crc32cRaw(std::uint32_t crc, Bytes data);

} // namespace quill::detect
