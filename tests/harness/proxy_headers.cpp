// PROXY protocol headers built for tests.
#include "tests/harness/proxy_headers.hpp"

#include <arpa/inet.h>

#include <array>

namespace harness
{

namespace
{

// The explicit length is needed because the fifth byte is a NUL: built from the literal alone, the
// string would end after four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// High byte first, as network order wants; port 21 gives the bytes 0x00 0x15.
std::string Port(int port)
{
    return {static_cast<char>((port >> 8) & 0xFF), static_cast<char>(port & 0xFF)};
}

} // namespace

std::string AddressBytes(const std::string& text)
{
    std::array<unsigned char, 16> bytes{};
    // The result's size, 4 or 16, is what tells ProxyV2Tcp the family.
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
        return std::string(reinterpret_cast<const char*>(bytes.data()), 4);
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1)
        return std::string(reinterpret_cast<const char*>(bytes.data()), 16);
    return {};
}

std::string ProxyV1(const std::string& source, int sourcePort, const std::string& destination,
                    int destinationPort)
{
    // The source is not parsed, so malformed text reaches the header unchanged.
    const bool v6 = source.find(':') != std::string::npos;
    const std::string to = !destination.empty() ? destination : v6 ? "::1" : "127.0.0.1";
    return "PROXY " + std::string(v6 ? "TCP6 " : "TCP4 ") + source + " " + to + " " +
           std::to_string(sourcePort) + " " + std::to_string(destinationPort) + "\r\n";
}

std::string ProxyV2(std::uint8_t versionCommand, std::uint8_t family, const std::string& payload,
                    std::optional<std::size_t> length)
{
    // A given length changes only the length field, the payload still follows whole, so the two
    // can disagree on purpose. Only the low 16 bits are sent.
    const std::size_t announced = length.value_or(payload.size());
    return kSignature + static_cast<char>(versionCommand) + static_cast<char>(family) +
           static_cast<char>((announced >> 8) & 0xFF) + static_cast<char>(announced & 0xFF) + payload;
}

std::string ProxyV2Tcp(const std::string& source, int sourcePort, const std::string& tlvs)
{
    const std::string from = AddressBytes(source);
    const bool v6 = from.size() == 16;
    const std::string to = AddressBytes(v6 ? "::1" : "127.0.0.1");
    // Both addresses precede both ports: 12 bytes for IPv4, 36 for IPv6, before tlvs.
    return ProxyV2(0x21, v6 ? 0x21 : 0x11, from + to + Port(sourcePort) + Port(21) + tlvs);
}

} // namespace harness
