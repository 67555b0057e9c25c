// The PROXY protocol header a load balancer puts in front of a control connection, version 1
// (one text line) and version 2 (binary): read from the bytes received so far, it tells
// whether the header is complete, how long it is and which client it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/sock_addr.hpp"

/// Longest version 1 line, its CR LF included.
inline constexpr std::size_t kProxyV1MaxLength = 107;
/// Fixed part of a version 2 header: signature, version and command, family, length.
inline constexpr std::size_t kProxyV2FixedLength = 16;
/// Most address and TLV bytes a version 2 header may announce here; a longer one is refused
/// without being read.
inline constexpr std::size_t kProxyV2MaxPayload = 2048;
/// Most bytes any header accepted here takes.
inline constexpr std::size_t kProxyHeaderMaxLength = kProxyV2FixedLength + kProxyV2MaxPayload;

enum class TProxyHeaderState : std::uint8_t {
    phIncomplete, // a beginning of a header: every byte so far belongs to it, more must come
    phComplete,   // a whole header of Length bytes; bytes after it are not part of it
    phRefused,    // not a header that is accepted here; Refusal says why
};

enum class TProxyRefusal : std::uint8_t {
    prNone,
    prNoHeader,  // the bytes begin with neither signature
    prMalformed, // a signature, then something the protocol does not allow
    prTooLong,   // a version 1 line without its CR LF in 107 bytes, or a version 2 length over the bound
};

struct TProxyHeaderRead
{
    TProxyHeaderState State = TProxyHeaderState::phIncomplete;
    TProxyRefusal Refusal = TProxyRefusal::prNone;
    /// Bytes of the header (phComplete).
    std::size_t Length = 0;
    /// 1 or 2 once the signature is seen.
    std::uint8_t Version = 0;
    /// The client the header names, with its port (IPv4-mapped IPv6 given in the IPv4 form);
    /// nothing for a header that keeps the connection's own addresses (v2 LOCAL, AF_UNSPEC and
    /// the families and transports not relayed here, v1 UNKNOWN).
    std::optional<TSockAddr> Source;
};

/// Reads a PROXY header from the first bytes of a connection. Never looks past the header's
/// end, and decides on at most kProxyHeaderMaxLength bytes: phIncomplete is only given for
/// fewer.
TProxyHeaderRead ReadProxyHeader(std::span<const std::uint8_t> bytes);
