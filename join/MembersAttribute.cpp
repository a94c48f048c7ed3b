/*
 * Turns extents into lines of text and back. encodeExtents writes one newline-ended line per
 * extent, and decodeExtents cuts the text at the newlines and gives each line to decodeExtent,
 * which takes five words off its front. What is left of the line is the name, so a name may hold
 * spaces but no newline.
 */
#include "join/MembersAttribute.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

namespace quill::join {

namespace {

// The whole text must be a number from 0 to the int64 maximum: "", "12x" and "-1" give nothing,
// and so does a number too large for the type.
std::optional<std::int64_t> parseInteger(std::string_view text)
{
    std::int64_t value = 0;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || rest != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

// Kept apart from parseInteger so that device and inode numbers can use the full unsigned range.
std::optional<std::uint64_t> parseUnsigned(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || rest != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The next word of `line`, taken off it.
std::string_view takeWord(std::string_view& line)
{
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view word = line.substr(0, end);
    // Takes the space along with the word: "file 8 3" leaves "8 3". The last word has no space
    // behind it, and without the min the prefix would then reach past the end.
    line.remove_prefix(std::min(end + 1, line.size()));
    return word;
}

std::optional<Extent> decodeExtent(std::string_view line, const std::string& unnamed)
{
    // These calls must stay in the order of the format, since each shortens the line. A missing
    // word comes out empty and fails to parse, which rejects the line.
    const std::string_view kind = takeWord(line);
    const auto device = parseUnsigned(takeWord(line));
    const auto inode = parseUnsigned(takeWord(line));
    const auto start = parseInteger(takeWord(line));
    const auto end = parseInteger(takeWord(line));
    if ((kind != "file" && kind != "disk") || !device || !inode || !start || !end) {
        return std::nullopt;
    }
    return Extent{kind == "file" ? Extent::Kind::File : Extent::Kind::Disk,
                  *device,
                  *inode,
                  *start,
                  *end,
                  line.empty() ? unnamed : std::string(line)};
}

std::string encodeExtent(const Extent& extent, bool withName)
{
    std::string line = extent.kind == Extent::Kind::File ? "file " : "disk ";
    line += std::to_string(extent.device) + " " + std::to_string(extent.inode) + " " +
            std::to_string(extent.start) + " " + std::to_string(extent.end);
    if (withName && !extent.name.empty()) {
        // Should the working folder be unavailable, the name comes out empty instead of an
        // exception, and the decoder then uses its `unnamed` text.
        std::error_code ignored;
        std::string name = extent.name.front() == '/'
                               ? extent.name
                               : std::filesystem::absolute(extent.name, ignored).string();
        // A newline in a name would end the line early, and the rest would be read as another
        // extent.
        std::replace(name.begin(), name.end(), '\n', '?');
        line += " " + name;
    }
    return line + "\n";
}

} // namespace

std::string encodeExtents(const std::vector<Extent>& extents)
{
    std::string text;
    for (const Extent& extent : extents) {
        text += encodeExtent(extent, true);
    }
    if (text.size() <= MembersAttributeLimit) {
        return text;
    }
    text.clear();
    for (const Extent& extent : extents) {
        text += encodeExtent(extent, false);
    }
    return text;
}

std::vector<Extent> decodeExtents(std::string_view text, const std::string& unnamed)
{
    std::vector<Extent> extents;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (auto extent = decodeExtent(text.substr(0, end), unnamed)) {
            extents.push_back(std::move(*extent));
        }
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return extents;
}

} // namespace quill::join
