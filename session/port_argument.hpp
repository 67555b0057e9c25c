// The PORT argument "h1,h2,h3,h4,p1,p2" and the EPRT argument read into the address and port
// they name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sock_addr.hpp"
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

/// An EPRT argument "<d>family<d>address<d>port<d>" (d any one printable byte but a digit):
/// the family number (1 IPv4, 2 IPv6), the address text and the port; nothing when it does not
/// have that form or the port is no number from 1 to 65535.
struct TEprtArgument
{
    int Family = 0;
    std::string Address;
    std::uint16_t Port = 0;
};
std::optional<TEprtArgument> ParseEprtArgument(std::string_view argument);

/// The address of an EPRT argument in its family (port 0): family 1 "a.b.c.d", family 2 an IPv6
/// literal; nothing for a text that is no address of the family.
std::optional<TSockAddr> ParseEprtAddress(const TEprtArgument& argument);

/// The four bytes of an IPv4 address written "a.b.c.d" (decimal, 0..255 each, no sign, no
/// leading blanks); nothing for any other text.
std::optional<std::array<std::uint8_t, 4>> ParseIpv4Text(std::string_view text);
