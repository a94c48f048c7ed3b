// The words the front ends print: names made safe for one line, counts,
// and the line a failure gets.
#include "frontend/Text.h"
#include "common/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <stdexcept>
#include <string>

namespace quill::frontend::test {
namespace {

struct PrintableCase {
    const char* name;
    // A std::string and not a C string, so that the NulInside row can carry a zero byte in the
    // middle of its three bytes.
    std::string text;
    std::string shown;
    // GoogleTest calls this to print the row; without it, it would dump the object's bytes.
    friend void PrintTo(const PrintableCase& c, std::ostream* os) { *os << c.name; }
};

class Printable : public ::testing::TestWithParam<PrintableCase> {};

// Valid UTF-8 comes back as it was, while a malformed sequence is escaped byte by byte: the three
// bytes of Surrogate give three \x escapes. A backslash is not doubled, so a line feed and a typed
// backslash with an n look alike in the result.
TEST_P(Printable, EscapesWhatCouldBreakTheLineAndKeepsEveryOtherCharacter)
{
    EXPECT_EQ(printable(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Printable,
    ::testing::Values(
        PrintableCase{"PlainPath", "/mnt/rescue/disk 1.img", "/mnt/rescue/disk 1.img"},
        PrintableCase{"Cyrillic", "/диск/образ.img", "/диск/образ.img"},
        PrintableCase{"FourByteCharacter", "\xf0\x9f\x92\xbe.img", "\xf0\x9f\x92\xbe.img"},
        PrintableCase{"LineEnds", "a\nb\rc", "a\\nb\\rc"},
        PrintableCase{"TabAndEscape", "a\tb\x1b[2K", "a\\tb\\x1b[2K"},
        PrintableCase{"DeleteCharacter", "a\x7f", "a\\x7f"},
        PrintableCase{"NulInside", std::string("a\0b", 3), "a\\x00b"},
        // U+009B is the terminal's one-character control sequence introducer.
        PrintableCase{"C1Control",
                      "a\xc2\x9b"
                      "2K",
                      "a\\xc2\\x9b2K"},
        PrintableCase{"NoBreakSpaceIsNoControl",
                      "a\xc2\xa0"
                      "b",
                      "a\xc2\xa0"
                      "b"},
        PrintableCase{"LoneContinuationByte",
                      "a\x9b"
                      "b",
                      "a\\x9bb"},
        PrintableCase{"SequenceCutShort", "a\xd0", "a\\xd0"},
        PrintableCase{"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
        PrintableCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        PrintableCase{"BackslashStays", "a\\nb", "a\\nb"}),
    [](const ::testing::TestParamInfo<PrintableCase>& row) {
        // The name becomes the end of the test's name, so it must be unique among the rows and
        // hold no spaces or punctuation.
        return std::string(row.param.name);
    });

TEST(CountOf, SaysOneInTheSingularAndEveryOtherCountInThePlural)
{
    // Zero takes the plural.
    EXPECT_EQ(countOf(0, "stripe"), "0 stripes");
    EXPECT_EQ(countOf(1, "stripe"), "1 stripe");
    EXPECT_EQ(countOf(2, "stripe"), "2 stripes");
    // The number ends in 1 and is still plural, and its digits are not grouped.
    EXPECT_EQ(countOf(1000001, "stripe"), "1000001 stripes");
}

TEST(FailureText, NamesTheFileAndTheReasonWhenTheErrorCarriesThem)
{
    // The message is dropped once there is a reason: the line is built from the quoted file name
    // and the reason, with the name's line feed escaped.
    EXPECT_EQ(failureText(Error("Unable to open file \"a\nb\"", "a\nb", "is a directory")),
              "\"a\\nb\": is a directory");
    // Without a reason the message is all there is.
    EXPECT_EQ(failureText(Error("Не выбран размер блока")), "Не выбран размер блока");
    // A file name alone is not enough: with an empty reason the message is used.
    EXPECT_EQ(failureText(Error("Unable to write file \"o\"", "o", "")),
              "Unable to write file \"o\"");
    // An exception that is not an Error has only its message, and that is escaped too, so the text
    // stays on one line.
    EXPECT_EQ(failureText(std::runtime_error("out of\nmemory")), "out of\\nmemory");
}

TEST(MessageAndReason, AddsTheReasonToTheMessageWhenThereIsOne)
{
    // Unlike failureText, this keeps the message and puts the reason after it; the error number
    // EIO does not show.
    EXPECT_EQ(messageAndReason(Error("Unable to read file \"a\"", "a", "Input/output error", EIO)),
              "Unable to read file \"a\": Input/output error");
    // An empty reason leaves no trailing colon.
    EXPECT_EQ(messageAndReason(Error("Unable to write file \"o\"", "o", "")),
              "Unable to write file \"o\"");
    EXPECT_EQ(messageAndReason(std::runtime_error("out of memory")), "out of memory");
}

} // namespace
} // namespace quill::frontend::test
