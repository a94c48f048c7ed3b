/*
 * Turns INI bytes into an ordered list of sections and entries, and that list back into text.
 * Parsing cuts the bytes into trimmed lines; a header opens a section and later lines join the
 * newest one. Reads and writes go through one shared name lookup, and numbers are fetched as text
 * before they are converted. A write changes the list, renders it and parses the result again, so
 * a change to the format has to be made in both directions.
 */
#include "settings/IniFile.h"

#include <cstddef>

namespace quill::settings {

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view LineEnd = "\r\n";

std::string_view trim(std::string_view text)
{
    // The cast keeps bytes above 127, negative where char is signed, from counting as blank, so
    // UTF-8 text survives; control characters are trimmed.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Looks at the first byte only, so a line must be trimmed before it gets here.
bool isComment(std::string_view line)
{
    return !line.empty() && line.front() == ';';
}

char foldAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool namesMatch(std::string_view stored, std::string_view wanted)
{
    // Comments and lines without "=" are stored as entries too; refusing such names keeps a lookup
    // from finding or overwriting them.
    if (stored.empty() || wanted.empty() || isComment(stored) || isComment(wanted) ||
        stored.size() != wanted.size()) {
        return false;
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (foldAscii(stored[i]) != foldAscii(wanted[i])) {
            return false;
        }
    }
    return true;
}

// Sections and entries alike; const or not, as the caller holds them.
template <typename Items>
auto findNamed(Items& items, std::string_view name) -> decltype(items.data())
{
    for (auto& item : items) {
        if (namesMatch(item.name, name)) {
            // Points into the vector, so it holds only until the vector grows or the store is
            // rebuilt.
            return &item;
        }
    }
    return nullptr;
}

IniFile::Entry entryFromLine(std::string_view line)
{
    // Tested before the search for "=", so "; a=b" stays one comment.
    if (isComment(line)) {
        return {std::string(line), {}};
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        // A line "plain" is written back as "=plain", which parses to this same entry.
        return {{}, std::string(line)};
    }
    // Only the first "=" separates: "a = b=c" gives the name "a" and the value "b=c".
    return {std::string(trim(line.substr(0, equals))), std::string(trim(line.substr(equals + 1)))};
}

int digitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

IniFile IniFile::parse(std::string_view bytes)
{
    IniFile ini;
    std::size_t pos = 0;
    bool firstLine = true;
    while (pos < bytes.size()) {
        // LineEnd serves here as a set of two characters, so a lone CR or LF ends a line too.
        // Without a further break, end is npos and substr takes the rest.
        const std::size_t end = bytes.find_first_of(LineEnd, pos);
        std::string_view line = bytes.substr(pos, end - pos);
        if (end == std::string_view::npos) {
            pos = bytes.size();
        } else {
            const bool crLf =
                bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n';
            pos = end + (crLf ? 2 : 1);
        }
        if (firstLine) {
            firstLine = false;
            // Has to go before the header test, or a first line "[A]" would not begin with "[".
            if (line.starts_with(ByteOrderMark)) {
                ini.m_byteOrderMark = true;
                line.remove_prefix(ByteOrderMark.size());
            }
        }
        ini.addLine(trim(line));
    }
    return ini;
}

void IniFile::addLine(std::string_view line)
{
    if (line.empty()) {
        return;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        // The name is not trimmed inside the brackets, so "[ A ]" does not match "A".
        m_sections.push_back({std::string(line.substr(1, line.size() - 2)), {}, false});
        return;
    }
    if (m_sections.empty()) {
        // Text above every comment and header has no place to live and is lost
        // at the next rewrite; a comment there starts a block that is kept.
        if (isComment(line)) {
            m_sections.push_back({std::string(line), {}, true});
        }
        return;
    }
    // In a leading comment block this gathers everything up to the first header, even "a=1"; the
    // block's name begins with ";", so no lookup reaches it.
    m_sections.back().entries.push_back(entryFromLine(line));
}

std::string IniFile::text() const
{
    std::string out;
    if (m_byteOrderMark) {
        out += ByteOrderMark;
    }
    for (std::size_t i = 0; i < m_sections.size(); ++i) {
        const Section& section = m_sections[i];
        if (section.leadingComment) {
            out += section.name;
        } else {
            out += '[';
            out += section.name;
            out += ']';
        }
        out += LineEnd;
        for (const Entry& entry : section.entries) {
            out += entry.name;
            if (!isComment(entry.name)) {
                out += '=';
                out += entry.value;
            }
            out += LineEnd;
        }
        // The blank line only parts sections for the eye; addLine drops it on reading.
        if (i + 1 < m_sections.size() && !section.leadingComment) {
            out += LineEnd;
        }
    }
    return out;
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const
{
    const Section* found = findNamed(m_sections, section);
    if (found == nullptr) {
        return std::nullopt;
    }
    const Entry* entry = findNamed(found->entries, key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    std::string_view text = entry->value;
    // The length test leaves a lone quote alone, and both ends must be the same character. The
    // stored entry keeps its quotes.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front()) {
        text = text.substr(1, text.size() - 2);
    }
    return std::string(text);
}

std::string IniFile::readText(std::string_view section, std::string_view key,
                              std::string_view fallback) const
{
    std::optional<std::string> found = value(section, key);
    // A key that is present with an empty value gives an empty string, not the fallback.
    return found ? std::move(*found) : std::string(fallback);
}

std::int32_t IniFile::readInteger(std::string_view section, std::string_view key,
                                  std::int32_t fallback) const
{
    const std::optional<std::string> found = value(section, key);
    if (!found) {
        return fallback;
    }
    // Enclosing quotes are already gone, so a quoted "12" reads as 12.
    return parseInteger(*found).value_or(fallback);
}

void IniFile::writeText(std::string_view section, std::string_view key, std::string_view value)
{
    Section* target = findNamed(m_sections, section);
    if (target == nullptr) {
        // Growing the vector may move every section, so the pointer is taken from the new element.
        target = &m_sections.emplace_back(Section{std::string(section), {}, false});
    }
    if (Entry* entry = findNamed(target->entries, key)) {
        entry->value = value;
    } else {
        target->entries.push_back({std::string(key), std::string(value)});
    }
    *this = parse(text());
}

void IniFile::writeInteger(std::string_view section, std::string_view key, std::int32_t value)
{
    writeText(section, key, std::to_string(value));
}

std::optional<std::int32_t> parseInteger(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    const std::string_view rest = text.substr(i);
    // Tested before the single-character prefixes, because "0x1F" begins with a plain digit and
    // would be taken as decimal, then refused at the "x".
    if (rest.starts_with("0x") || rest.starts_with("0X")) {
        base = 16;
        i += 2;
    } else if (!rest.empty()) {
        switch (rest.front()) {
        case '$':
        case 'x':
        case 'X':
            base = 16;
            ++i;
            break;
        case '%':
            base = 2;
            ++i;
            break;
        case '&':
            base = 8;
            ++i;
            break;
        default:
            break;
        }
    }
    // Catches empty text, blanks alone, a bare sign and a prefix without digits.
    if (i == text.size()) {
        return std::nullopt;
    }
    const std::uint64_t limit = base != 10 ? 0xFFFFFFFFu : negative ? 0x80000000u : 0x7FFFFFFFu;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const int digit = digitValue(text[i]);
        // Also refuses "12a" in decimal, and "12 " for its trailing blank.
        if (digit < 0 || digit >= base) {
            return std::nullopt;
        }
        magnitude =
            magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Checking after every digit keeps the magnitude within 32 bits, so the next 64-bit step
        // cannot overflow however long the text is.
        if (magnitude > limit) {
            return std::nullopt;
        }
    }
    // Unsigned arithmetic wraps as 32-bit two's complement, which is what the
    // non-decimal radixes and the minimum decimal value both need.
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    if (negative) {
        // For "-5" the bits become 0xFFFFFFFB, which reads as -5.
        bits = 0u - bits;
    }
    return static_cast<std::int32_t>(bits);
}

} // namespace quill::settings
