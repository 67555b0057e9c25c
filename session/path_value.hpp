// PathValue: a path text with its form flags; the type of a session's current directory.
#pragma once

#include <cstdint>

#include "support/short_string.hpp"

constexpr std::uint8_t pfSlashForm = 1;     // "/" separators; path operations need it
constexpr std::uint8_t pfTrailingSlash = 4; // a non-empty normal path ends with "/"

struct PathValue
{
    std::uint8_t Flags = 0;
    ShortString Path;
};
