// The PROXY protocol header read from a connection's first bytes: the version 1 text line and
// the version 2 binary block, each checked as strictly as the protocol words it.
#include "session/proxy_header.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/net.hpp"

namespace
{

constexpr std::string_view kV1Signature = "PROXY ";
constexpr std::array<std::uint8_t, 12> kV2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kV2Version = 0x2;
constexpr std::uint8_t kV2Local = 0x0;
constexpr std::uint8_t kV2Proxy = 0x1;
constexpr std::size_t kV2VersionByte = 12;
constexpr std::size_t kV2FamilyByte = 13;
constexpr std::size_t kV2LengthByte = 14;

/// The family and transport bytes the protocol defines, with the address bytes each needs.
struct TV2Family
{
    std::uint8_t Byte;
    std::size_t AddressLength;
};
constexpr std::uint8_t kTcp4 = 0x11;
constexpr std::uint8_t kTcp6 = 0x21;
constexpr std::array<TV2Family, 7> kV2Families{{
    {0x00, 0},   // AF_UNSPEC
    {kTcp4, 12}, // TCP over IPv4: two addresses of 4 bytes, two ports
    {0x12, 12},  // UDP over IPv4
    {kTcp6, 36}, // TCP over IPv6: two addresses of 16 bytes, two ports
    {0x22, 36},  // UDP over IPv6
    {0x31, 216}, // UNIX stream: two paths of 108 bytes
    {0x32, 216}, // UNIX datagram
}};

constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;
constexpr std::size_t kPortDigits = 5;
constexpr unsigned kHighestPort = 65535;

TProxyHeaderRead Incomplete(std::uint8_t version)
{
    TProxyHeaderRead read;
    read.Version = version;
    return read;
}

TProxyHeaderRead Refused(TProxyRefusal why, std::uint8_t version)
{
    TProxyHeaderRead read;
    read.State = TProxyHeaderState::phRefused;
    read.Refusal = why;
    read.Version = version;
    return read;
}

TProxyHeaderRead Complete(std::size_t length, std::uint8_t version, std::optional<TSockAddr> source)
{
    TProxyHeaderRead read;
    read.State = TProxyHeaderState::phComplete;
    read.Length = length;
    read.Version = version;
    read.Source = source;
    return read;
}

/// True when bytes and prefix agree as far as the shorter of them goes.
template <class TPrefix> bool StartsAlike(std::span<const std::uint8_t> bytes, const TPrefix& prefix)
{
    const std::size_t n = std::min(bytes.size(), std::size(prefix));
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), std::begin(prefix),
                      [](std::uint8_t a, auto b) { return a == static_cast<std::uint8_t>(b); });
}

/// A decimal number of at most maxDigits digits and at most highest, without a leading zero.
std::optional<unsigned> PlainDecimal(std::string_view text, std::size_t maxDigits, unsigned highest)
{
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= highest ? std::optional(value) : std::nullopt;
}

/// Four decimal numbers 0..255 joined by single dots, none with a leading zero (the address
/// reader refuses every other form).
std::optional<TSockAddr> V1Ipv4(std::string_view text)
{
    if (text.find_first_not_of("0123456789.") != std::string_view::npos)
        return std::nullopt;
    const std::optional<TSockAddr> address = plat::ParseAddressText(text);
    if (!address || address->IsIpv6())
        return std::nullopt;
    return address;
}

/// An IPv6 address in any of its text forms ("::" for a run of zeros, an IPv4 tail).
std::optional<TSockAddr> V1Ipv6(std::string_view text)
{
    if (text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
        return std::nullopt;
    const std::optional<TSockAddr> address = plat::ParseAddressText(text);
    if (!address || !address->IsIpv6())
        return std::nullopt;
    return address;
}

/// The fields of a v1 line (without its CR LF) between single blanks; nothing when a field
/// is empty (two blanks in a row, or one at an end) or there are not exactly count of them.
template <std::size_t count> std::optional<std::array<std::string_view, count>> Fields(std::string_view line)
{
    std::array<std::string_view, count> fields;
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::size_t blank = i + 1 < count ? line.find(' ') : line.size();
        if (blank == std::string_view::npos || blank == 0 ||
            (i + 1 == count && line.find(' ') != std::string_view::npos))
            return std::nullopt;
        fields[i] = line.substr(0, blank);
        line.remove_prefix(std::min(line.size(), blank + 1));
    }
    return fields;
}

TProxyHeaderRead ReadV1(std::span<const std::uint8_t> bytes)
{
    constexpr std::uint8_t kVersion = 1;
    if (!StartsAlike(bytes, kV1Signature))
        return Refused(TProxyRefusal::prNoHeader, 0);
    const std::span<const std::uint8_t> window = bytes.first(std::min(bytes.size(), kProxyV1MaxLength));
    const auto lf = std::ranges::find(window, '\n');
    if (lf == window.end())
    {
        if (bytes.size() >= kProxyV1MaxLength)
            return Refused(TProxyRefusal::prTooLong, kVersion);
        return Incomplete(bytes.size() >= kV1Signature.size() ? kVersion : 0);
    }
    const auto end = static_cast<std::size_t>(lf - window.begin());
    // Only CR LF ends the line; a lone LF does not.
    if (end < kV1Signature.size() || bytes[end - 1] != '\r')
        return Refused(TProxyRefusal::prMalformed, kVersion);
    const std::string_view line(reinterpret_cast<const char*>(bytes.data()), end - 1);
    const std::size_t length = end + 1;

    // What follows UNKNOWN up to the line end is not looked at: the connection's own addresses
    // stand.
    constexpr std::string_view kUnknown = "PROXY UNKNOWN";
    constexpr std::string_view kUnknownAndMore = "PROXY UNKNOWN ";
    if (line == kUnknown || line.starts_with(kUnknownAndMore))
        return Complete(length, kVersion, std::nullopt);

    const std::optional<std::array<std::string_view, 6>> fields = Fields<6>(line);
    if (!fields)
        return Refused(TProxyRefusal::prMalformed, kVersion);
    const auto& [signature, protocol, sourceText, destinationText, sourcePort, destinationPort] = *fields;
    const bool v6 = protocol == "TCP6";
    if (!v6 && protocol != "TCP4")
        return Refused(TProxyRefusal::prMalformed, kVersion);
    const auto address = [v6](std::string_view text) { return v6 ? V1Ipv6(text) : V1Ipv4(text); };
    std::optional<TSockAddr> source = address(sourceText);
    const std::optional<unsigned> port = PlainDecimal(sourcePort, kPortDigits, kHighestPort);
    if (!source || !address(destinationText) || !port ||
        !PlainDecimal(destinationPort, kPortDigits, kHighestPort))
        return Refused(TProxyRefusal::prMalformed, kVersion);
    source->SetHostPort(static_cast<std::uint16_t>(*port));
    return Complete(length, kVersion, source->Unmapped());
}

TProxyHeaderRead ReadV2(std::span<const std::uint8_t> bytes)
{
    constexpr std::uint8_t kVersion = 2;
    if (!StartsAlike(bytes, kV2Signature))
        return Refused(TProxyRefusal::prNoHeader, 0);
    if (bytes.size() <= kV2VersionByte)
        return Incomplete(bytes.size() == kV2Signature.size() ? kVersion : 0);
    const std::uint8_t version = bytes[kV2VersionByte] >> 4;
    const std::uint8_t command = bytes[kV2VersionByte] & 0x0F;
    if (version != kV2Version || (command != kV2Local && command != kV2Proxy))
        return Refused(TProxyRefusal::prMalformed, kVersion);
    // LOCAL: the family and the addresses are skipped unread.
    const TV2Family* family = nullptr;
    if (command == kV2Proxy && bytes.size() > kV2FamilyByte)
    {
        family = std::ranges::find(kV2Families, bytes[kV2FamilyByte], &TV2Family::Byte);
        if (family == kV2Families.end())
            return Refused(TProxyRefusal::prMalformed, kVersion);
    }
    if (bytes.size() < kProxyV2FixedLength)
        return Incomplete(kVersion);
    const std::size_t payload = std::size_t{bytes[kV2LengthByte]} << 8 | bytes[kV2LengthByte + 1];
    if (payload > kProxyV2MaxPayload)
        return Refused(TProxyRefusal::prTooLong, kVersion);
    if (family != nullptr && payload < family->AddressLength)
        return Refused(TProxyRefusal::prMalformed, kVersion);
    const std::size_t length = kProxyV2FixedLength + payload;
    if (bytes.size() < length)
        return Incomplete(kVersion);

    // The TLVs after the addresses, if any, are skipped within the announced length.
    const std::span<const std::uint8_t> addresses = bytes.subspan(kProxyV2FixedLength);
    if (family == nullptr || (family->Byte != kTcp4 && family->Byte != kTcp6))
        return Complete(length, kVersion, std::nullopt);
    const std::size_t addressBytes = family->Byte == kTcp4 ? kIpv4Bytes : kIpv6Bytes;
    // Source address, destination address, source port, destination port.
    const std::span<const std::uint8_t> port = addresses.subspan(2 * addressBytes, 2);
    const auto sourcePort = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    TSockAddr source;
    if (family->Byte == kTcp4)
    {
        std::array<std::uint8_t, kIpv4Bytes> v4{};
        std::ranges::copy(addresses.first(kIpv4Bytes), v4.begin());
        source = TSockAddr::Ipv4(v4, sourcePort);
    }
    else
    {
        std::array<std::uint8_t, kIpv6Bytes> v6{};
        std::ranges::copy(addresses.first(kIpv6Bytes), v6.begin());
        source = TSockAddr::Ipv6(v6, sourcePort).Unmapped();
    }
    return Complete(length, kVersion, source);
}

} // namespace

TProxyHeaderRead ReadProxyHeader(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return Incomplete(0);
    if (bytes[0] == kV2Signature[0])
        return ReadV2(bytes);
    return ReadV1(bytes);
}
