// The transfer type chosen with TYPE: it only names the type in the 150 replies (no data is
// converted in either type).
#pragma once

#include <cstdint>
#include <string_view>

constexpr std::uint8_t ttAscii = 0;
constexpr std::uint8_t ttImage = 2;

/// "ASCII", "IMAGE", or "UNKNOWN" for any other value.
constexpr std::string_view TransferTypeName(std::uint8_t type)
{
    return type == ttAscii ? "ASCII" : type == ttImage ? "IMAGE" : "UNKNOWN";
}
