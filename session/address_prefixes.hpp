// Lists of IPv4 and IPv6 addresses and prefixes ("192.0.2.10, 10.0.0.0/8, 2001:db8::/32"), as
// the daemon's settings name the peers it trusts, and the test whether an address lies in one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sock_addr.hpp"

/// An address with the number of its leading bits that count (32 or 128 for one address).
struct TAddressPrefix
{
    TSockAddr Address;
    std::uint8_t Bits = 0;
};

/// The items of a comma-separated list, blanks allowed around each: an IPv4 or IPv6 address,
/// alone or with "/" and a prefix length (an IPv4-mapped one counts as IPv4, its length less
/// 96). Nothing when an item is none of these; bad then gets that item (empty for an empty one).
std::optional<std::vector<TAddressPrefix>> ParseAddressPrefixes(std::string_view text, std::string& bad);

/// True when address (in its IPv4 form if it is IPv4-mapped) lies in the prefix: the same
/// family and the same leading bits. Interfaces are not compared.
bool PrefixHolds(const TAddressPrefix& prefix, const TSockAddr& address);
/// True when address lies in one of the prefixes.
bool AnyPrefixHolds(const std::vector<TAddressPrefix>& prefixes, const TSockAddr& address);

/// "a.b.c.d/n" or the IPv6 text and "/n"; a whole address without "/n".
std::string PrefixText(const TAddressPrefix& prefix);
