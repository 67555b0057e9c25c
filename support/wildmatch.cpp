// Wildcard matching of names against access-rule and directory-search patterns: "*" and "?",
// matched in time proportional to name length times pattern length whatever the pattern.
#include "support/wildmatch.hpp"

namespace
{

char FoldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool WildMatch(std::string_view name, std::string_view pattern)
{
    return WildMatchWith(name, pattern, [](char a, char b) { return a == b; });
}

bool WildMatchNoCase(std::string_view name, std::string_view pattern)
{
    return WildMatchWith(name, pattern, [](char a, char b) { return FoldAscii(a) == FoldAscii(b); });
}
