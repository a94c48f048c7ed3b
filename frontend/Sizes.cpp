#include "frontend/Sizes.h"

#include "frontend/Text.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

namespace quill::frontend {

namespace {

// A count with an optional unit, as a byte count up to `limit`.
std::optional<std::int64_t> parseBytes(std::string_view text, std::uint64_t limit)
{
    std::uint64_t count = 0;
    const char* const end = text.data() + text.size();
    // With an unsigned target, from_chars takes no sign and no leading space, so "-1", "+1" and "
    // 1" fail here, as does a number beyond 64 bits.
    const auto [rest, error] = std::from_chars(text.data(), end, count);
    if (error != std::errc{})
        return std::nullopt;

    static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 7> Units{{
        {"", 1},
        {"k", 1024},
        {"kib", 1024},
        {"m", 1024 * 1024},
        {"mib", 1024 * 1024},
        {"g", 1024 * 1024 * 1024},
        {"gib", 1024 * 1024 * 1024},
    }};
    // Whatever follows the digits must match a unit exactly: "1.5M" leaves ".5m" and "1 k" leaves
    // " k", and both are refused.
    std::string suffix(rest, static_cast<std::size_t>(end - rest));
    // 64k, 64K, 64KiB and 64kib all mean the same.
    for (char& c : suffix)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [unit, factor] : Units) {
        if (suffix != unit)
            continue;
        // Dividing first keeps a huge count from wrapping around into range.
        if (count > limit / factor)
            return std::nullopt;
        return static_cast<std::int64_t>(count * factor);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::int64_t> parseBlockSize(std::string_view text)
{
    // For "1025M" the limit divided by the factor is 1024, so it is refused, while "1024M" gives
    // exactly the largest size.
    const auto size = parseBytes(text, static_cast<std::uint64_t>(MaxBlockSize));
    if (size && *size == 0)
        return std::nullopt;
    return size;
}

std::optional<std::int64_t> parseOffset(std::string_view text)
{
    return parseBytes(text, static_cast<std::uint64_t>(INT64_MAX));
}

std::string badBlockSize(std::string_view text)
{
    return "block size \"" + printable(text) +
           "\" is not a size from 1 byte to 1 GiB (for example 512, 64K, 1M)";
}

std::optional<std::chrono::milliseconds> parseTimeout(std::string_view text)
{
    constexpr std::int64_t Day = 24 * 60 * 60 * 1000;
    std::int64_t milliseconds = 0;
    std::size_t at = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        milliseconds = milliseconds * 10 + (text[at] - '0') * 1000;
        if (milliseconds > Day) {
            return std::nullopt;
        }
    }
    if (at < text.size() && text[at] == '.') {
        std::int64_t place = 100;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            if (place == 0) {
                return std::nullopt;
            }
            milliseconds += (text[at] - '0') * place;
            place /= 10;
        }
    }
    if (at != text.size() || digits == 0 || milliseconds <= 0 || milliseconds > Day) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(milliseconds);
}

std::string badTimeout(std::string_view text)
{
    return "timeout \"" + printable(text) +
           "\" is not a number of seconds above 0 and up to a day (for example 30, 2.5)";
}

std::string badOffset(std::string_view text)
{
    return "offset \"" + printable(text) + "\" is not a byte count (for example 0, 63K, 1M)";
}

std::string sizeText(std::int64_t bytes)
{
    if (bytes > 0 && bytes % (1 << 20) == 0) {
        return std::to_string(bytes >> 20) + "M";
    }
    if (bytes > 0 && bytes % 1024 == 0) {
        return std::to_string(bytes / 1024) + "K";
    }
    return std::to_string(bytes);
}

} // namespace quill::frontend
