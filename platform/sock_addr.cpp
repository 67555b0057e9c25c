// The socket address value: its two forms, IPv4-mapped addresses and the one text form of an
// address that everything showing or matching a client address uses.
#include "platform/sock_addr.hpp"

#include <algorithm>
#include <cstddef>

namespace
{

constexpr std::size_t kGroups = 8;
/// Bytes of an IPv4-mapped address before its IPv4 part: ten zero bytes, then 0xff 0xff.
constexpr std::size_t kMappedPrefix = 12;

std::uint16_t Group(const TSockAddr& a, std::size_t i)
{
    return static_cast<std::uint16_t>(a.Addr6[2 * i] << 8 | a.Addr6[2 * i + 1]);
}

std::string Dotted(const std::uint8_t* bytes)
{
    std::string out;
    for (std::size_t i = 0; i < 4; ++i)
    {
        if (i > 0)
            out += '.';
        out += std::to_string(bytes[i]);
    }
    return out;
}

std::string Hex(std::uint16_t group)
{
    constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int shift = 12; shift >= 0; shift -= 4)
    {
        const unsigned digit = (group >> shift) & 0xF;
        if (!out.empty() || digit != 0 || shift == 0)
            out += kDigits[digit];
    }
    return out;
}

std::string Ipv6Text(const TSockAddr& a)
{
    if (a.IsMappedIpv4())
        return "::ffff:" + Dotted(a.Addr6.data() + kMappedPrefix);
    // The longest run of zero groups; a later run replaces it only when longer.
    std::size_t bestStart = kGroups;
    std::size_t bestLength = 0;
    for (std::size_t i = 0; i < kGroups;)
    {
        if (Group(a, i) != 0)
        {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < kGroups && Group(a, end) == 0)
            ++end;
        if (end - i > bestLength)
        {
            bestStart = i;
            bestLength = end - i;
        }
        i = end;
    }
    // A single zero group stays "0".
    if (bestLength < 2)
        bestStart = kGroups;
    std::string out;
    for (std::size_t i = 0; i < kGroups; ++i)
    {
        if (i == bestStart)
        {
            out += "::";
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':')
            out += ':';
        out += Hex(Group(a, i));
    }
    return out;
}

} // namespace

TSockAddr TSockAddr::Ipv4(const std::array<std::uint8_t, 4>& bytes, std::uint16_t port)
{
    TSockAddr a;
    a.Addr = bytes;
    a.SetHostPort(port);
    return a;
}

TSockAddr TSockAddr::Ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port,
                          std::uint32_t scopeId)
{
    TSockAddr a;
    a.Family = afIpv6;
    a.Addr6 = bytes;
    a.ScopeId = scopeId;
    a.SetHostPort(port);
    return a;
}

bool TSockAddr::IsMappedIpv4() const
{
    return IsIpv6() &&
           std::all_of(Addr6.begin(), Addr6.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           Addr6[10] == 0xFF && Addr6[11] == 0xFF;
}

TSockAddr TSockAddr::Unmapped() const
{
    if (!IsMappedIpv4())
        return *this;
    TSockAddr a;
    std::copy(Addr6.begin() + kMappedPrefix, Addr6.end(), a.Addr.begin());
    a.Port = Port;
    return a;
}

bool TSockAddr::SameHost(const TSockAddr& other) const
{
    return Family == other.Family && Addr == other.Addr && Addr6 == other.Addr6 && ScopeId == other.ScopeId;
}

namespace plat
{

std::string AddressText(const TSockAddr& address)
{
    return address.IsIpv6() ? Ipv6Text(address) : Dotted(address.Addr.data());
}

} // namespace plat
