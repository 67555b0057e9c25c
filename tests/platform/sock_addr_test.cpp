// Socket addresses of both families: the text form every client address is shown and matched
// in, literals read back, IPv4-mapped addresses, and real sockets on 127.0.0.1 and ::1 whose
// addresses come out in the form the session expects (an IPv4 client of an IPv6 socket as IPv4).
#include "platform/net.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stop_token>
#include <string>

#include "tests/harness/address.hpp"
#include "tests/harness/data_client.hpp"

namespace
{

using namespace std::chrono_literals;

/// The address a literal names; a failed test when it names none.
TSockAddr Literal(const std::string& text)
{
    const std::optional<TSockAddr> a = plat::ParseAddressText(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(TSockAddr{});
}

TSockAddr Loopback6(std::uint16_t port = 0)
{
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = 1;
    return TSockAddr::Ipv6(bytes, port);
}

TEST(AddressText, CanonicalForms)
{
    struct Case
    {
        const char* Written;
        const char* Shown;
    };
    const Case cases[] = {
        {"2001:db8::1", "2001:db8::1"},
        {"2001:DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        // A single zero group is not compressed.
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"2001:db8::1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        // The longest run of zero groups, not the first.
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        // Of two runs equally long, the first.
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"fe80::1", "fe80::1"},
        {"FE80:0:0:0:0:0:0:00A1", "fe80::a1"},
        {"2001:db8::ffff:0:1", "2001:db8::ffff:0:1"},
        {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"},
        {"0:0:0:0:0:0:0:0", "::"},
        // An IPv4-mapped address keeps its IPv4 part in dotted form.
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::ffff:c000:201", "::ffff:192.0.2.1"},
        // IPv4 unchanged: four decimal numbers without leading zeros.
        {"127.0.0.1", "127.0.0.1"},
        {"10.200.0.255", "10.200.0.255"},
        {"0.0.0.0", "0.0.0.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::AddressText(Literal(c.Written)), c.Shown) << c.Written;
}

TEST(AddressText, LiteralsReadOnlyWhole)
{
    const std::string tooLong(64, '1');
    for (const char* bad :
         {"", "localhost", "1.2.3", "256.1.1.1", "1.2.3.4 ", " ::1", "::1%lo", "1:2:3:4:5:6:7:8:9",
          "2001:db8:::1", "[::1]", "::g", "0x7f.0.0.1", "127.1", tooLong.c_str()})
        EXPECT_FALSE(plat::ParseAddressText(bad).has_value()) << bad;
    const TSockAddr v4 = Literal("192.0.2.7");
    EXPECT_FALSE(v4.IsIpv6());
    EXPECT_EQ(v4.Family, 2);
    EXPECT_EQ(v4.Addr, (std::array<std::uint8_t, 4>{192, 0, 2, 7}));
    const TSockAddr v6 = Literal("::1");
    EXPECT_TRUE(v6.IsIpv6());
    EXPECT_EQ(v6.Family, 10);
    EXPECT_EQ(v6, Loopback6());
}

TEST(AddressText, ZoneNamesAnInterface)
{
    const std::optional<TSockAddr> byName = plat::ParseAddressWithZone("fe80::1%lo");
    ASSERT_TRUE(byName.has_value());
    EXPECT_NE(byName->ScopeId, 0u);
    const std::optional<TSockAddr> byNumber =
        plat::ParseAddressWithZone("fe80::1%" + std::to_string(byName->ScopeId));
    EXPECT_EQ(byNumber, byName);
    EXPECT_EQ(plat::AddressText(*byName), "fe80::1");
    for (const char* bad :
         {"fe80::1%", "fe80::1%no-such-interface", "fe80::1%999999", "127.0.0.1%lo", "x%lo"})
        EXPECT_FALSE(plat::ParseAddressWithZone(bad).has_value()) << bad;
    EXPECT_EQ(plat::ParseAddressWithZone("::1"), Loopback6());
}

TEST(SockAddr, FormsAndComparisons)
{
    // The IPv4 form is the 16-byte socket address it always was.
    const TSockAddr v4 = TSockAddr::Ipv4({10, 0, 0, 5}, 1025);
    EXPECT_EQ(v4.Family, 2);
    EXPECT_EQ(v4.Port, (std::array<std::uint8_t, 2>{4, 1}));
    EXPECT_EQ(v4.Zero, (std::array<std::uint8_t, 8>{}));
    EXPECT_EQ(v4.Addr6, (std::array<std::uint8_t, 16>{}));
    EXPECT_EQ(v4.HostPort(), 1025);

    // Same host: the port does not count; family, bytes and interface do.
    EXPECT_TRUE(v4.SameHost(TSockAddr::Ipv4({10, 0, 0, 5}, 21)));
    EXPECT_FALSE(v4.SameHost(TSockAddr::Ipv4({10, 0, 0, 6}, 1025)));
    EXPECT_TRUE(Loopback6(21).SameHost(Loopback6(1025)));
    EXPECT_FALSE(Loopback6().SameHost(Literal("::2")));
    EXPECT_FALSE(Literal("fe80::1").SameHost(TSockAddr::Ipv6(Literal("fe80::1").Addr6, 0, 2)));
    // An IPv4 address and its mapped IPv6 form are told apart until the mapped one is unmapped.
    const TSockAddr mapped = TSockAddr::Ipv6(Literal("::ffff:10.0.0.5").Addr6, 1025);
    EXPECT_TRUE(mapped.IsMappedIpv4());
    EXPECT_FALSE(mapped.SameHost(v4));
    EXPECT_EQ(mapped.Unmapped(), v4);
    for (const char* notMapped :
         {"::1", "::10.0.0.5", "::fffe:10.0.0.5", "1::ffff:10.0.0.5", "2001:db8::ffff:0:1"})
    {
        EXPECT_FALSE(Literal(notMapped).IsMappedIpv4()) << notMapped;
        EXPECT_EQ(Literal(notMapped).Unmapped(), Literal(notMapped)) << notMapped;
    }
    EXPECT_FALSE(v4.IsMappedIpv4());
    EXPECT_EQ(v4.Unmapped(), v4);
}

/// A listening socket on address (port chosen by the system); its address, port included.
struct Listening
{
    plat::TSocket Socket;
    TSockAddr Address{};

    explicit Listening(const TSockAddr& address, bool dualStack = false)
        : Socket(plat::TSocket::CreateTcp(static_cast<TAddrFamily>(address.Family)))
    {
        if (dualStack)
        {
            // As a system with bindv6only=1 would have it: only the explicit switch serves IPv4.
            const int on = 1;
            setsockopt(Socket.Number(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            EXPECT_EQ(Socket.SetDualStack(), plat::neOk);
        }
        if (Socket.Bind(address) != plat::neOk || Socket.Listen(4) != plat::neOk)
            return;
        Address = Socket.LocalAddress().value_or(TSockAddr{});
    }
};

TEST(SockAddr, IpvFourClientOfADualStackSocketIsSeenAsIpvFour)
{
    if (!harness::Ipv6LoopbackUsable())
        GTEST_SKIP() << "::1 cannot be bound here";
    Listening any(Literal("::"), true);
    ASSERT_NE(any.Address.HostPort(), 0);
    EXPECT_TRUE(any.Address.IsIpv6());

    harness::DataConnection client;
    ASSERT_TRUE(client.ConnectTo("127.0.0.1", any.Address.HostPort()));
    TSockAddr peer{};
    plat::TNetError err = plat::neGeneral;
    plat::TSocket accepted = any.Socket.Accept(peer, err);
    ASSERT_TRUE(accepted.IsOpen());
    // Accepted on an IPv6 socket, the client and the local end are the IPv4 addresses.
    EXPECT_EQ(peer.Family, 2);
    EXPECT_EQ(plat::AddressText(peer), "127.0.0.1");
    EXPECT_NE(peer.HostPort(), 0);
    EXPECT_EQ(accepted.PeerAddress(), peer);
    const std::optional<TSockAddr> local = accepted.LocalAddress();
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(*local, TSockAddr::Ipv4({127, 0, 0, 1}, any.Address.HostPort()));

    // The IPv6 client on the same socket stays IPv6.
    harness::DataConnection client6;
    ASSERT_TRUE(client6.ConnectTo("::1", any.Address.HostPort()));
    plat::TSocket accepted6 = any.Socket.Accept(peer, err);
    ASSERT_TRUE(accepted6.IsOpen());
    EXPECT_TRUE(peer.IsIpv6());
    EXPECT_EQ(plat::AddressText(peer), "::1");
    EXPECT_EQ(accepted6.LocalAddress(), Loopback6(any.Address.HostPort()));
}

TEST(SockAddr, IpvSixConnectAndBoundAddress)
{
    if (!harness::Ipv6LoopbackUsable())
        GTEST_SKIP() << "::1 cannot be bound here";
    Listening server(Loopback6());
    ASSERT_NE(server.Address.HostPort(), 0);
    EXPECT_EQ(server.Address, Loopback6(server.Address.HostPort()));
    // Bound to ::1 only: no IPv4 client reaches it.
    harness::DataConnection v4;
    EXPECT_FALSE(v4.ConnectTo("127.0.0.1", server.Address.HostPort()));

    plat::TSocket client = plat::TSocket::CreateTcp(afIpv6);
    ASSERT_EQ(client.Connect(server.Address), plat::neOk);
    TSockAddr peer{};
    plat::TNetError err = plat::neGeneral;
    plat::TSocket accepted = server.Socket.Accept(peer, err);
    ASSERT_TRUE(accepted.IsOpen());
    EXPECT_EQ(client.LocalAddress(), peer);
    EXPECT_EQ(client.PeerAddress(), server.Address);
    const char hello[] = "hi";
    ASSERT_EQ(client.SendAll(hello, 2), plat::neOk);
    ASSERT_EQ(accepted.WaitReadable(5000), plat::TWaitResult::wrReady);
    char got[2] = {};
    std::size_t n = 0;
    EXPECT_EQ(accepted.Receive(got, sizeof got, n), plat::neOk);
    EXPECT_EQ(std::string(got, n), "hi");

    // A family the socket does not have is refused, not bound somewhere else.
    plat::TSocket v4Socket = plat::TSocket::CreateTcp();
    EXPECT_NE(v4Socket.Bind(Loopback6()), plat::neOk);
}

TEST(SockAddr, ReverseLookupOfAnIpvSixAddress)
{
    // The name this machine's resolver gives ::1, confirmed forward, is what the daemon finds.
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_addr = in6addr_loopback;
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&s), sizeof s, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        GTEST_SKIP() << "this machine has no name for ::1";
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    addrinfo* found = nullptr;
    bool confirmed = false;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0)
    {
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
            confirmed = confirmed ||
                        IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
        freeaddrinfo(found);
    }
    if (!confirmed)
        GTEST_SKIP() << host << " does not lead back to ::1 here";
    std::stop_source stop;
    EXPECT_EQ(plat::ReverseLookup(Loopback6(), 5s, stop.get_token()), std::optional<std::string>(host));
}

} // namespace
