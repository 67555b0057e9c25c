// String utilities: field and token cutting with their exact leftovers, stripping, padding,
// case folding and the number conversions.
#include "support/strings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace
{

// One cutting call: Result is what the function returns, Rest is what it leaves behind in the text
// it was given. The tests for StrGet, StrCutField and StrGetToken share it.
struct TCutCase
{
    std::string Input;
    std::string Result;
    std::string Rest;
};

// StrGet as every caller uses it: empty start delimiter, no flags.
TEST(StrGet, CutsTheFieldBeforeTheEndDelimiter)
{
    const TCutCase cases[] = {
        {"a:b", "a", "b"},     {"ab", "", "ab"}, // no delimiter: nothing taken, text unchanged
        {":b", "", "b"},                         // leading delimiter: empty field, delimiter removed
        {"a:b:c", "a", "b:c"}, {"", "", ""},     {"key::v", "key", ":v"},
    };
    for (const auto& c : cases)
    {
        // StrGet edits its argument, so each case works on its own copy, and the leftover can only
        // be checked after the call.
        ShortString s = c.Input;
        EXPECT_EQ(StrGet(s, "", ":").str(), c.Result) << c.Input;
        EXPECT_EQ(s.str(), c.Rest) << c.Input;
    }
}

TEST(StrGet, MultiCharacterDelimitersAndFlags)
{
    struct TCase
    {
        std::string Input, Start, End;
        SStrGetHow How;
        std::string Result, Rest;
    };
    // Without ghNoDeleteResult the field and both its delimiters are removed and the two sides
    // close up, so "x[sec]y" leaves "xy". ghIncludeDelimiter changes only what is returned, not
    // what is removed. With ghSetOfChars the cut falls at whichever member comes first in the
    // text: "a;b,c" is cut at the semicolon although the comma is listed first in the set.
    const TCase cases[] = {
        {"x[sec]y", "[", "]", {}, "sec", "xy"},
        {"x[sec]y", "[", "]", {ghIncludeDelimiter}, "[sec]", "xy"},
        {"x[sec]y", "[", "]", {ghNoDeleteResult}, "sec", "x[sec]y"},
        {"x[sec]y", "[", "]", {ghNoDeleteResult, ghIncludeDelimiter}, "[sec]", "x[sec]y"},
        // The end delimiter is searched in the whole text: found before the start, nothing.
        {"]x[y]", "[", "]", {}, "", "]x[y]"},
        {"x[y", "[", "]", {}, "", "x[y"},
        // Empty end delimiter: up to the end of the text.
        {"ab=cd", "=", "", {}, "cd", "ab"},
        {"a<>b", "<>", ">", {}, "", "ab"}, // delimiters overlap: no text between them
        {"a--b--c", "", "--", {}, "a", "b--c"},
        // Delimiters as sets of characters.
        {"a;b,c", "", ",;", {ghSetOfChars}, "a", "b,c"},
    };
    for (const auto& c : cases)
    {
        ShortString s = c.Input;
        EXPECT_EQ(StrGet(s, c.Start, c.End, c.How).str(), c.Result) << c.Input << " " << c.Start << c.End;
        EXPECT_EQ(s.str(), c.Rest) << c.Input << " " << c.Start << c.End;
    }
}

TEST(StrCutField, TakesTheFieldOnlyWhenTheDelimiterFollowsText)
{
    // Unlike StrGet, a delimiter in first position is not consumed: ",b,c" gives an empty result
    // and stays as it is. After "1,,2" has given "1", the rest ",2" therefore yields nothing more,
    // and a loop that cuts until the text is empty would not end. An empty result means either no
    // delimiter or a leading one.
    const TCutCase cases[] = {
        {"a,b,c", "a", "b,c"}, {",b,c", "", ",b,c"}, {"abc", "", "abc"},
        {"127,", "127", ""},   {"", "", ""},         {"1,,2", "1", ",2"},
    };
    for (const auto& c : cases)
    {
        ShortString s = c.Input;
        EXPECT_EQ(StrCutField(s, ',').str(), c.Result) << c.Input;
        EXPECT_EQ(s.str(), c.Rest) << c.Input;
    }
}

TEST(StrGetToken, WordsQuotesAndSemicolons)
{
    // Leading blanks are skipped before the token is read, and trailing blanks of the text
    // disappear too: "a  b  " leaves " b", with the second separating blank still in front. An
    // opening quote without a partner takes everything up to the end.
    const TCutCase cases[] = {
        {"  -la dir", "-la", "dir"},
        {"\"my file\" rest", "my file", "rest"},
        {"\"open phrase", "open phrase", ""},
        {"a;b c", "a;b", "c"}, // a blank anywhere wins over the semicolon
        {"a;b", "a", "b"},
        {"word", "word", ""},
        {"   ", "", ""},
        {"", "", ""},
        {"\"\" x", "", "x"},
        {"\"ab\"cd", "ab", "d"}, // the one character after the closing quote goes too
        {"a  b  ", "a", " b"},   // only one separating blank is taken
    };
    for (const auto& c : cases)
    {
        ShortString s = c.Input;
        EXPECT_EQ(StrGetToken(s).str(), c.Result) << c.Input;
        EXPECT_EQ(s.str(), c.Rest) << c.Input;
    }
}

TEST(StrGetToken, TokenOfAFullLengthTextTakesEverything)
{
    // No blank, semicolon or quote occurs, so the token runs to the end of the longest text a
    // ShortString can hold, and nothing may be left over.
    ShortString s = std::string(255, 'z');
    EXPECT_EQ(StrGetToken(s).size(), 255u);
    EXPECT_TRUE(s.empty());
}

TEST(StrStrip, FrontEndAndEverywhere)
{
    struct TCase
    {
        std::string Input, Chars;
        SStrStripHow How;
        std::string Result;
    };
    // shFront and shEnd stop at the first character outside the set, so inner blanks survive;
    // shAll removes those as well, and adding shFront to it changes nothing. With no flags the
    // text comes back untouched, even when it begins and ends with members of the set.
    const TCase cases[] = {
        {"  a b  ", " ", {shFront, shEnd}, "a b"},
        {"  a b  ", " ", {shFront}, "a b  "},
        {"  a b  ", " ", {shEnd}, "  a b"},
        {" a b c ", " ", {shAll}, "abc"},
        {" a b c ", " ", {shAll, shFront}, "abc"},
        {"\r\nLIST\r\n", "\r\n", {shFront, shEnd}, "LIST"},
        {"    ", " ", {shFront, shEnd}, ""},
        {"abc", " ", {}, "abc"},
        {"xxaxx", "x", {}, "xxaxx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StrStrip(c.Input, CharSetOf(c.Chars), c.How).str(), c.Result) << '[' << c.Input << ']';
}

TEST(StrStrip, HighBytesAreOrdinaryMembersOfTheSet)
{
    // Where char is signed these bytes are negative, so a set lookup has to treat them as 128 to
    // 255. The \x80 is not in the set and stops the stripping at the front.
    const std::string input = "\xff\x80x\xff";
    EXPECT_EQ(StrStrip(input, CharSetOf("\xff"), {shFront, shEnd}).str(), "\x80x");
}

TEST(StrFit, CutsOrPadsToExactlyWidth)
{
    EXPECT_EQ(StrFit("abc", 5, ' ').str(), "abc  ");
    EXPECT_EQ(StrFit("abcdef", 3, ' ').str(), "abc");
    EXPECT_EQ(StrFit("abc", 0, ' ').str(), "");
    EXPECT_EQ(StrFit("", 3, '.').str(), "...");
    // The width is capped by the 255 bytes of the result type, so asking for 300 gives 255.
    EXPECT_EQ(StrFit("abc", 300, ' ').size(), 255u);
}

TEST(CaseFolding, NordicAndAscii)
{
    // The braces sit just after 'z' in ASCII and catch a range check that reaches too far. The
    // byte \x84 is left alone by both functions, while \x86, \x91 and \x9b change only in the
    // Nordic one.
    const std::string lower = "az\x86\x91\x9b{}\x84";
    EXPECT_EQ(StrUpperNordic(lower).str(), "AZ\x8f\x92\x9d{}\x84");
    EXPECT_EQ(StrUpperAscii(lower).str(), "AZ\x86\x91\x9b{}\x84");
    EXPECT_EQ(UpCaseNordic('`'), '`');
    EXPECT_EQ(UpCaseNordic('A'), 'A');
    // Every byte outside a-z and the three letters is returned unchanged.
    for (int b = 0; b < 256; ++b)
    {
        const char c = static_cast<char>(b);
        // Tested on the int b rather than on c, which can be negative from 128 up. 134, 145 and
        // 155 are the bytes \x86, \x91 and \x9b used above.
        const bool folds = (b >= 'a' && b <= 'z') || b == 134 || b == 145 || b == 155;
        if (!folds)
        {
            EXPECT_EQ(UpCaseNordic(c), c) << b;
        }
    }
}

TEST(StrContains, EmptySubIsNeverContained)
{
    // The sought text comes first and the text searched second.
    EXPECT_TRUE(StrContains("bc", "abcd"));
    EXPECT_TRUE(StrContains("abcd", "abcd"));
    EXPECT_FALSE(StrContains("abcde", "abcd"));
    // This differs from std::string::find, which finds an empty text at position 0.
    EXPECT_FALSE(StrContains("", "abcd"));
    EXPECT_FALSE(StrContains("", ""));
}

TEST(IntToStrPad, WidthPaddingAndErr)
{
    struct TCase
    {
        std::int32_t Value;
        std::size_t Width;
        std::string Result;
    };
    // Width 0 means the natural length. A number that needs more than a nonzero width becomes
    // "Err" cut to that width: 12345 in 1 gives "E", and in 4 gives "Err" without padding. The
    // sign counts as a character, so INT32_MIN needs 11 and fails at 10. Zeros go in front of the
    // sign, which turns -5 at width 3 into "0-5".
    const TCase cases[] = {
        {7, 2, "07"},
        {123, 2, "Er"},
        {12345, 4, "Err"},
        {12345, 1, "E"},
        {-5, 0, "-5"},
        {-5, 3, "0-5"},
        {-5, 1, "E"},
        {0, 0, "0"},
        {2026, 4, "2026"},
        {5, 6, "000005"},
        {2147483647, 0, "2147483647"},
        {INT32_MIN, 0, "-2147483648"},
        {INT32_MIN, 10, "Err"},
        {1, 255, std::string(254, '0') + "1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IntToStrPad(c.Value, c.Width).str(), c.Result) << c.Value << " width " << c.Width;
}

TEST(StrToIntDef0, NumbersAndNonNumbers)
{
    struct TCase
    {
        std::string Text;
        std::int32_t Value;
    };
    // Leading blanks are skipped, but a tab, a trailing blank or any other stray character makes
    // the whole text 0, so callers cannot tell a bad number from a real zero. A sign may stand
    // before the '$' of a hex number. Hex allows eight digits, leading zeros included, and is read
    // as a 32-bit pattern, so "$FFFFFFFF" is -1. Decimal accepts any number of leading zeros but
    // gives 0 outside the int32 range.
    const TCase cases[] = {
        {"  42", 42},
        {"42 ", 0},
        {"$1F", 31},
        {"$1f", 31},
        {"", 0},
        {"   ", 0},
        {"-17", -17},
        {"+17", 17},
        {"-", 0},
        {"+", 0},
        {"$", 0},
        {"-$10", -16},
        {"$FFFFFFFF", -1},
        {"$7FFFFFFF", 2147483647},
        {"$80000000", INT32_MIN},
        {"$100000000", 0}, // nine hex digits
        {"$00000001F", 0},
        {"$1G", 0},
        {"2147483647", 2147483647},
        {"2147483648", 0},
        {"-2147483648", INT32_MIN},
        {"-2147483649", 0},
        {"99999999999999999999", 0},
        {"0000000000000000042", 42},
        {"0x10", 0},
        {"1e3", 0},
        {"- 5", 0},
        {"\t5", 0},
        {"12a", 0},
        {"--5", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StrToIntDef0(c.Text), c.Value) << '[' << c.Text << ']';
}

TEST(IntToHexTrim, UpperCaseWithoutLeadingZeros)
{
    EXPECT_EQ(IntToHexTrim(255).str(), "FF");
    EXPECT_EQ(IntToHexTrim(static_cast<std::uint32_t>(-1)).str(), "FFFFFFFF");
    // Zero consists of leading zeros only, so nothing remains, not even one "0".
    EXPECT_EQ(IntToHexTrim(0).str(), "");
    EXPECT_EQ(IntToHexTrim(0x10000).str(), "10000");
    EXPECT_EQ(IntToHexTrim(0xABCDEF01u).str(), "ABCDEF01");
}

TEST(AccessFlagsToStr, OneLetterPerBit)
{
    // The lowest bit is the leftmost letter: 7 is 1 + 2 + 4 and sets r, w and x.
    EXPECT_EQ(AccessFlagsToStr(7).str(), "rwx--");
    EXPECT_EQ(AccessFlagsToStr(0).str(), "-----");
    EXPECT_EQ(AccessFlagsToStr(0x1F).str(), "rwxvn");
    // 0x12 is 2 + 16, the second and the fifth letter.
    EXPECT_EQ(AccessFlagsToStr(0x12).str(), "-w--n");
    EXPECT_EQ(AccessFlagsToStr(0xE0).str(), "-----"); // higher bits ignored
}

} // namespace
