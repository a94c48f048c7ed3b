// The checks of files' own bytes where a file system's records put them:
// ELF section header tables, and the zeros after a file's last byte.

#include "detect/Checks.h"
#include "detect/Decision.h"
#include "detect/Stages.h"
#include "detect/formats/Elf.h"
#include "tests/detect/TestArrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::detect::test {
namespace {

namespace fs = std::filesystem;

const fs::path Scratch = fs::path(QUILL_TEST_SCRATCH) / "volumes";

void put(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A 64-bit little-endian ELF file of 20 KiB as a linker lays one out: its
// header, three sections, and the section header table at its end.
constexpr std::size_t ElfBytes = 20480, Sections = 4, TableAt = ElfBytes - Sections * 64;

std::vector<std::uint8_t> smallElf()
{
    std::vector<std::uint8_t> elf(ElfBytes, 0x90);
    std::fill_n(elf.begin(), 64, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), elf.begin());
    put(elf, 16, 3, 2);  // a shared object
    put(elf, 18, 62, 2); // x86-64
    put(elf, 20, 1, 4);
    put(elf, 40, TableAt, 8);
    put(elf, 52, 64, 2);
    put(elf, 58, 64, 2);
    put(elf, 60, Sections, 2);
    put(elf, 62, Sections - 1, 2);
    std::fill(elf.begin() + TableAt, elf.end(), 0);
    const std::uint32_t types[Sections] = {0, 1, 8, 3};
    const std::uint64_t offsets[Sections] = {0, 4096, 12288, 16384};
    for (std::size_t i = 1; i < Sections; ++i) {
        const std::size_t h = TableAt + i * 64;
        put(elf, h, i * 10, 4);
        put(elf, h + 4, types[i], 4);
        put(elf, h + 24, offsets[i], 8);
        put(elf, h + 32, 4096, 8);
        put(elf, h + 48, 16, 8);
    }
    return elf;
}

struct ElfRow {
    const char* what;
    std::size_t at; // a field of the file changed, or none (0)
    std::uint64_t value;
    int width;
    bool parses, fits;
};

class ElfSectionTable : public ::testing::TestWithParam<ElfRow> {};

TEST_P(ElfSectionTable, FitsOnlyWhereTheHeaderPutsAWholeTable)
{
    const ElfRow& row = GetParam();
    std::vector<std::uint8_t> elf = smallElf();
    if (row.at != 0)
        put(elf, row.at, row.value, row.width);
    const std::optional<ElfSections> s = elfSections(elf, elf.size());
    ASSERT_EQ(s.has_value(), row.parses) << row.what;
    if (s) {
        EXPECT_EQ(elfSectionsFit(Bytes(elf).subspan(s->at, s->count * s->entryBytes), *s), row.fits)
            << row.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElfSectionTable,
    ::testing::Values(ElfRow{"whole", 0, 0, 0, true, true},
                      ElfRow{"no magic", 1, 'X', 1, false, false},
                      ElfRow{"table past the end", 40, ElfBytes - 64, 8, false, false},
                      ElfRow{"entry size", 58, 40, 2, false, false},
                      ElfRow{"string table index", 62, Sections, 2, false, false},
                      ElfRow{"first entry has a type", TableAt + 4, 1, 4, true, false},
                      ElfRow{"first entry has an offset", TableAt + 24, 64, 8, true, false},
                      ElfRow{"an entry of no type", TableAt + 64 + 4, 0, 4, true, false},
                      ElfRow{"a name past the name table", TableAt + 64, 4096, 4, true, false},
                      ElfRow{"an offset past the file", TableAt + 128 + 24, ElfBytes + 1, 8, true,
                             true},
                      ElfRow{"alignment", TableAt + 192 + 48, 12, 8, true, false}));

// Large blocks leave members that hold nothing but file data: programs,
// libraries, text, tables. The ELF files' section header tables and every
// file's last block, its bytes then zeros, are read where the inodes put
// them; on the right layout all hold, on one with two members swapped some
// are out of place.
TEST(F2fsFiles, EndWhereTheirInodesSayOnlyOnTheRightLayout)
{
    const VolumeImage* v = cachedVolume("f2fs", Scratch);
    if (v == nullptr)
        GTEST_SKIP() << "the tools that make f2fs volumes are not installed";
    const Array array = stripedArray(*v, 4, 1 << 20, 0, Prefix::Zeros, 7);
    std::vector<const MemberSource*> members;
    for (const auto& m : array.owned)
        members.push_back(m.get());
    auto says = [](const std::vector<std::string>& lines, const std::string& what) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(what) != line.npos; });
    };
    Trial right;
    right.blockSize = 1 << 20;
    right.anchor = "its first structure";
    right.order = {0, 1, 2, 3};
    Trial swapped = right;
    swapped.order = {0, 3, 2, 1};

    confirm(members, right);
    confirm(members, swapped);

    EXPECT_TRUE(says(right.verdict.evidence, "ELF files hold their section headers"));
    EXPECT_TRUE(says(right.verdict.evidence, "files end where their F2FS inodes say"));
    EXPECT_FALSE(says(right.verdict.problems, "ELF"));
    EXPECT_FALSE(says(right.verdict.problems, "last blocks"));
    EXPECT_EQ(right.verdict.bad, 0);
    EXPECT_TRUE(says(swapped.verdict.problems, "last blocks hold data past"));
}

} // namespace
} // namespace quill::detect::test
