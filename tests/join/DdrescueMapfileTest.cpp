#include "common/Error.h"
#include "join/DdrescueMapfile.h"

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
        std::int64_t imageSize;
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
        const char* text;
        const char* reason;
    } cases[]{
        {"", "no status line"},
        {"# only comments\n", "no status line"},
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
            EXPECT_EQ(error.file(), "m.map");
            EXPECT_NE(error.reason().find(c.reason), std::string::npos) << error.reason();
        }
    }
    EXPECT_THROW(unfinishedAreas("/nonexistent/m.map", 100), Error);
}

} // namespace
} // namespace quill::join
