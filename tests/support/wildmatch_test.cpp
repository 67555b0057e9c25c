// Wildcard matching: the answers of full backtracking, case rules, and bounded work on
// patterns full of stars.
#include "support/wildmatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

struct TMatchCase
{
    std::string Name;
    std::string Pattern;
    bool Matches;
};

const TMatchCase kCases[] = {
    {"p.q.r.s", "p.q.*", true},
    {"p.r.q.s", "p.q.*", false},
    {"p.q.r.s", "*.r.s", true},
    {"host1", "host12", false},
    {"gues", "guest", false},
    {"guest", "guest", true},
    {"ac", "a*c", true},
    {"abc", "a*c", true},
    {"abbc", "a*c", true},
    {"ab", "a*c", false},
    {"abd", "a*c", false},
    {"xyy", "*y", true},
    {"abc", "*a*", true},
    {"guest", "g?est", true},
    {"gest", "g?est", false},
    {"ABC", "abc", false},
    {"", "*", true},
    {"", "**", false},
    {"", "?", false},
    {"", "", false},
    {"a", "", false},
    {"anything", "*", true},
    {"abc", "a**c", true},
    {"abc", "***", true},
    {"abcabd", "*abd", true}, // the literal part occurs twice; the second placement fits
    {"abcabc", "*abd", false},
    {"mississippi", "m*iss*ppi", true},
    {"mississippi", "m*iss*ss*ppi", true},
    {"mississippi", "m*iss*ss*iss*ppi", false},
    {"aaa", "a?a", true},
    {"aaaa", "a?a", false},
    {"a*b", "a?b", true}, // a star in the name is an ordinary character
    {"ab", "ab*", true},
    {"ab", "ab?", false},
    {"10.0.0.1", "10.0.0.?", true},
    {"10.0.0.12", "10.0.0.?", false},
    {"\xe5x", "?x", true},
};

// Plain recursive backtracking, the definition the fast matcher must agree with.
bool Reference(std::string_view name, std::string_view pattern)
{
    if (pattern.empty())
        return name.empty();
    if (pattern[0] == '*')
        return Reference(name, pattern.substr(1)) || (!name.empty() && Reference(name.substr(1), pattern));
    return !name.empty() && (pattern[0] == '?' || pattern[0] == name[0]) &&
           Reference(name.substr(1), pattern.substr(1));
}

bool ReferenceWildMatch(std::string_view name, std::string_view pattern)
{
    if (pattern == "*")
        return true;
    if (name.empty() || pattern.empty())
        return false;
    return Reference(name, pattern);
}

std::string AsciiCase(std::string s, bool upper)
{
    for (char& ch : s)
        if (upper && ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
        else if (!upper && ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

TEST(WildMatch, Table)
{
    for (const auto& c : kCases)
        EXPECT_EQ(WildMatch(c.Name, c.Pattern), c.Matches) << c.Name << " ~ " << c.Pattern;
}

// Every name and pattern over a small alphabet up to length 5 and 4: the same answers as
// full backtracking.
TEST(WildMatch, AgreesWithBacktrackingOnAllSmallInputs)
{
    const std::string nameAlphabet = "ab";
    const std::string patternAlphabet = "ab*?";
    std::vector<std::string> names{""}, patterns{""};
    std::function<void(std::string, std::size_t, const std::string&, std::vector<std::string>&)> grow =
        [&](std::string s, std::size_t left, const std::string& alphabet, std::vector<std::string>& out) {
            if (left == 0)
                return;
            for (char c : alphabet)
            {
                out.push_back(s + c);
                grow(s + c, left - 1, alphabet, out);
            }
        };
    grow("", 5, nameAlphabet, names);
    grow("", 4, patternAlphabet, patterns);
    int mismatches = 0;
    for (const auto& n : names)
        for (const auto& p : patterns)
            if (WildMatch(n, p) != ReferenceWildMatch(n, p) && ++mismatches <= 5)
                ADD_FAILURE() << "name [" << n << "] pattern [" << p << "]";
    EXPECT_EQ(mismatches, 0);
}

TEST(WildMatch, ManyStarsAgainstALongNameAnswerRight)
{
    std::string stars;
    for (int i = 0; i < 100; ++i)
        stars += "*a";
    const std::string longA(255, 'a');
    std::string almost(254, 'a');
    almost += 'b';
    // 100 stars each followed by "a": matches a name of 255 a's, not one ending in b.
    EXPECT_TRUE(WildMatch(longA, stars));
    EXPECT_FALSE(WildMatch(almost, stars));
    EXPECT_FALSE(WildMatch(almost, std::string(100, '*') + "c"));
    EXPECT_TRUE(WildMatch(almost, std::string(100, '*') + "b"));
    EXPECT_FALSE(WildMatchNoCase(almost, stars + "C"));
}

TEST(WildMatchNoCase, FoldsAsciiOnly)
{
    EXPECT_TRUE(WildMatchNoCase("ABC", "abc"));
    EXPECT_TRUE(WildMatchNoCase("ReadMe.TXT", "*.txt"));
    EXPECT_TRUE(WildMatchNoCase("readme.txt", "README.*"));
    EXPECT_FALSE(WildMatchNoCase("readme", "*.*")); // "*.*" for dotless names is the search's rule
    EXPECT_FALSE(WildMatchNoCase("\x86", "\x8f"));  // code page letters are not folded
    EXPECT_FALSE(WildMatchNoCase("[", "{"));        // nor neighbours of the letters
    EXPECT_TRUE(WildMatchNoCase("", "*"));
    EXPECT_FALSE(WildMatchNoCase("", "?"));
    // Folded both ways, the table gives the answers backtracking gives on lower-case texts.
    for (const auto& c : kCases)
        EXPECT_EQ(WildMatchNoCase(AsciiCase(c.Name, true), c.Pattern),
                  ReferenceWildMatch(AsciiCase(c.Name, false), AsciiCase(c.Pattern, false)))
            << c.Name << " ~ " << c.Pattern;
}

} // namespace
