// ShortString: every way of building a text cuts at 255 bytes, editing stays in bounds, and
// std::string, literals and views mix with it in assignments, comparisons and joins.
#include "support/short_string.hpp"

#include <gtest/gtest.h>

#include <string>

namespace
{

// 45 bytes over the limit, so a text built from it must lose exactly that tail and equal k255.
const std::string k300(300, 'x');
const std::string k255(255, 'x');

TEST(ShortString, EveryConstructionCutsAt255)
{
    EXPECT_EQ(ShortString(k300).str(), k255);
    EXPECT_EQ(ShortString(std::string_view(k300)).str(), k255);
    EXPECT_EQ(ShortString(k300.c_str()).str(), k255);

    ShortString s;
    s = k300;
    EXPECT_EQ(s.size(), 255u);
    s = k300.c_str();
    EXPECT_EQ(s.size(), 255u);
    s = std::string_view(k300);
    EXPECT_TRUE(s.full());
}

TEST(ShortString, AppendingStopsAtTheLimit)
{
    ShortString s = std::string(250, 'a');
    s += "0123456789";
    // 250 bytes leave room for five, so only "01234" of the ten digits goes in.
    EXPECT_EQ(s.str(), std::string(250, 'a') + "01234");
    // The text is full from here on, so each form of append must leave it alone; the last byte
    // staying '4' shows that nothing was overwritten.
    s += 'z';
    s += std::string("more");
    s.Append("more");
    EXPECT_EQ(s.size(), 255u);
    EXPECT_EQ(s.back(), '4');

    const ShortString half = std::string(200, 'h');
    EXPECT_EQ((half + half).size(), 255u);
    EXPECT_EQ((half + std::string(100, 'k')).str(), std::string(200, 'h') + std::string(55, 'k'));
    EXPECT_EQ((std::string(100, 'k') + half).str(), std::string(100, 'k') + std::string(155, 'h'));
    // "ab" plus 200 bytes makes 202, so only 53 bytes of the second half still fit.
    EXPECT_EQ(("ab" + half + half).size(), 255u);
    EXPECT_EQ((half + 'c').size(), 201u);
}

TEST(ShortString, AppendingItselfDoublesUpToTheLimit)
{
    ShortString s = "abc";
    // Source and target are the same object, so the append must not chase its own growing length;
    // with 200 bytes, only 55 of the second copy fit.
    s += s;
    EXPECT_EQ(s.str(), "abcabc");
    ShortString big = std::string(200, 'q');
    big += big;
    EXPECT_EQ(big.str(), std::string(255, 'q'));
}

TEST(ShortString, MixesWithStdStringLiteralsAndViews)
{
    const std::string text = "abc";
    ShortString s;
    s = text;
    EXPECT_TRUE(s == text);
    EXPECT_TRUE(text == s);
    EXPECT_TRUE(s == "abc");
    EXPECT_TRUE("abc" == s);
    EXPECT_TRUE(s == std::string_view("abc"));
    EXPECT_FALSE(s != text);
    EXPECT_TRUE(s != "abd");
    EXPECT_LT(s, ShortString("abd"));
    EXPECT_LT(ShortString("ab"), s);
    s = "literal";
    EXPECT_EQ(s.str(), "literal");
    s = {};
    EXPECT_TRUE(s.empty());
    // A typed pointer selects the C string constructor, which must accept null and give an empty
    // text.
    const char* none = nullptr;
    EXPECT_TRUE(ShortString(none).empty());
}

TEST(ShortString, EditingStaysInBounds)
{
    ShortString s = "abcdef";
    s.Erase(1, 2);
    EXPECT_EQ(s.str(), "adef");
    s.Erase(10, 1); // beyond the end: nothing
    EXPECT_EQ(s.str(), "adef");
    s.Erase(2); // to the end
    EXPECT_EQ(s.str(), "ad");
    // A count past the end is clipped to what is there.
    s.Erase(0, 100);
    EXPECT_TRUE(s.empty());

    const ShortString t = "abcdef";
    EXPECT_EQ(t.Substr(2, 2).str(), "cd");
    EXPECT_EQ(t.Substr(4).str(), "ef");
    // A start equal to the size is already past the last character and gives an empty text, just
    // as 99 does.
    EXPECT_TRUE(t.Substr(6).empty());
    EXPECT_TRUE(t.Substr(99, 3).empty());
    EXPECT_EQ(t.Find("cd"), 2u);
    EXPECT_EQ(t.Find('z'), ShortString::npos);

    ShortString u = "abcdef";
    u.Truncate(3);
    EXPECT_EQ(u.str(), "abc");
    // Truncate only shortens; a larger length neither pads nor grows the text.
    u.Truncate(10);
    EXPECT_EQ(u.str(), "abc");
}

TEST(ShortString, KeepsAnyBytes)
{
    // The explicit length is needed because the first byte is NUL: read as a C string, the literal
    // would be empty.
    const std::string bytes("\0\xff\r\n", 4);
    const ShortString s = bytes;
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s.str(), bytes);
}

} // namespace
