// The parts of the front-end library that are not words alone: how a size
// is read, and the detection's report as text.

#include "frontend/DetectReport.h"
#include "frontend/Sizes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quill::frontend {
namespace {

// A name that sets the terminal's title when printed raw.
const std::string Title = "t\x1b]0;x\x07.img";

TEST(DetectReport, ShowsNamesEvidenceAndReasonWithoutTerminalControls)
{
    detect::Detection d;
    d.layout = join::Layout{{Title, "b.img"}, 65536, 0};
    d.evidence = {"an NTFS boot sector on \"" + Title + "\""};
    d.reason = "\"" + Title + "\" ends early";
    d.candidates = {{d.layout, 10}, {join::Layout{{"b.img", Title}, 512, 0}, 5}};
    for (const bool found : {true, false}) {
        d.found = found;
        const std::string text = detectionText(d);
        EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
        EXPECT_NE(text.find("t\\x1b]0;x\\x07.img"), std::string::npos) << text;
    }
}

// The join command is pasted into a shell: its quoting gives back the very
// bytes of every name, control characters, quotes and backslashes included.
TEST(DetectReport, QuotesNamesSoThatTheShellGivesBackTheirBytes)
{
    const std::vector<std::string> names = {Title, "it's \\ \x01\n.img", "plain.img",
                                            "sp ace.img", "\xff\xfe.img"};
    const std::string command = joinCommand(join::Layout{names, 512, 0});
    EXPECT_EQ(command.find_first_of("\x1b\x07\x01\n"), std::string::npos) << command;
    const std::string prefix = "quillomere-join -b 512 -o OUTPUT ";
    ASSERT_EQ(command.rfind(prefix, 0), 0u) << command;
    // The shell reads the words from a script, as from a paste.
    const std::string script = testing::TempDir() + "quoted-names.sh";
    const std::string out = testing::TempDir() + "quoted-names";
    std::ofstream(script) << "for n in " << command.substr(prefix.size())
                          << "; do printf '%s\\0' \"$n\"; done\n";
    ASSERT_EQ(std::system(("bash '" + script + "' > '" + out + "'").c_str()), 0);
    std::ifstream file(out, std::ios::binary);
    const std::string got{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::string expected;
    for (const std::string& name : names)
        expected += name + std::string(1, '\0');
    EXPECT_EQ(got, expected);
}

TEST(BlockSize, ReadsBytesOrAUnitOf1024UpTo1GiB)
{
    struct Case {
        const char* text;
        std::optional<std::int64_t> bytes;
    } const cases[] = {
        {"512", 512},           {"64K", 65536},          {"64KiB", 65536},    {"1M", 1048576},
        {"1024M", 1 << 30},     {"1025M", std::nullopt}, {"0", std::nullopt}, {"", std::nullopt},
        {"12 K", std::nullopt}, {"-1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseBlockSize(c.text), c.bytes) << c.text;
}

TEST(Timeout, ReadsSecondsWithUpToThreeDecimalsAboveZeroUpToADay)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* text;
        std::optional<milliseconds> time;
    } const cases[] = {
        {"30", milliseconds(30000)},   {"2.5", milliseconds(2500)},  {"0.001", milliseconds(1)},
        {".5", milliseconds(500)},     {"7.", milliseconds(7000)},   {"86400", milliseconds(86400000)},
        {"86400.001", std::nullopt},   {"100000", std::nullopt},     {"0", std::nullopt},
        {"0.0004", std::nullopt},      {"1.2345", std::nullopt},     {"", std::nullopt},
        {".", std::nullopt},           {"-1", std::nullopt},         {"5s", std::nullopt},
        {"1e3", std::nullopt},         {" 5", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseTimeout(c.text), c.time) << c.text;
}

} // namespace
} // namespace quill::frontend
