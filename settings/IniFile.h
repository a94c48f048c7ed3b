#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::settings {

// An INI text held in memory, parsed and rebuilt by fixed rules so that a file
// edited by hand reads the same way on every run and a rewrite keeps every
// section, entry and comment it does not change. It knows nothing of files:
// the bytes come from and go to the caller.
//
// Names match with the ASCII letters folded to one case and every other byte
// exact; an empty name or one beginning with ";" never matches. The first
// matching section, and in it the first matching entry, is the one read and
// written; later duplicates are kept untouched.
class IniFile {
public:
    // A comment line is an entry whose name is the whole line and whose value
    // is empty. A line without "=" is an entry with an empty name.
    struct Entry {
        std::string name;
        std::string value;
        bool operator==(const Entry&) const = default;
    };

    // The comment block above the first header, if any, is a section whose
    // name is its first comment line; it is written back without brackets.
    struct Section {
        std::string name;
        std::vector<Entry> entries;
        bool leadingComment = false;
        bool operator==(const Section&) const = default;
    };

    IniFile() = default;

    // Never fails: any bytes, text or not, give some store.
    static IniFile parse(std::string_view bytes);

    // Every line ends in CR LF; the remembered byte-order mark comes first.
    std::string text() const;

    // The value with one pair of enclosing quotes (" or ') removed, or nothing
    // when the section or key is missing.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    std::string readText(std::string_view section, std::string_view key,
                         std::string_view fallback) const;
    // `fallback` also when the value is no 32-bit number (see parseInteger).
    std::int32_t readInteger(std::string_view section, std::string_view key,
                             std::int32_t fallback) const;

    // Replaces the value in place (the key keeps its spelling) or appends the
    // entry to the section, appending the section if needed; then the store is
    // rebuilt from its own text, exactly as a reread of the rewritten file
    // would, so blanks and line breaks around the value do not survive.
    void writeText(std::string_view section, std::string_view key, std::string_view value);
    void writeInteger(std::string_view section, std::string_view key, std::int32_t value);

    bool hasByteOrderMark() const { return m_byteOrderMark; }
    const std::vector<Section>& sections() const { return m_sections; }

    bool operator==(const IniFile&) const = default;

private:
    void addLine(std::string_view line);

    bool m_byteOrderMark = false;
    std::vector<Section> m_sections;
};

// A signed 32-bit number: blanks and tabs, an optional sign, an optional radix
// prefix ("$", "x", "X", "0x", "0X" hex; "%" binary; "&" octal), then one or
// more digits and nothing else. Decimal must fit the signed range; the other
// radixes may use all 32 bits as a two's-complement pattern, so "$FFFFFFFF" is
// -1 and "-$FFFFFFFF" is 1.
std::optional<std::int32_t> parseInteger(std::string_view text);

} // namespace quill::settings
