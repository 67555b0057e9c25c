// Address and prefix lists from the settings, and the test whether a peer's address lies in
// one of their prefixes.
#include "session/address_prefixes.hpp"

#include <algorithm>
#include <charconv>

#include "platform/net.hpp"

namespace
{

constexpr std::uint8_t kIpv4Bits = 32;
constexpr std::uint8_t kIpv6Bits = 128;
constexpr unsigned kBitsPerByte = 8;

// The result is a view into text, so it is good only as long as the caller's text; a text of
// blanks alone gives an empty view.
std::string_view Trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::optional<TAddressPrefix> ParseItem(std::string_view item)
{
    const std::size_t slash = item.find('/');
    // Without a slash, substr gets npos as its length and takes the whole item.
    const std::optional<TSockAddr> parsed = plat::ParseAddressText(item.substr(0, slash));
    if (!parsed)
        return std::nullopt;
    // Stored unmapped, because PrefixHolds unmaps the client too and then compares the families.
    TAddressPrefix prefix{.Address = parsed->Unmapped()};
    const std::uint8_t whole = prefix.Address.IsIpv6() ? kIpv6Bits : kIpv4Bits;
    prefix.Bits = whole;
    if (slash == std::string_view::npos)
        return prefix;
    const std::string_view lengthText = item.substr(slash + 1);
    unsigned bits = 0;
    const auto [end, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), bits);
    // Overflow shows in ec, and trailing characters as in "8x" leave end short of the text's end.
    // The limit goes by the address as written: an IPv4-mapped one may still have up to 128 here.
    if (lengthText.empty() || ec != std::errc() || end != lengthText.data() + lengthText.size() ||
        bits > (parsed->IsIpv6() ? kIpv6Bits : kIpv4Bits))
        return std::nullopt;
    // The length of an IPv4-mapped prefix counts the 96 bits in front of the IPv4 part too.
    if (parsed->IsMappedIpv4())
    {
        if (bits < kIpv6Bits - kIpv4Bits)
            return std::nullopt;
        bits -= kIpv6Bits - kIpv4Bits;
    }
    prefix.Bits = static_cast<std::uint8_t>(bits);
    return prefix;
}

const std::uint8_t* AddressBytes(const TSockAddr& address)
{
    return address.IsIpv6() ? address.Addr6.data() : address.Addr.data();
}

} // namespace

std::optional<std::vector<TAddressPrefix>> ParseAddressPrefixes(std::string_view text, std::string& bad)
{
    bad.clear();
    std::vector<TAddressPrefix> prefixes;
    for (;;)
    {
        const std::size_t comma = text.find(',');
        const std::string_view item = Trimmed(text.substr(0, comma));
        const std::optional<TAddressPrefix> prefix = ParseItem(item);
        if (!prefix)
        {
            bad = std::string(item);
            return std::nullopt;
        }
        prefixes.push_back(*prefix);
        // Must come before the step below: npos + 1 is 0, which would remove nothing and read the
        // last item forever.
        if (comma == std::string_view::npos)
            return prefixes;
        text.remove_prefix(comma + 1);
    }
}

bool PrefixHolds(const TAddressPrefix& prefix, const TSockAddr& address)
{
    const TSockAddr client = address.Unmapped();
    if (client.Family != prefix.Address.Family)
        return false;
    const std::uint8_t* a = AddressBytes(prefix.Address);
    const std::uint8_t* b = AddressBytes(client);
    const unsigned wholeBytes = prefix.Bits / kBitsPerByte;
    // With 0 bits nothing is compared here or below, so the prefix holds every address of its
    // family.
    if (!std::equal(a, a + wholeBytes, b))
        return false;
    const unsigned restBits = prefix.Bits % kBitsPerByte;
    // Also keeps a full-length prefix from reading the byte after the address's last one.
    if (restBits == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (kBitsPerByte - restBits));
    return (a[wholeBytes] & mask) == (b[wholeBytes] & mask);
}

bool AnyPrefixHolds(const std::vector<TAddressPrefix>& prefixes, const TSockAddr& address)
{
    // An empty list holds no address.
    return std::ranges::any_of(prefixes, [&](const TAddressPrefix& p) { return PrefixHolds(p, address); });
}

std::string PrefixText(const TAddressPrefix& prefix)
{
    const std::uint8_t whole = prefix.Address.IsIpv6() ? kIpv6Bits : kIpv4Bits;
    std::string text = plat::AddressText(prefix.Address);
    if (prefix.Bits != whole)
        text.append("/").append(std::to_string(prefix.Bits));
    return text;
}
