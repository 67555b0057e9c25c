// Wildcard matching of names against access-rule and directory-search patterns.
#pragma once

#include <string_view>

/// Whole-name match of Name against Pattern with "*" and "?", byte for byte.
/// "*" alone matches every name; otherwise an empty name or pattern matches nothing.
bool WildMatch(std::string_view name, std::string_view pattern);
/// Same rules with ASCII letters compared without regard to case (directory searches).
bool WildMatchNoCase(std::string_view name, std::string_view pattern);
