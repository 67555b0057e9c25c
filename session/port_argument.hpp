// The PORT argument "h1,h2,h3,h4,p1,p2" read into the address bytes and port it names.
#pragma once

#include <array>
#include <cstdint>

#include "support/short_string.hpp"

/// Address bytes (first byte first) and port (host byte order) of a PORT argument.
struct TPortArgument
{
    std::array<std::uint8_t, 4> Addr{};
    std::uint16_t Port = 0;
};

/// Cuts the text before the first "," five times (h1..h4, p1), the rest is p2; a field that
/// is no number counts as 0. The address bytes are the low 8 bits of h1..h4, the port the
/// low 16 bits of p1 * 256 + p2.
TPortArgument ParsePortArgument(const ShortString& argument);
