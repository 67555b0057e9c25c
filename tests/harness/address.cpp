// Socket addresses for the test clients.
#include "tests/harness/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace harness
{

std::optional<SocketAddress> AddressOf(const std::string& host, int port)
{
    SocketAddress a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.Storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        a.Length = sizeof(sockaddr_in);
        return a;
    }
    a.Storage = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.Storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1)
    {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        a.Length = sizeof(sockaddr_in6);
        return a;
    }
    return std::nullopt;
}

int LocalPort(int fd)
{
    SocketAddress a;
    a.Length = sizeof a.Storage;
    if (::getsockname(fd, a.Raw(), &a.Length) != 0)
        return 0;
    if (a.Family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.Storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.Storage)->sin_port);
}

bool Ipv6LoopbackUsable()
{
    const std::optional<SocketAddress> a = AddressOf("::1", 0);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, a->Raw(), a->Length) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

} // namespace harness
