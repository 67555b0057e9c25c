// A socket address as the session keeps it. The IPv4 form: family 2, port in network byte
// order, four address bytes first byte first, eight zero bytes (the first 16 bytes). The IPv6
// form: family 10, the same port, sixteen address bytes and, for a link-local address, the
// interface it lies on. A plain value: code anywhere may build one from bytes and a port.
#pragma once

#include <array>
#include <cstdint>
#include <string>

/// Address families as TSockAddr::Family holds them.
enum TAddrFamily : std::uint16_t {
    afIpv4 = 2,
    afIpv6 = 10,
};

struct TSockAddr
{
    std::uint16_t Family = afIpv4;
    std::array<std::uint8_t, 2> Port{}; // network byte order
    std::array<std::uint8_t, 4> Addr{}; // IPv4: first byte first; all zero in the IPv6 form
    std::array<std::uint8_t, 8> Zero{};
    std::array<std::uint8_t, 16> Addr6{}; // IPv6: first byte first; all zero in the IPv4 form
    std::uint32_t ScopeId = 0;            // IPv6: the interface of a link-local address; else 0

    /// The IPv4 form of bytes and port (host byte order).
    static TSockAddr Ipv4(const std::array<std::uint8_t, 4>& bytes, std::uint16_t port = 0);
    /// The IPv6 form of bytes and port (host byte order), kept as given, IPv4-mapped or not.
    static TSockAddr Ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port = 0,
                          std::uint32_t scopeId = 0);

    bool IsIpv6() const { return Family == afIpv6; }
    /// An IPv6 form that stands for an IPv4 address (::ffff:a.b.c.d).
    bool IsMappedIpv4() const;
    /// The IPv4 form of an IPv4-mapped IPv6 address, with its port; any other address as it is.
    TSockAddr Unmapped() const;
    /// The same host: family, address bytes and interface equal; the port is not compared.
    bool SameHost(const TSockAddr& other) const;

    std::uint16_t HostPort() const { return static_cast<std::uint16_t>(Port[0] << 8 | Port[1]); }
    void SetHostPort(std::uint16_t port)
    {
        Port[0] = static_cast<std::uint8_t>(port >> 8);
        Port[1] = static_cast<std::uint8_t>(port & 0xFF);
    }
    friend bool operator==(const TSockAddr&, const TSockAddr&) = default;
};

namespace plat
{

/// The address as consoles, logs, access rules and site scripts show it (no port): "a.b.c.d"
/// for IPv4; for IPv6 the canonical text form: lower-case hex groups without leading zeros,
/// the longest run of two or more zero groups (the first of equally long ones) written "::",
/// and an IPv4-mapped address as "::ffff:a.b.c.d".
std::string AddressText(const TSockAddr& address);

} // namespace plat
