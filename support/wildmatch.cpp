// Wildcard matching of names against access-rule and directory-search patterns: "*" and "?",
// matched in time proportional to name length times pattern length whatever the pattern.
#include "support/wildmatch.hpp"
#include "support/ascii.hpp"

bool WildMatch(std::string_view name, std::string_view pattern)
{
    return WildMatchWith(name, pattern, [](char a, char b) { return a == b; });
}

bool WildMatchNoCase(std::string_view name, std::string_view pattern)
{
    return WildMatchWith(name, pattern, [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); });
}
