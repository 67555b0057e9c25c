// Socket addresses for the test clients: an IPv4 or IPv6 literal and a port made into what
// bind and connect take.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

namespace harness
{

struct SocketAddress
{
    sockaddr_storage Storage{};
    socklen_t Length = 0;

    int Family() const { return Storage.ss_family; }
    sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&Storage); }
    const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&Storage); }
};

/// The address of host ("127.0.0.1", "::1", ...) and port; nothing when host is no literal.
std::optional<SocketAddress> AddressOf(const std::string& host, int port);
/// The port of a bound socket's local address; 0 when it has none.
int LocalPort(int fd);
/// True when this machine can bind a TCP socket to ::1 (tests of IPv6 skip without it).
bool Ipv6LoopbackUsable();

} // namespace harness
