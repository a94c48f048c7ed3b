/*
 * Computes two CRCs a byte at a time, each from a table built at compile time.
 */
#include "detect/Bytes.h"

#include <array>

namespace quill::detect {
namespace {

// Each entry is its index after eight one-bit steps; index 128 reaches 1 after seven shifts, so
// its entry is the polynomial itself.
constexpr std::array<std::uint32_t, 256> table(std::uint32_t polynomial)
{
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ polynomial : value >> 1;
        entries[i] = value;
    }
    return entries;
}

constexpr auto Crc32Table = table(0xEDB88320u);
constexpr auto Crc32cTable = table(0x82F63B78u);

} // namespace

std::uint32_t crc32(Bytes data, std::uint32_t crc)
{
    // Undoes the final inversion of an earlier call, so its result can be passed in to continue.
    crc = ~crc;
    for (const std::uint8_t byte : data)
        crc = Crc32Table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t crc32cRaw(std::uint32_t crc, Bytes data)
{
    for (const std::uint8_t byte : data)
        crc = Crc32cTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc;
}

} // namespace quill::detect
