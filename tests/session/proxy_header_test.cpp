// The PROXY header reader on its own: a table of version 1 lines and version 2 blocks, each
// read whole, with the bytes that follow it, and cut short at every length.
#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.hpp"
#include "session/proxy_header.hpp"
#include "tests/harness/proxy_headers.hpp"

namespace
{

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// A version 2 header with the payload given (its length announced, or length).
Bytes V2(std::uint8_t versionCommand, std::uint8_t family, const Bytes& payload,
         std::optional<std::size_t> length = std::nullopt)
{
    return Text(
        harness::ProxyV2(versionCommand, family, std::string(payload.begin(), payload.end()), length));
}

/// The address block of TCP over IPv4: 192.0.2.7:5555 to 198.51.100.1:21.
const Bytes kTcp4Addresses{192, 0, 2, 7, 198, 51, 100, 1, 0x15, 0xB3, 0x00, 0x15};

Bytes Tcp6Addresses(const Bytes& source)
{
    Bytes destination(16, 0);
    destination[15] = 1;
    return source + destination + Bytes{0x15, 0xB3, 0x00, 0x15};
}

Bytes Ipv6(const std::string& text)
{
    const Bytes bytes = Text(harness::AddressBytes(text));
    EXPECT_EQ(bytes.size(), 16u) << text;
    return bytes;
}

struct HeaderCase
{
    std::string Name;
    Bytes Input;
    TProxyHeaderState State;
    TProxyRefusal Refusal = TProxyRefusal::prNone;
    /// For a complete header: the client's address text and port, empty for none.
    std::string Source = "";
    std::uint16_t Port = 0;
};

void PrintTo(const HeaderCase& c, std::ostream* out)
{
    *out << c.Name;
}

constexpr auto kComplete = TProxyHeaderState::phComplete;
constexpr auto kIncomplete = TProxyHeaderState::phIncomplete;
constexpr auto kRefused = TProxyHeaderState::phRefused;
constexpr auto kNoHeader = TProxyRefusal::prNoHeader;
constexpr auto kMalformed = TProxyRefusal::prMalformed;
constexpr auto kTooLong = TProxyRefusal::prTooLong;

std::vector<HeaderCase> Cases()
{
    const std::string unknownPadding(107 - std::string("PROXY UNKNOWN \r\n").size(), 'f');
    return {
        // Version 1.
        {"v1 TCP4", Text("PROXY TCP4 192.0.2.7 198.51.100.1 5555 21\r\n"), kComplete, {}, "192.0.2.7", 5555},
        {"v1 TCP6",
         Text("PROXY TCP6 2001:db8::1 2001:db8::2 5555 21\r\n"),
         kComplete,
         {},
         "2001:db8::1",
         5555},
        {"v1 TCP6 in full",
         Text("PROXY TCP6 2001:0db8:0000:0000:0000:0000:0000:0001 ::1 1 2\r\n"),
         kComplete,
         {},
         "2001:db8::1",
         1},
        {"v1 TCP6 IPv4-mapped",
         Text("PROXY TCP6 ::ffff:192.0.2.7 ::ffff:198.51.100.1 5555 21\r\n"),
         kComplete,
         {},
         "192.0.2.7",
         5555},
        {"v1 lowest and highest",
         Text("PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n"),
         kComplete,
         {},
         "0.0.0.0",
         0},
        {"v1 UNKNOWN", Text("PROXY UNKNOWN\r\n"), kComplete},
        {"v1 UNKNOWN with addresses", Text("PROXY UNKNOWN ffff:: ffff:: 65535 65535\r\n"), kComplete},
        {"v1 UNKNOWN of 107 bytes", Text("PROXY UNKNOWN " + unknownPadding + "\r\n"), kComplete},
        {"v1 107 bytes without line end", Text("PROXY UNKNOWN " + unknownPadding + "ff"), kRefused, kTooLong},
        {"v1 line end LF alone", Text("PROXY TCP4 192.0.2.7 198.51.100.1 5555 21\n"), kRefused, kMalformed},
        {"v1 CR LF inside", Text("PROXY TCP4 192.0.2.7\r\n198.51.100.1 5555 21\r\n"), kRefused, kMalformed},
        {"v1 leading zero in address", Text("PROXY TCP4 192.0.2.07 198.51.100.1 5555 21\r\n"), kRefused,
         kMalformed},
        {"v1 address byte 256", Text("PROXY TCP4 192.0.2.256 198.51.100.1 5555 21\r\n"), kRefused,
         kMalformed},
        {"v1 three address bytes", Text("PROXY TCP4 192.0.2 198.51.100.1 5555 21\r\n"), kRefused, kMalformed},
        {"v1 bad destination", Text("PROXY TCP4 192.0.2.7 198.51.100 5555 21\r\n"), kRefused, kMalformed},
        {"v1 leading zero in port", Text("PROXY TCP4 192.0.2.7 198.51.100.1 05555 21\r\n"), kRefused,
         kMalformed},
        {"v1 port 65536", Text("PROXY TCP4 192.0.2.7 198.51.100.1 65536 21\r\n"), kRefused, kMalformed},
        {"v1 port with sign", Text("PROXY TCP4 192.0.2.7 198.51.100.1 +5555 21\r\n"), kRefused, kMalformed},
        {"v1 two blanks", Text("PROXY TCP4  192.0.2.7 198.51.100.1 5555 21\r\n"), kRefused, kMalformed},
        {"v1 blank at the end", Text("PROXY TCP4 192.0.2.7 198.51.100.1 5555 21 \r\n"), kRefused, kMalformed},
        {"v1 field too many", Text("PROXY TCP4 192.0.2.7 198.51.100.1 5555 21 9\r\n"), kRefused, kMalformed},
        {"v1 field missing", Text("PROXY TCP4 192.0.2.7 198.51.100.1 5555\r\n"), kRefused, kMalformed},
        {"v1 TCP4 with IPv6", Text("PROXY TCP4 2001:db8::1 2001:db8::2 5555 21\r\n"), kRefused, kMalformed},
        {"v1 TCP6 with IPv4", Text("PROXY TCP6 192.0.2.7 198.51.100.1 5555 21\r\n"), kRefused, kMalformed},
        {"v1 IPv6 with zone", Text("PROXY TCP6 fe80::1%eth0 fe80::2 5555 21\r\n"), kRefused, kMalformed},
        {"v1 NUL in address", Text("PROXY TCP4 192.0.2.7\0 198.51.100.1 5555 21\r\n"s), kRefused, kMalformed},
        {"v1 UDP4", Text("PROXY UDP4 192.0.2.7 198.51.100.1 5555 21\r\n"), kRefused, kMalformed},
        {"v1 UNKNOWN glued", Text("PROXY UNKNOWNX\r\n"), kRefused, kMalformed},
        {"v1 lower case", Text("proxy TCP4 192.0.2.7 198.51.100.1 5555 21\r\n"), kRefused, kNoHeader},
        {"v1 without blank", Text("PROXYTCP4 192.0.2.7 198.51.100.1 5555 21\r\n"), kRefused, kNoHeader},
        {"a command first", Text("USER anonymous\r\n"), kRefused, kNoHeader},
        {"a TLS ClientHello first", Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01}, kRefused, kNoHeader},
        {"nothing yet", Bytes{}, kIncomplete},

        // Version 2.
        {"v2 TCP4", V2(0x21, 0x11, kTcp4Addresses), kComplete, {}, "192.0.2.7", 5555},
        {"v2 TCP6", V2(0x21, 0x21, Tcp6Addresses(Ipv6("2001:db8::1"))), kComplete, {}, "2001:db8::1", 5555},
        {"v2 TCP6 IPv4-mapped",
         V2(0x21, 0x21, Tcp6Addresses(Ipv6("::ffff:192.0.2.7"))),
         kComplete,
         {},
         "192.0.2.7",
         5555},
        {"v2 TCP4 with TLVs",
         V2(0x21, 0x11, kTcp4Addresses + Bytes{0x04, 0x00, 0x02, 0xAA, 0xBB, 0x05, 0x00, 0x00}),
         kComplete,
         {},
         "192.0.2.7",
         5555},
        {"v2 TLVs up to the bound",
         V2(0x21, 0x11, kTcp4Addresses + Bytes(kProxyV2MaxPayload - 12, 0)),
         kComplete,
         {},
         "192.0.2.7",
         5555},
        {"v2 LOCAL", V2(0x20, 0x00, {}), kComplete},
        {"v2 LOCAL with addresses", V2(0x20, 0x11, kTcp4Addresses), kComplete},
        {"v2 LOCAL with any family byte", V2(0x20, 0xFF, {}), kComplete},
        {"v2 AF_UNSPEC", V2(0x21, 0x00, {}), kComplete},
        {"v2 UDP over IPv4", V2(0x21, 0x12, kTcp4Addresses), kComplete},
        {"v2 UDP over IPv6", V2(0x21, 0x22, Tcp6Addresses(Ipv6("2001:db8::1"))), kComplete},
        {"v2 UNIX stream", V2(0x21, 0x31, Bytes(216, 'u')), kComplete},
        {"v2 version 1", V2(0x11, 0x11, kTcp4Addresses), kRefused, kMalformed},
        {"v2 command 2", V2(0x22, 0x11, kTcp4Addresses), kRefused, kMalformed},
        {"v2 family 4", V2(0x21, 0x41, kTcp4Addresses), kRefused, kMalformed},
        {"v2 transport 3", V2(0x21, 0x13, kTcp4Addresses), kRefused, kMalformed},
        {"v2 TCP4 block too short", V2(0x21, 0x11, Bytes(kTcp4Addresses.begin(), kTcp4Addresses.begin() + 8)),
         kRefused, kMalformed},
        {"v2 TCP6 block too short", V2(0x21, 0x21, kTcp4Addresses), kRefused, kMalformed},
        {"v2 length over the bound", V2(0x21, 0x11, kTcp4Addresses, kProxyV2MaxPayload + 1), kRefused,
         kTooLong},
        {"v2 length 65535", V2(0x21, 0x11, kTcp4Addresses, 65535), kRefused, kTooLong},
        {"v2 signature off in its NUL", Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x20}, kRefused, kNoHeader},
        {"v2 signature off at its end",
         Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0D}, kRefused, kNoHeader},
        {"v2 block announced, not all here", V2(0x21, 0x11, kTcp4Addresses, 13), kIncomplete},
    };
}

std::string Shown(const std::optional<TSockAddr>& source)
{
    return source ? plat::AddressText(*source) : std::string();
}

class ProxyHeaderTest : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(ProxyHeaderTest, ReadsAsTheTableSays)
{
    const HeaderCase& c = GetParam();
    const TProxyHeaderRead read = ReadProxyHeader(c.Input);
    ASSERT_EQ(read.State, c.State);
    EXPECT_EQ(read.Refusal, c.Refusal);
    if (c.State != kComplete)
        return;
    EXPECT_EQ(read.Length, c.Input.size());
    EXPECT_EQ(Shown(read.Source), c.Source);
    if (read.Source)
    {
        EXPECT_EQ(read.Source->HostPort(), c.Port);
        // The IPv4 form of a mapped address, never the mapped form.
        EXPECT_EQ(read.Source->IsIpv6(), c.Source.find(':') != std::string::npos);
    }
}

TEST_P(ProxyHeaderTest, StopsAtTheHeadersEnd)
{
    // What follows a header (the first command, a TLS ClientHello) is none of its bytes.
    const HeaderCase& c = GetParam();
    if (c.State != kComplete)
        return;
    for (const Bytes& after : {Text("USER anonymous\r\n"), Bytes{0x16, 0x03, 0x01, 0x02, 0x00}, Text("\r\n")})
    {
        const TProxyHeaderRead read = ReadProxyHeader(c.Input + after);
        ASSERT_EQ(read.State, kComplete);
        EXPECT_EQ(read.Length, c.Input.size());
        EXPECT_EQ(Shown(read.Source), c.Source);
    }
}

TEST_P(ProxyHeaderTest, EveryShorterBeginningWaitsOrIsRefusedAlike)
{
    // A header arriving byte by byte is never taken before it is whole; a refused one is
    // refused for the same reason as soon as it can be, never taken.
    const HeaderCase& c = GetParam();
    for (std::size_t n = 0; n < c.Input.size(); ++n)
    {
        const TProxyHeaderRead read = ReadProxyHeader(std::span(c.Input.data(), n));
        if (c.State == kRefused && read.State == kRefused)
        {
            EXPECT_EQ(read.Refusal, c.Refusal) << n << " bytes";
            continue;
        }
        EXPECT_EQ(read.State, kIncomplete) << n << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, ProxyHeaderTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) {
                             std::string name;
                             for (const char ch : info.param.Name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST(ProxyHeaderBound, NoDecisionNeedsMoreThanTheLongestHeader)
{
    // Bytes enough for any header that is taken: an unfinished one of that size is refused,
    // so a reader with a buffer of kProxyHeaderMaxLength bytes always comes to an end.
    const Bytes longV2 = V2(0x21, 0x11, Bytes(kProxyV2MaxPayload, 0));
    EXPECT_EQ(longV2.size(), kProxyHeaderMaxLength);
    EXPECT_EQ(ReadProxyHeader(longV2).State, kComplete);
    EXPECT_EQ(ReadProxyHeader(std::span(longV2.data(), longV2.size() - 1)).State, kIncomplete);
    const Bytes longV1 = Text("PROXY UNKNOWN ") + Bytes(kProxyHeaderMaxLength, 'f');
    EXPECT_EQ(ReadProxyHeader(longV1).Refusal, kTooLong);
}

} // namespace
