// PROXY protocol headers as a load balancer sends them in front of a connection, built byte by
// byte for tests: version 1 lines and version 2 blocks, valid or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace harness
{

/// "PROXY TCP4 source destination sourcePort destinationPort\r\n" (TCP6 when source holds a ":").
std::string ProxyV1(const std::string& source, int sourcePort, const std::string& destination = "",
                    int destinationPort = 21);
/// The version 2 signature, versionCommand (0x21 PROXY, 0x20 LOCAL), family, the payload's
/// length (or length when given) and the payload.
std::string ProxyV2(std::uint8_t versionCommand, std::uint8_t family, const std::string& payload,
                    std::optional<std::size_t> length = std::nullopt);
/// A version 2 PROXY header for TCP from source:sourcePort (IPv4 or IPv6, by its text) to the
/// loopback address of its family, port 21, followed by tlvs (further payload bytes).
std::string ProxyV2Tcp(const std::string& source, int sourcePort, const std::string& tlvs = "");
/// The address bytes of an IPv4 or IPv6 literal, in network order; empty for any other text.
std::string AddressBytes(const std::string& text);

} // namespace harness
