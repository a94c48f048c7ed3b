#include "detect/formats/Elf.h"

#include <algorithm>

namespace quill::detect {
namespace {

constexpr std::size_t HeaderBytes = 64;
// A section header table longer than this is taken for no ELF's: a header
// read from other data must not make the check read megabytes.
constexpr std::size_t MaxSections = 4096;

std::uint64_t field(Bytes data, std::size_t at, std::size_t bytes, bool big)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::size_t k = big ? i : bytes - 1 - i;
        value = value << 8 | data[at + k];
    }
    return value;
}

// The volume positions of the file's bytes [offset, offset + length),
// one per extent they touch; empty when they run past its extents.
FileExtents piecesOf(const FileExtents& file, std::uint64_t offset, std::uint64_t length)
{
    FileExtents pieces;
    std::uint64_t start = 0;
    for (const auto& [at, bytes] : file) {
        const std::uint64_t end = start + static_cast<std::uint64_t>(bytes);
        if (length > 0 && offset < end) {
            const std::uint64_t take = std::min(length, end - offset);
            pieces.emplace_back(at + static_cast<std::int64_t>(offset - start),
                                static_cast<std::int64_t>(take));
            offset += take;
            length -= take;
        }
        start = end;
    }
    if (length > 0)
        pieces.clear();
    return pieces;
}

Buffer readPieces(Check& check, const FileExtents& pieces)
{
    Buffer data;
    for (const auto& [at, length] : pieces) {
        const Buffer part = check.v.read(at, length);
        data.insert(data.end(), part.begin(), part.end());
    }
    return data;
}

} // namespace

std::optional<ElfSections> elfSections(Bytes head, std::uint64_t size)
{
    if (head.size() < HeaderBytes || head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' ||
        head[3] != 'F' || (head[4] != 1 && head[4] != 2) || (head[5] != 1 && head[5] != 2) ||
        head[6] != 1)
        return std::nullopt;
    ElfSections s;
    s.wide = head[4] == 2;
    s.bigEndian = head[5] == 2;
    const bool big = s.bigEndian;
    const std::size_t word = s.wide ? 8 : 4;
    const std::uint64_t type = field(head, 16, 2, big);
    // Past the identification: type, machine, version, entry, then the
    // two tables' offsets, flags and the sizes.
    const std::size_t tables = 24 + word;
    const std::uint64_t phoff = field(head, tables, word, big);
    s.at = field(head, tables + word, word, big);
    const std::size_t sizes = tables + 2 * word + 4;
    const std::uint64_t ehsize = field(head, sizes, 2, big);
    const std::uint64_t phentsize = field(head, sizes + 2, 2, big);
    const std::uint64_t phnum = field(head, sizes + 4, 2, big);
    s.entryBytes = field(head, sizes + 6, 2, big);
    s.count = field(head, sizes + 8, 2, big);
    s.names = field(head, sizes + 10, 2, big);
    if (type < 1 || type > 4 || field(head, 20, 4, big) != 1 || ehsize != (s.wide ? 64u : 52u) ||
        s.entryBytes != (s.wide ? 64u : 40u) || s.count < 2 || s.count > MaxSections ||
        s.names >= s.count || s.at < ehsize || s.at > size || s.count * s.entryBytes > size - s.at)
        return std::nullopt;
    if (phnum > 0 && (phentsize != (s.wide ? 56u : 32u) || phoff < ehsize || phoff > size ||
                      phnum * phentsize > size - phoff))
        return std::nullopt;
    return s;
}

bool elfSectionsFit(Bytes table, const ElfSections& s)
{
    if (table.size() != s.count * s.entryBytes)
        return false;
    const std::size_t word = s.wide ? 8 : 4;
    // The first entry stands for no section: no name, no type, and neither
    // address, offset nor size (its flags and alignment some writers fill).
    if (!std::all_of(table.begin(), table.begin() + 8, [](std::uint8_t b) { return b == 0; }) ||
        !std::all_of(table.begin() + static_cast<std::ptrdiff_t>(8 + word),
                     table.begin() + static_cast<std::ptrdiff_t>(8 + 4 * word),
                     [](std::uint8_t b) { return b == 0; }))
        return false;
    // Every name lies within the section name table (when there is one).
    const std::size_t namesEntry = s.names * s.entryBytes;
    const std::uint64_t namesBytes =
        s.names == 0 ? 0 : field(table, namesEntry + 8 + 3 * word, word, s.bigEndian);
    for (std::size_t i = 1; i < s.count; ++i) {
        const std::size_t e = i * s.entryBytes;
        const std::uint64_t name = field(table, e, 4, s.bigEndian);
        const std::uint64_t type = field(table, e + 4, 4, s.bigEndian);
        // Name, type, flags, address, offset, size, link, info, then the
        // alignment. Offsets are not held to the file's size: writers of
        // small files leave sections that begin at a page past its end.
        const std::uint64_t align = field(table, e + 16 + 4 * word, word, s.bigEndian);
        if (type == 0 || (namesBytes > 0 && name >= namesBytes) || (align & (align - 1)) != 0)
            return false;
    }
    return true;
}

void checkElfFiles(Check& check, const std::vector<ElfCandidate>& files, std::size_t keep,
                   const std::string& what)
{
    keep = std::min(files.size(), keep);
    int found = 0, broken = 0;
    for (std::size_t k = 0; k < keep; ++k) {
        const ElfCandidate& file = files[k * files.size() / keep];
        const FileExtents headAt = piecesOf(file.extents, 0, HeaderBytes);
        if (file.size < HeaderBytes || headAt.empty())
            continue;
        const std::optional<ElfSections> s = elfSections(readPieces(check, headAt), file.size);
        if (!s)
            continue;
        const FileExtents tableAt = piecesOf(file.extents, s->at, s->count * s->entryBytes);
        if (tableAt.empty())
            continue;
        const Buffer table = readPieces(check, tableAt);
        // Zeros on one member look like zeros on another: a table read as
        // zeros shows nothing either way.
        if (std::all_of(table.begin(), table.end(), [](std::uint8_t b) { return b == 0; }))
            continue;
        if (!elfSectionsFit(table, *s)) {
            ++broken;
            check.bad();
            continue;
        }
        ++found;
        check.good(headAt.front().first, headAt.front().second);
        for (const auto& [at, length] : tableAt)
            check.v.confirm(at, length);
        ++check.out.good;
    }
    if (found > 0)
        check.out.evidence.push_back(std::to_string(found) + " ELF files hold their section " +
                                     "headers where their headers and " + what + " put them");
    if (broken > 0)
        check.out.problems.push_back(std::to_string(broken) + " ELF files' section headers are " +
                                     "broken where " + what + " put them");
}

} // namespace quill::detect
