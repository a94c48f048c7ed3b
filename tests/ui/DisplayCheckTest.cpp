// Whether the window can open, decided from the environment before Qt is
// started, and where the command-line joiner is to be found instead.
#include "app/DisplayCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>

namespace quill::app {
namespace {

namespace fs = std::filesystem;

// One environment and the verdict expected for it. A variable left out of the map is unset, which
// is not the same as one mapped to an empty string.
struct DisplayCase {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* missing; // the reason given; empty when a window can open
    // GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
    friend void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }
};

class Display : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(Display, IsFoundMissingOnlyWhereThePlatformQtPicksHasNone)
{
    const DisplayCase& c = GetParam();
    // Stands in for getenv, so the process's real environment has no say: nullptr for an unset
    // variable, "" for one set to nothing.
    const auto missing = missingDisplay([&](const char* name) -> const char* {
        const auto found = c.environment.find(name);
        return found == c.environment.end() ? nullptr : found->second.c_str();
    });
    if (*c.missing == '\0') {
        // The message is evaluated only when the expectation fails, and then `missing` does hold a
        // value.
        EXPECT_FALSE(missing.has_value()) << *missing;
    } else {
        // ASSERT ends the test here, before the next line could dereference an empty optional.
        ASSERT_TRUE(missing.has_value());
        EXPECT_EQ(*missing, c.missing);
    }
}

const char* const NoneSet = "neither DISPLAY nor WAYLAND_DISPLAY is set";

// A chosen platform needs its own variable: xcb fails with only WAYLAND_DISPLAY set, and wayland
// with only DISPLAY. In a list split by semicolons one usable entry is enough, so "wayland;xcb"
// passes with DISPLAY alone. An empty variable counts as unset.
INSTANTIATE_TEST_SUITE_P(
    Environments, Display,
    ::testing::Values(
        DisplayCase{"Nothing", {}, NoneSet},
        DisplayCase{"EmptyDisplay", {{"DISPLAY", ""}}, NoneSet},
        DisplayCase{"X11", {{"DISPLAY", ":0"}}, ""},
        DisplayCase{"Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, ""},
        DisplayCase{"Offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, ""},
        DisplayCase{"VncWithOptions", {{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, ""},
        DisplayCase{"XcbWithoutDisplay",
                    {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}},
                    "QT_QPA_PLATFORM is xcb and no display for it is set"},
        DisplayCase{"XcbWithDisplay", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":1"}}, ""},
        DisplayCase{"WaylandWithOnlyX11",
                    {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}},
                    "QT_QPA_PLATFORM is wayland and no display for it is set"},
        DisplayCase{"FallbackToX11", {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}}, ""},
        DisplayCase{"FallbackToOffscreen", {{"QT_QPA_PLATFORM", "xcb;offscreen"}}, ""},
        DisplayCase{"EmptyPlatformIsUnset", {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":0"}}, ""}),
    [](const ::testing::TestParamInfo<DisplayCase>& row) { return std::string(row.param.name); });

class TempTree {
public:
    TempTree()
    {
        std::string folder = (fs::temp_directory_path() / "quill-display-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr)
            throw std::runtime_error("cannot create a scratch folder");
        m_root = folder;
    }
    ~TempTree() { fs::remove_all(m_root); }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    std::string touch(const std::string& relative) const
    {
        const fs::path file = m_root / relative;
        fs::create_directories(file.parent_path());
        // The unnamed stream closes at the end of this statement, so the file is complete on
        // return. Its folder had to be made first, as ofstream creates none.
        std::ofstream(file) << "program";
        return file.string();
    }
    std::string path(const std::string& relative) const { return (m_root / relative).string(); }

private:
    fs::path m_root;
};

// Each case uses a subtree of its own, so a joiner made for one cannot satisfy the next. From
// build/app the search goes to the sibling folder cli; with no joiner in either place the bare
// program name comes back.
TEST(JoinProgramBeside, IsNextToAnInstalledProgramOrInTheBuildTreesCliFolder)
{
    const TempTree tree;
    const std::string installed = tree.touch("usr/bin/quillomere-join");
    EXPECT_EQ(joinProgramBeside(tree.touch("usr/bin/quillomere")), installed);

    const std::string built = tree.touch("build/cli/quillomere-join");
    EXPECT_EQ(joinProgramBeside(tree.touch("build/app/quillomere")), built);

    EXPECT_EQ(joinProgramBeside(tree.touch("lonely/quillomere")), "quillomere-join");
}

} // namespace
} // namespace quill::app
