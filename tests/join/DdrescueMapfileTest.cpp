/*
 * Checks how the text of a ddrescue mapfile turns into the byte ranges of an image that count as
 * unread, and which input is refused. The text takes three ways in: whole through
 * unfinishedAreasOf, from a path through unfinishedAreas, or in pieces through MapfileParser,
 * where feed() is called as often as needed and finish() then gives the areas. The image's size is
 * given from the start, since it decides where the last area ends. A refusal comes as an Error
 * whose reason the tests compare, while a mapfile that merely fits its image badly is accepted and
 * described by mapfileWarnings.
 */
#include "common/Error.h"
#include "join/DdrescueMapfile.h"
#include "tests/join/JoinTestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::join {
namespace {

TEST(DdrescueMapfile, EveryAreaNotFinishedIsUnreadable)
{
    const struct {
        const char* what;
        const char* text;
        // In the last case the size cuts the result: the mapfile's block runs from 100 to 1100,
        // but the image ends at 50, so only the unread head is left, as 0 to 50.
        std::int64_t imageSize;
        // Ranges hold a begin and an end, not a size, and the end is exclusive. In the second case
        // the blocks at 0x200 and 0x400 touch and become {0x200, 0x600}; the finished block at
        // 0x600 keeps them apart from those at 0x800 and 0x900, which become {0x800, 0x1000}.
        std::vector<MemberRange> expected;
    } cases[]{
        {"all finished",
         "# Mapfile. Created by GNU ddrescue version 1.27\n"
         "# current_pos  current_status  current_pass\n"
         "0x00000000     +               1\n"
         "#      pos        size  status\n"
         "0x00000000  0x00100000  +\n",
         0x100000,
         {}},
        {"every unfinished status, adjacent ones merged",
         "0x0 ?\n0x0 0x200 +\n0x200 0x200 -\n0x400 0x200 /\n0x600 0x200 +\n0x800 0x100 *\n"
         "0x900 0x700 ?\n",
         0x1000,
         {{0x200, 0x600}, {0x800, 0x1000}}},
        {"decimal numbers, comments after the fields, the older two-field status line",
         "1024 +\n0 512 + # read\n512 512 - # bad\n",
         1024,
         {{512, 1024}}},
        {"a gap and an uncovered tail were never read",
         "0 + 1\n0 100 +\n200 100 +\n",
         400,
         {{100, 200}, {300, 400}}},
        {"a mapfile that starts late leaves its head unread; areas past the image do not count",
         "0 + 1\n100 1000 -\n",
         50,
         {{0, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unfinishedAreasOf(c.text, "m.map", c.imageSize), c.expected);
    }
}

TEST(DdrescueMapfile, RefusesWhatIsNoMapfileNamingTheLine)
{
    const struct {
        // A std::string, since two of the texts are built at run time to go past
        // LongestMapfileLine.
        std::string text;
        const char* reason;
    } cases[]{
        {"", "the file is empty"},
        {"# only comments\n", "no status line"},
        {std::string(LongestMapfileLine + 1, '0') + " +\n", "line 1: longer than 4096 bytes"},
        {"0 +\n0 100 +\n" + std::string(LongestMapfileLine + 10, ' ') + "\n", "line 3: longer"},
        {"hello world\n", "line 1: expected the current position"},
        {"0 +\n0 100 x\n", "line 2: expected a position, a size and a status"},
        {"0 +\n0 100\n", "line 2"},
        {"0 +\n0 100 +\n50 100 +\n", "line 3: blocks overlap"},
        {"0 +\n-5 100 +\n", "line 2"},
        {"0 +\n0x7fffffffffffffff 2 +\n", "past the largest position"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            unfinishedAreasOf(c.text, "m.map", 100);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            // The name given to the parser must come back in the error, although no file was
            // opened.
            EXPECT_EQ(error.file(), "m.map");
            EXPECT_NE(error.reason().find(c.reason), std::string::npos) << error.reason();
        }
    }
    // A path that cannot be opened ends in the same exception type as bad text.
    EXPECT_THROW(unfinishedAreas("/nonexistent/m.map", 100), Error);
}

// Fed as it comes: a line at fault is refused when it comes, with the
// lines before it never kept whole, and input that never ends a line is
// refused once the line is too long, however long the input.
TEST(DdrescueMapfile, IsReadAsItComesWithinBoundedLines)
{
    // The image is 1 TiB, far beyond the 102,400,000 bytes the loop below describes.
    MapfileParser parser("m.map", std::int64_t{1} << 40);
    parser.feed("0 +\n");
    std::int64_t position = 0;
    for (int line = 0; line < 100000; ++line, position += 1024)
        parser.feed(std::to_string(position) + " 512 +\n" + std::to_string(position + 512) +
                    " 512 -\n");
    try {
        // By now the blocks reach 102,400,000, so one at position 0 is out of order.
        parser.feed("0 512 +\n");
        ADD_FAILURE() << "accepted a block out of order";
    } catch (const Error& error) {
        EXPECT_EQ(error.reason(), "line 200002: blocks overlap or are out of order");
    }

    MapfileParser endless("zero", 100);
    const std::string zeros(1000, '\0');
    try {
        // The line passes 4096 bytes with the fifth piece of 1000; the bound is there only so that
        // the loop ends if nothing is refused.
        for (int piece = 0; piece < 1000000; ++piece)
            endless.feed(zeros);
        ADD_FAILURE() << "took a billion bytes without an end of line";
    } catch (const Error& error) {
        EXPECT_EQ(error.reason(), "line 1: longer than 4096 bytes: this is no ddrescue mapfile");
    }
}

// Only the areas not finished are kept, merged as they come: a mapfile of
// many lines keeps what its unfinished areas need.
TEST(DdrescueMapfile, KeepsOnlyTheUnfinishedAreasMerged)
{
    MapfileParser parser("m.map", 1 << 30);
    parser.feed("0 ?\n");
    std::int64_t position = 0;
    // Pass k finishes 100 bytes at 300k and leaves the next 200 unfinished in two blocks of
    // different status, which must merge into {300k + 100, 300k + 300}; for k = 998 that is
    // {299500, 299700}.
    for (int line = 0; line < 1000; ++line, position += 300)
        parser.feed(std::to_string(position) + " 100 +\n" + std::to_string(position + 100) +
                    " 100 -\n" + std::to_string(position + 200) + " 100 *\n");
    const MapfileAreas areas = parser.finish();
    // Fatal, because the lines below index up to 999.
    ASSERT_EQ(areas.unfinished.size(), 1000u);
    EXPECT_EQ(areas.unfinished[0], (MemberRange{100, 300}));
    EXPECT_EQ(areas.unfinished[998], (MemberRange{299500, 299700}));
    // The last one goes on to the image's end, which the mapfile leaves out.
    EXPECT_EQ(areas.unfinished[999], (MemberRange{299800, 1 << 30}));
    // The extent is where the last block listed ends, 1000 times 300, and not the image's size.
    EXPECT_EQ(areas.extent, 300000);
}

// A mapfile that is no regular file is refused before it is read: a pipe
// would hold the join until a writer came, a device may never end.
TEST(DdrescueMapfile, RefusesWhatIsNoRegularFileOrIsEmpty)
{
    test::TempDir folder;
    const std::string fifo = folder.file("fifo");
    // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang
    // the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = folder.file("empty");
    // A regular file, so it gets past the check of the file's kind and is refused for its lack of
    // content.
    test::writeFile(empty, {});
    const struct {
        std::string path;
        std::string reason;
    } cases[]{
        {folder.path(), "is a directory"},
        {empty, "the file is empty: this is no ddrescue mapfile"},
        {"/dev/zero", "is not a regular file, as a ddrescue mapfile is"},
        {fifo, "is not a regular file, as a ddrescue mapfile is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            unfinishedAreas(c.path, 100);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            // what() names the file and reason() says why; both are compared whole here, unlike in
            // the table of bad texts.
            EXPECT_EQ(std::string(error.what()), "Unable to read the mapfile \"" + c.path + "\"");
            EXPECT_EQ(error.reason(), c.reason);
        }
    }
}

TEST(DdrescueMapfile, WarnsOfAMapfileThatDoesNotFitItsImage)
{
    const struct {
        const char* what;
        const char* text;
        std::int64_t imageSize;
        // The whole list is compared, so an empty one means that no warning may be given.
        std::vector<std::string> warnings;
    } cases[]{
        {"fits", "0 +\n0 100 +\n100 100 -\n", 200, {}},
        {"ends early", "0 +\n0 100 -\n", 200,
         {"the mapfile \"m.map\" of \"a.img\" ends at byte 100, before the image's end at 200 "
          "(is it the mapfile of another image?): the image's bytes after it count as not read"}},
        {"reaches further", "0 +\n0 300 -\n", 200,
         {"the mapfile \"m.map\" of \"a.img\" covers 300 bytes, more than the image's 200 (is "
          "it the mapfile of another image, or the image cut short?)"}},
        {"all finished", "0 +\n0 200 +\n", 200,
         {"the mapfile \"m.map\" of \"a.img\" marks every byte of the image finished: it "
          "changes nothing"}},
        {"no block", "0 +\n", 200,
         {"the mapfile \"m.map\" of \"a.img\" lists no block: all 200 bytes of the image count "
          "as not read"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The parser and mapfileWarnings must be given the same image size. A block reaching past
        // it still shows in the warning: 300 bytes covered against the image's 200.
        MapfileParser parser("m.map", c.imageSize);
        parser.feed(c.text);
        EXPECT_EQ(mapfileWarnings(parser.finish(), "m.map", "a.img", c.imageSize), c.warnings);
    }
}

} // namespace
} // namespace quill::join
