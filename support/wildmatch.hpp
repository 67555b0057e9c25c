// Wildcard matching of names against access-rule and directory-search patterns.
#pragma once

#include <cstddef>
#include <string_view>

/// Whole-name match with "*" and "?"; same(patternChar, nameChar) compares literal characters.
/// Two pointers and one backtrack point: the most recent "*" and the name position it was
/// tried at. When a literal part fails, that star swallows one more name character and the
/// part is tried again. Earlier stars never need revisiting, because a later star can absorb
/// whatever they would have; this gives the same answers as full backtracking.
template <typename TSame> bool WildMatchWith(std::string_view name, std::string_view pattern, TSame same)
{
    if (pattern == "*")
        return true;
    if (name.empty() || pattern.empty())
        return false;

    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t starP = kNone;
    std::size_t starN = 0;
    while (n < name.size())
    {
        if (p < pattern.size() && pattern[p] == '*')
        {
            starP = p++;
            starN = n;
        }
        else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n])))
        {
            ++p;
            ++n;
        }
        else if (starP != kNone)
        {
            p = starP + 1;
            n = ++starN;
        }
        else
            return false;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

/// Whole-name match of Name against Pattern with "*" and "?", byte for byte.
/// "*" alone matches every name; otherwise an empty name or pattern matches nothing.
/// True when the text holds a "*" or "?", so it names a pattern rather than one name.
inline bool HasWildcards(std::string_view text)
{
    return text.find_first_of("*?") != std::string_view::npos;
}

bool WildMatch(std::string_view name, std::string_view pattern);
/// Same rules with ASCII letters compared without regard to case (directory searches).
bool WildMatchNoCase(std::string_view name, std::string_view pattern);
