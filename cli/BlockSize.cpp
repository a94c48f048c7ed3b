/*
 * Turns command-line text such as 64K into a byte count; both entry points share one parser and
 * differ in their upper limit and in whether zero passes.
 */
#include "cli/BlockSize.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace quill::cli {

namespace {

// A count with an optional unit, as a byte count up to `limit`.
std::optional<std::int64_t> parseBytes(std::string_view text, std::uint64_t limit)
{
    std::uint64_t count = 0;
    const char* const end = text.data() + text.size();
    // For an unsigned type from_chars takes neither leading spaces nor a sign, so empty text, "
    // 4K" and "-1" fail here, as does a number past 64 bits.
    const auto [rest, error] = std::from_chars(text.data(), end, count);
    if (error != std::errc{})
        return std::nullopt;

    static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 5> Units{{
        {"", 1},
        {"K", 1024},
        {"KiB", 1024},
        {"M", 1024 * 1024},
        {"MiB", 1024 * 1024},
    }};
    // Whatever follows the digits must equal a unit exactly: "64K" leaves "K" and gives 65536,
    // while "64k", "64 K" and "64KB" are refused.
    const std::string_view suffix(rest, static_cast<std::size_t>(end - rest));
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
    const auto size = parseBytes(text, static_cast<std::uint64_t>(MaxBlockSize));
    if (size && *size == 0)
        return std::nullopt;
    return size;
}

std::optional<std::int64_t> parseOffset(std::string_view text)
{
    return parseBytes(text, static_cast<std::uint64_t>(INT64_MAX));
}

} // namespace quill::cli
