/*
 * Checks how settings text is parsed, searched, changed and built again, on strings in memory
 * except for the last test, which reads fixture files. A table row reaches a short test body as
 * its parameter; the body parses the row's text and compares one result, so a new rule usually
 * needs just a new row. The tests outside the tables combine steps: a written number must read
 * back, and the text built from a parsed file must parse to an equal object.
 */
#include "settings/IniFile.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>

namespace quill::settings {
namespace {

using namespace std::string_literals;

// Turns a row's name into the test's name. GoogleTest accepts letters, digits and underscores
// there, and names within a suite must differ.
auto caseName = [](const auto& param) { return std::string(param.param.name); };

struct LookupCase {
    const char* name;
    std::string file;
    std::string section;
    std::string key;
    // No value means that the lookup found nothing. That differs from empty text: k="" gives an
    // empty string, while a line k without an equals sign gives no value.
    std::optional<std::string> expected;
};

class IniLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(IniLookup, FindsTheValueTheReadingAndLookupRulesSelect)
{
    const LookupCase& c = GetParam();
    EXPECT_EQ(IniFile::parse(c.file).value(c.section, c.key), c.expected);
}

// Trimming takes the bytes 0x01, 0x1F and 0x02 along with blanks but leaves 0x7F, so the row with
// control bytes yields 1 followed by 0x7F. The row with NUL bytes needs the s suffix on both
// literals, because a plain literal converted to std::string would end at the NUL. A section
// repeated in another case is not searched, even for a key that the first one lacks.
INSTANTIATE_TEST_SUITE_P(
    ReadingRules, IniLookup,
    testing::Values(
        LookupCase{"AsciiLettersMatchInAnyCase", "[sEtTiNgS]\r\npAtH=x", "Settings", "PATH", "x"},
        LookupCase{"CyrillicLettersMatchOnlyInTheSameCase", "[S]\r\nПуть=x", "S", "путь", {}},
        LookupCase{"CyrillicNameInTheSameCaseMatches", "[S]\r\nПуть=x", "S", "Путь", "x"},
        LookupCase{
            "OnlyTheFirstMatchingSectionIsSearched", "[S]\r\nk=1\r\n[s]\r\nj=2", "S", "j", {}},
        LookupCase{"FirstMatchingEntryWins", "[S]\r\nk=1\r\nK=2", "S", "k", "1"},
        LookupCase{"FirstEqualsSignSplitsAndBlanksAroundItGo", "[S]\r\n k  =  a = b  ", "S", "k",
                   "a = b"},
        LookupCase{"SemicolonInsideALineIsText", "[S]\r\nk=a ; b", "S", "k", "a ; b"},
        LookupCase{"IndentedCommentIsNoEntry", "[S]\r\n  ;k=1\r\nk=2", "S", "k", "2"},
        LookupCase{"CommentNameNeverMatches", "[S]\r\n;k", "S", ";k", {}},
        LookupCase{"EmptyKeyNeverMatches", "[S]\r\n=x", "S", "", {}},
        LookupCase{"LineWithoutEqualsIsNoKey", "[S]\r\nk", "S", "k", {}},
        LookupCase{"TextAfterTheClosingBracketMakesNoHeader", "[S] x\r\nk=1", "S", "k", {}},
        LookupCase{"BlanksInsideBracketsBelongToTheName", "[ S ]\r\nk=1", "S", "k", {}},
        LookupCase{"SectionNameIsTakenLiterally", "[ S ]\r\nk=1", " S ", "k", "1"},
        LookupCase{"EmptySectionNameNeverMatches", "[]\r\nk=1", "", "k", {}},
        LookupCase{"SectionNameBeginningWithSemicolonNeverMatches", "[;S]\r\nk=1", ";S", "k", {}},
        LookupCase{"LeadingCommentBlockIsNoSection", ";S\r\nk=1", ";S", "k", {}},
        LookupCase{"ByteOrderMarkBeforeTheFirstHeader", "\xEF\xBB\xBF[S]\r\nk=1", "S", "k", "1"},
        LookupCase{
            "ByteOrderMarkCountsOnlyOnTheFirstLine", "\r\n\xEF\xBB\xBF[S]\r\nk=1", "S", "k", {}},
        LookupCase{"ControlBytesAreTrimmedLikeBlanks", "[S]\x01\r\n\x1F k=1\x7F\x02", "S", "k",
                   "1\x7F"},
        LookupCase{"LoneCrAndLoneLfEndLines", "[S]\rk=1\nj=2\r\r\ni=3", "S", "i", "3"},
        LookupCase{"NulBytesAreOrdinaryBytes", "[S]\r\nk=a\0b"s, "S", "k", "a\0b"s},
        LookupCase{"DoubleQuotesAreRemoved", "[S]\r\nk=\"D:\\Images\"", "S", "k", "D:\\Images"},
        LookupCase{"ApostrophesAreRemoved", "[S]\r\nk='a b'", "S", "k", "a b"},
        LookupCase{"TwoQuotesGiveEmptyText", "[S]\r\nk=\"\"", "S", "k", ""},
        LookupCase{"OneQuoteStays", "[S]\r\nk=\"", "S", "k", "\""},
        LookupCase{"DifferentQuotesStay", "[S]\r\nk=\"a'", "S", "k", "\"a'"},
        LookupCase{"OnlyOnePairOfQuotesIsRemoved", "[S]\r\nk=\"\"a\"\"", "S", "k", "\"a\""}),
    caseName);

struct IntegerCase {
    const char* name;
    std::string text;
    std::optional<std::int32_t> expected;
};

class IniInteger : public testing::TestWithParam<IntegerCase> {};

TEST_P(IniInteger, ParsesEveryRadixAndRejectsAnythingElse)
{
    EXPECT_EQ(parseInteger(GetParam().text), GetParam().expected);
}

// Decimal text must lie in the int32 range, while digits after a radix prefix may fill all 32 bits
// and are read as a bit pattern. So $FFFFFFFF gives -1, -$FFFFFFFF gives 1, and negating $80000000
// wraps back to INT32_MIN. Leading zeros do not count towards the 32 bits. The sign stands before
// the prefix: -$10 is -(1 * 16 + 0) = -16, but $-1 is rejected.
INSTANTIATE_TEST_SUITE_P(
    NumberRules, IniInteger,
    testing::Values(
        IntegerCase{"Decimal", "7", 7}, IntegerCase{"Plus", "+3", 3},
        IntegerCase{"Minus", "-1", -1}, IntegerCase{"LeadingZeros", "007", 7},
        IntegerCase{"BlanksAndTabsBefore", " \t -12", -12}, IntegerCase{"Dollar", "$C", 12},
        IntegerCase{"LowerX", "x1f", 31}, IntegerCase{"UpperX", "X1F", 31},
        IntegerCase{"ZeroX", "0x0B", 11}, IntegerCase{"ZeroUpperX", "0XfF", 255},
        IntegerCase{"Binary", "%101", 5}, IntegerCase{"Octal", "&17", 15},
        IntegerCase{"NegativeHex", "-$10", -16}, IntegerCase{"AllBitsSet", "$FFFFFFFF", -1},
        IntegerCase{"TopBitOnly", "$80000000", INT32_MIN},
        IntegerCase{"NegatedAllBits", "-$FFFFFFFF", 1},
        IntegerCase{"NegatedTopBit", "-$80000000", INT32_MIN},
        IntegerCase{"HexZerosBeforeAFullPattern", "$000000000FFFFFFFF", -1},
        IntegerCase{"AllBinaryBits", "%11111111111111111111111111111111", -1},
        IntegerCase{"DecimalMaximum", "2147483647", INT32_MAX},
        IntegerCase{"DecimalMinimum", "-2147483648", INT32_MIN},
        IntegerCase{"DecimalAboveMaximum", "2147483648", {}},
        IntegerCase{"DecimalBelowMinimum", "-2147483649", {}},
        IntegerCase{"HexBeyond32Bits", "$100000000", {}}, IntegerCase{"Empty", "", {}},
        IntegerCase{"OnlyBlanks", "  ", {}}, IntegerCase{"OnlySign", "-", {}},
        IntegerCase{"OnlyPrefix", "$", {}}, IntegerCase{"OnlyZeroXPrefix", "0x", {}},
        IntegerCase{"SignAfterPrefix", "$-1", {}}, IntegerCase{"TwoSigns", "+-3", {}},
        IntegerCase{"BlankAfterSign", "- 3", {}}, IntegerCase{"BlankAfterDigits", "7 ", {}},
        IntegerCase{"LetterAfterDigits", "7x", {}}, IntegerCase{"Exponent", "1e3", {}},
        IntegerCase{"Letters", "abc", {}}, IntegerCase{"HexDigitWithoutPrefix", "ff", {}},
        IntegerCase{"DigitOutsideBinary", "%102", {}}, IntegerCase{"DigitOutsideOctal", "&8", {}}),
    caseName);

TEST(IniIntegerRead, NumberThatIsMissingOrInvalidGivesTheFallback)
{
    // The quoted entry shows that readInteger takes the text after the quotes are removed. 99
    // occurs nowhere in the file, so it can come from the fallback alone.
    const IniFile ini = IniFile::parse("[S]\r\nbad=7x\r\nquoted=\"-5\"");
    EXPECT_EQ(ini.readInteger("S", "bad", 99), 99);
    EXPECT_EQ(ini.readInteger("S", "missing", 99), 99);
    EXPECT_EQ(ini.readInteger("S", "quoted", 99), -5);
}

struct BuildCase {
    const char* name;
    std::string file;
    std::string expected;
};

class IniBuild : public testing::TestWithParam<BuildCase> {};

TEST_P(IniBuild, BuildsCrLfLinesWithOneEmptyLineBetweenSections)
{
    // The text is built from the parsed sections and entries, not from the original lines, which
    // is why the input's spacing and line ends disappear.
    EXPECT_EQ(IniFile::parse(GetParam().file).text(), GetParam().expected);
}

// In the row with the leading comment block, junk before the first comment line is dropped, while
// x after it is kept with an empty name, hence =x. No empty line follows that block, unlike a
// section that has another one after it.
INSTANTIATE_TEST_SUITE_P(
    TextRules, IniBuild,
    testing::Values(
        BuildCase{"EmptyFile", "", ""},
        BuildCase{"EmptyLineBetweenSectionsNotAfterTheLast", "[A]\n[B]\n", "[A]\r\n\r\n[B]\r\n"},
        BuildCase{"SpacingAndEmptyLinesAreNotKept", "  [A]  \n  k  =  v  \n\n\n[B]",
                  "[A]\r\nk=v\r\n\r\n[B]\r\n"},
        BuildCase{"LinesWithoutEqualsGetOne", "[A]\r\n;c\r\nfree text\r\n=v",
                  "[A]\r\n;c\r\n=free text\r\n=v\r\n"},
        BuildCase{"LeadingCommentBlockHasNoEmptyLineAfterIt", "junk\r\n;c\r\nx\r\n[A]",
                  ";c\r\n=x\r\n[A]\r\n"},
        BuildCase{"ByteOrderMarkComesFirst", "\xEF\xBB\xBF;c\r\n[A]", "\xEF\xBB\xBF;c\r\n[A]\r\n"},
        BuildCase{"ByteOrderMarkAloneIsKept", "\xEF\xBB\xBF", "\xEF\xBB\xBF"}),
    caseName);

struct WriteCase {
    const char* name;
    std::string file;
    std::string value;
    std::string expected;
};

class IniWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, WritesIntoTheFirstMatchAndRebuildsFromTheText)
{
    // The expected text covers the whole file, so a change to a neighbouring entry fails too.
    IniFile ini = IniFile::parse(GetParam().file);
    ini.writeText("S", "k", GetParam().value);
    EXPECT_EQ(ini.text(), GetParam().expected);
}

// In the replacing row [s] matches S and K matches k, so K=1 becomes K=9; the later k=2 and the
// second section keep their values. In the last row the value holds a line break: the text is
// split into lines again, and b=c ends up as a line after k=a.
INSTANTIATE_TEST_SUITE_P(WritingRules, IniWrite,
                         testing::Values(WriteCase{"IntoAnEmptyStore", "", "v", "[S]\r\nk=v\r\n"},
                                         WriteCase{"ReplacesTheFirstMatchInPlaceKeepingItsSpelling",
                                                   "[s]\r\nK=1\r\nk=2\r\n[S]\r\nk=3", "9",
                                                   "[s]\r\nK=9\r\nk=2\r\n\r\n[S]\r\nk=3\r\n"},
                                         WriteCase{"AppendsTheEntryAtTheEndOfItsSection",
                                                   "[S]\r\nj=1\r\n[T]", "v",
                                                   "[S]\r\nj=1\r\nk=v\r\n\r\n[T]\r\n"},
                                         WriteCase{"AppendsAMissingSectionAtTheEnd", "[A]\r\nx=1",
                                                   "v", "[A]\r\nx=1\r\n\r\n[S]\r\nk=v\r\n"},
                                         WriteCase{"AppendsRightAfterALeadingCommentBlock",
                                                   ";c\r\n", "v", ";c\r\n[S]\r\nk=v\r\n"},
                                         WriteCase{"BlanksAroundTheValueDoNotSurviveTheRebuild",
                                                   "[S]\r\nk=1", " \tv \t", "[S]\r\nk=v\r\n"},
                                         WriteCase{"LineBreakInTheValueBecomesALineOfItsOwn", "[S]",
                                                   "a\r\nb=c", "[S]\r\nk=a\r\nb=c\r\n"}),
                         caseName);

TEST(IniWriteInteger, WritesPlainDecimalThatReadsBack)
{
    // The limits check that the sign and all digits survive. The fallback 4 used below is not
    // among the values, so a failed read cannot pass for a good one.
    for (const std::int32_t value : {-1, 0, 12, INT32_MIN, INT32_MAX}) {
        IniFile ini;
        ini.writeInteger("S", "k", value);
        EXPECT_EQ(ini.text(), "[S]\r\nk=" + std::to_string(value) + "\r\n");
        EXPECT_EQ(ini.readInteger("S", "k", 4), value);
    }
}

TEST(IniRoundTrip, EveryFixtureReadsBackFromItsOwnText)
{
    // Counts the fixtures so that a folder without .ini files fails instead of passing with
    // nothing compared.
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUILL_SETTINGS_DATA)) {
        if (entry.path().extension() != ".ini") {
            continue;
        }
        // Adds the file's name to a failure message, since one test runs over many files.
        SCOPED_TRACE(entry.path().filename().string());
        const IniFile ini = IniFile::parse(test::readBytes(entry.path().string()));
        // Compares parsed objects rather than bytes, because text() normalises the layout and need
        // not equal the input.
        EXPECT_EQ(IniFile::parse(ini.text()), ini);
        ++checked;
    }
    EXPECT_GT(checked, 0) << "no fixtures found in " << QUILL_SETTINGS_DATA;
}

} // namespace
} // namespace quill::settings
