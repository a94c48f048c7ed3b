/*
 * Turns the words of layout options into layouts with parseLayoutWords and checks either the
 * layout or the message of the Error thrown. A table drives the main test, its rows built by a
 * helper that fixes the offset and defaults the block size. Each layout taken is also written back
 * by layoutOptions and parsed once more, which must give the same layout, so the parser and the
 * writer are held to each other. The last test repeats both directions with the plugin's parameter
 * names in place of the command line's.
 */
#include "frontend/LayoutOptions.h"

#include "common/Error.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quill::frontend {
namespace {

// The words of a front end, what they come to or the message they are
// refused with.
struct WordsCase {
    // Names the row in failures and, with everything but letters and digits dropped, in the test's
    // own name; it must stay unique after that.
    const char* what;
    LayoutWords words;
    // Looked for anywhere in the message, so a row may give just the part that matters. The fields
    // below are not read when it is set.
    const char* refusal; // empty: taken
    // What a layout taken says: md's level and layout, the missing member,
    // each member's offset (empty: the one for all), the data area.
    int mdLevel = 0;
    // Empty for the plain stripe and for levels with a single layout, such as 1 and 4.
    const char* layoutName = "";
    std::optional<std::size_t> missing = std::nullopt;
    std::vector<std::int64_t> memberOffsets = {};
    std::optional<std::int64_t> memberSize = std::nullopt;
    // GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it,
    // the struct would be shown as raw bytes.
    friend void PrintTo(const WordsCase& c, std::ostream* out) { *out << c.what; }
};

// An empty optional means the option was not given at all. Three members are the default because
// RAID-5 takes no fewer.
LayoutWords words(std::optional<std::string> level, std::optional<std::string> layout,
                  std::vector<std::string> members = {"a.img", "b.img", "c.img"},
                  std::vector<std::string> memberOffsets = {},
                  std::optional<std::string> memberSize = std::nullopt, std::string block = "64K")
{
    // The fields are filled by position, and the member size comes before the member offsets here,
    // the reverse of the helper's parameters. The offset is 1M in every row.
    return LayoutWords{std::move(block),  "1M",       std::move(level), std::move(layout),
                       std::move(members), std::move(memberSize), std::move(memberOffsets)};
}

// A row taken with offsets of its own lists one for every member: b.img=2M beside the common 1M
// comes to 1M, 2M, 1M. With none given, the list stays empty and the common offset stands for all.
// "missing" marks a place and is no image, so it can hold place 1 but cannot be given an offset.
const std::vector<WordsCase> wordsCases{
    {"the plain stripe set by default", words(std::nullopt, std::nullopt), ""},
    {"RAID-5 in md's default layout", words("5", std::nullopt), "", 5, "left-symmetric"},
    {"RAID-5 parity-first", words("raid5", "parity-first"), "", 5, "parity-first"},
    {"RAID-5 by a short name", words("5", "ra"), "", 5, "right-asymmetric"},
    {"RAID-4", words("4", std::nullopt), "", 4, ""},
    {"md's zones in the original layout", words("0", "original"), "", 0, "original"},
    {"linear is not joined yet", words("linear", std::nullopt), "level linear is linear"},
    {"an unknown level", words("7", std::nullopt),
     "not a level this program joins: 7 (0, 1, 4, 5, 6 or 10)"},
    {"a parity layout without parity", words(std::nullopt, "ls"), "--layout goes with --level 5"},
    {"RAID-4 has one layout", words("4", "parity-first"),
     "--layout goes with --level 0, --level 5 or --level 10: level 4 has one layout"},
    {"RAID-1 has one layout", words("1", "n2"),
     "--layout goes with --level 0, --level 5 or --level 10: level 1 has one layout"},
    {"RAID-1", words("raid1", std::nullopt), "", 1, ""},
    {"RAID-10 in md's default layout", words("10", std::nullopt), "", 10, "n2"},
    {"RAID-10 offset", words("raid10", "o3"), "", 10, "o3"},
    {"an unknown RAID-10 layout names md's", words("10", "n4"),
     "not a layout of RAID-10: n4 (n2, n3, f2, f3, o2, o3)"},
    {"an unknown parity layout names the others", words("5", "diagonal"),
     "not a parity layout: diagonal (left-symmetric, left-asymmetric, right-symmetric, "
     "right-asymmetric, parity-first, parity-last; or ls, la, rs, ra)"},
    {"an unknown zone layout", words("0", "sideways"),
     "not a layout of RAID-0: sideways (original, alternate)"},
    {"two few members for parity", words("5", std::nullopt, {"a.img", "b.img"}),
     "a RAID-5 array has at least three members; 2 given"},
    {"a missing member of a parity array", words("5", std::nullopt, {"a.img", "missing", "c.img"}),
     "", 5, "left-symmetric", 1},
    {"a missing member of md's zones", words("0", "alternate", {"a.img", "missing", "c.img"}),
     "a member of md's RAID-0 zones cannot be missing"},
    {"a member's own offset", words("5", std::nullopt, {"a.img", "b.img", "c.img"}, {"b.img=2M"}),
     "", 5, "left-symmetric", std::nullopt, {1 << 20, 2 << 20, 1 << 20}},
    {"an offset for no member", words(std::nullopt, std::nullopt, {"a.img", "b.img"}, {"z.img=1M"}),
     "--member-offset is given for \"z.img\", which is none of the members"},
    {"an offset for the missing member",
     words("5", std::nullopt, {"a.img", "missing", "c.img"}, {"missing=1M"}),
     "which is none of the members"},
    {"an offset given twice", words(std::nullopt, std::nullopt, {"a.img", "b.img"}, {"a.img=1M", "a.img=2M"}),
     "--member-offset is given twice for \"a.img\""},
    {"an offset that is no size", words(std::nullopt, std::nullopt, {"a.img", "b.img"}, {"a.img=lots"}),
     "--member-offset is given as IMAGE=BYTES"},
    {"the data area's length", words("5", std::nullopt, {"a.img", "b.img", "c.img"}, {}, "31M"), "",
     5, "left-symmetric", std::nullopt, {}, std::int64_t{31} << 20},
    {"a data area of nothing", words("5", std::nullopt, {"a.img", "b.img", "c.img"}, {}, "0"),
     "--member-size is the length of the data area on every member, above 0"},
    {"-b auto with a level",
     words("5", std::nullopt, {"a.img", "b.img", "c.img"}, {}, std::nullopt, "auto"),
     "-b auto finds the level and the layout too"},
    {"-b auto with a member's offset",
     words(std::nullopt, std::nullopt, {"a.img", "b.img"}, {"a.img=1M"}, std::nullopt, "auto"),
     "-b auto finds the offset too: no --member-offset with it"},
};

// Has no state; it only ties the row type to the parameterized test.
class LayoutWordsTable : public testing::TestWithParam<WordsCase> {};

// A refused row ends after its message is checked; a row taken goes on to the fields and then
// through the options and back.
TEST_P(LayoutWordsTable, TakesWhatTheWordsMeanAndRefusesTheRestWithOneMessage)
{
    const WordsCase& c = GetParam();
    if (*c.refusal != '\0') {
        try {
            parseLayoutWords(c.words, CommandLineNames, false);
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler below and fails the test as well.
            ADD_FAILURE() << "taken";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
        return;
    }
    // No handler here: a refusal of words that should be taken fails the row through the exception
    // itself.
    const LayoutGiven given = parseLayoutWords(c.words, CommandLineNames, false);
    EXPECT_EQ(given.layout.level->mdLevel, c.mdLevel);
    EXPECT_EQ(given.layout.level->layoutName, c.layoutName);
    EXPECT_EQ(given.layout.missing, c.missing);
    EXPECT_EQ(given.layout.memberOffsets, c.memberOffsets);
    EXPECT_EQ(given.layout.memberSize, c.memberSize);
    // 64K and 1M, the helper's values. The rows with a block of "auto" are all refusals, so none
    // of them gets here.
    EXPECT_EQ(given.layout.blockSize, 65536);
    EXPECT_EQ(given.layout.offset, 1 << 20);
    // Written back as options, the words come to the same layout.
    std::vector<std::string> again = layoutOptions(given.layout, CommandLineNames);
    // Starts from what the options leave out. The offset is "0" because an offset of zero is not
    // written, and the level and layout are unset because a plain stripe writes neither. The block
    // is empty, which is no valid size, so -b has to be among the options. The images are carried
    // over with any "missing" in its place, since the options do not list them.
    LayoutWords back{"", "0", std::nullopt, std::nullopt, given.layout.images, std::nullopt, {}};
    // On the command line an option and its value are two words, so the list is taken in pairs.
    // Writing `i + 1 < size` also keeps an empty list from wrapping below zero.
    for (std::size_t i = 0; i + 1 < again.size(); i += 2) {
        const std::string& option = again[i];
        const std::string& value = again[i + 1];
        if (option == "-b")
            back.block = value;
        else if (option == "--offset")
            back.offset = value;
        else if (option == "--level")
            back.level = value;
        else if (option == "--layout")
            back.layout = value;
        else if (option == "--member-size")
            back.memberSize = value;
        else if (option == "--member-offset")
            back.memberOffsets.push_back(value);
        else
            ADD_FAILURE() << "an option no parser takes: " << option;
    }
    // Parsed with the same names as the first time, so a difference comes from the writing or the
    // reading of the values.
    const LayoutGiven same = parseLayoutWords(back, CommandLineNames, false);
    // Compares pointers: both must refer to the same level entry, which covers md's level and its
    // layout name together.
    EXPECT_EQ(same.layout.level, given.layout.level);
    EXPECT_EQ(same.layout.blockSize, given.layout.blockSize);
    EXPECT_EQ(same.layout.offset, given.layout.offset);
    // The whole list is compared, so members without an offset of their own must get the common
    // one again.
    EXPECT_EQ(same.layout.memberOffsets, given.layout.memberOffsets);
    EXPECT_EQ(same.layout.memberSize, given.layout.memberSize);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them distinct:
// "RAID-5 parity-first" becomes RAID5parityfirst.
INSTANTIATE_TEST_SUITE_P(Words, LayoutWordsTable, testing::ValuesIn(wordsCases),
                         [](const testing::TestParamInfo<WordsCase>& row) {
                             std::string name;
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             for (const char* p = row.param.what; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)) != 0)
                                     name += *p;
                             return name;
                         });

// The rules are the command line's, but the messages and the options written must use the plugin's
// spelling, "layout=" and not "--layout".
TEST(LayoutWords, NameThePluginsParametersInItsMessages)
{
    try {
        parseLayoutWords(words(std::nullopt, "la"), PluginNames, true);
        ADD_FAILURE() << "taken";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("layout= goes with level=5"), std::string::npos)
            << e.what();
    }
    // Every kind of value is given but a layout, which RAID-4 does not take, so none may appear in
    // the list below.
    const LayoutGiven given = parseLayoutWords(
        words("4", std::nullopt, {"a.img", "b.img", "c.img"}, {"c.img=8K"}, "1G"), PluginNames,
        true);
    // Here each option is one word, name=value, so a member's offset has two equals signs. The
    // sizes go through numbers: 1G comes back as 1024M, the same length in the largest unit
    // written. Only c.img is listed, as the others keep the common 1M.
    EXPECT_EQ(layoutOptions(given.layout, PluginNames),
              (std::vector<std::string>{"block=64K", "level=4", "offset=1M", "member-size=1024M",
                                        "member-offset=c.img=8K"}));
}

} // namespace
} // namespace quill::frontend
