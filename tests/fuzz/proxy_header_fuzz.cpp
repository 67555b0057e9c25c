// Fuzz target: the first bytes of a connection read as a PROXY header. Whatever they are, the
// reader ends without a fault and keeps its word: a header it takes lies within the input and
// the bound, is taken alike without the bytes after it, and is not taken from any shorter
// beginning; what it waits for is shorter than the bound; a refusal of a beginning stands for
// the whole input; and the client it names matches the header's own bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/net.hpp"
#include "session/proxy_header.hpp"

namespace
{

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool SameRead(const TProxyHeaderRead& a, const TProxyHeaderRead& b)
{
    return a.State == b.State && a.Refusal == b.Refusal && a.Length == b.Length && a.Version == b.Version &&
           a.Source.has_value() == b.Source.has_value() && (!a.Source || *a.Source == *b.Source);
}

/// The client of a complete header checked against the header's bytes.
void CheckSource(std::span<const std::uint8_t> header, const TProxyHeaderRead& read)
{
    if (!read.Source)
        return;
    const TSockAddr& source = *read.Source;
    if (source.IsMappedIpv4())
        Fail("an IPv4-mapped client was not given in the IPv4 form");
    if (read.Version == 1)
    {
        // "PROXY TCPx <source> ...": the source's text reads back as the same address.
        const std::string_view line(reinterpret_cast<const char*>(header.data()), header.size());
        const std::size_t from = line.find(' ', 6) + 1;
        const std::string_view text = line.substr(from, line.find(' ', from) - from);
        const std::optional<TSockAddr> again = plat::ParseAddressText(text);
        if (!again || !again->Unmapped().SameHost(source))
            Fail("the v1 client differs from the line's source field");
        return;
    }
    const bool v4 = header[13] == 0x11;
    if (!v4 && header[13] != 0x21)
        Fail("a v2 client from a family that keeps the connection's own address");
    const std::size_t portAt = 16 + (v4 ? 8 : 32);
    if (source.HostPort() != (header[portAt] << 8 | header[portAt + 1]))
        Fail("the v2 client's port differs from the header's");
    if (v4 && !std::equal(source.Addr.begin(), source.Addr.end(), header.begin() + 16))
        Fail("the v2 IPv4 client differs from the header's bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    const TProxyHeaderRead read = ReadProxyHeader(bytes);
    switch (read.State)
    {
    case TProxyHeaderState::phComplete: {
        if (read.Length == 0 || read.Length > size || read.Length > kProxyHeaderMaxLength)
            Fail("a complete header outside the input or the bound");
        if (read.Refusal != TProxyRefusal::prNone)
            Fail("a complete header with a refusal");
        const std::span<const std::uint8_t> header = bytes.first(read.Length);
        if (!SameRead(ReadProxyHeader(header), read))
            Fail("the header read alone differs from the header read with what follows");
        if (ReadProxyHeader(header.first(read.Length - 1)).State == TProxyHeaderState::phComplete)
            Fail("a header taken from a shorter beginning");
        if (read.Version == 1 &&
            (read.Length < 2 || header[read.Length - 2] != '\r' || header[read.Length - 1] != '\n'))
            Fail("a v1 header that does not end in CR LF");
        if (read.Version == 2 &&
            read.Length != kProxyV2FixedLength + (std::size_t{header[14]} << 8 | header[15]))
            Fail("a v2 header whose length is not the one announced");
        CheckSource(header, read);
        break;
    }
    case TProxyHeaderState::phIncomplete:
        if (size >= kProxyHeaderMaxLength)
            Fail("still waiting at the bound");
        if (read.Source || read.Length != 0)
            Fail("an incomplete header with a client");
        break;
    case TProxyHeaderState::phRefused:
        if (read.Refusal == TProxyRefusal::prNone)
            Fail("a refusal without a reason");
        break;
    }
    // Whatever a beginning is refused for, the whole input is refused for too.
    const TProxyHeaderRead half = ReadProxyHeader(bytes.first(size / 2));
    if (half.State == TProxyHeaderState::phRefused && !SameRead(half, read))
        Fail("a refused beginning of an input that is not refused alike");
    return 0;
}
