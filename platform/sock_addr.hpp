// The IPv4 socket address as the session keeps it: family 2, port in network byte order,
// four address bytes first byte first, eight zero bytes (16 bytes in all).
#pragma once

#include <array>
#include <cstdint>

struct TSockAddr
{
    std::uint16_t Family = 2;
    std::array<std::uint8_t, 2> Port{}; // network byte order
    std::array<std::uint8_t, 4> Addr{}; // first byte first
    std::array<std::uint8_t, 8> Zero{};

    std::uint16_t HostPort() const { return static_cast<std::uint16_t>(Port[0] << 8 | Port[1]); }
    void SetHostPort(std::uint16_t port)
    {
        Port[0] = static_cast<std::uint8_t>(port >> 8);
        Port[1] = static_cast<std::uint8_t>(port & 0xFF);
    }
    friend bool operator==(const TSockAddr&, const TSockAddr&) = default;
};
