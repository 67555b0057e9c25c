// PORT, PASV, EPRT, EPSV and TYPE: the session's data connection set up in active or passive
// mode over the control connection's network protocol, and the transfer type the 150 replies
// name.
#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/net.hpp"
#include "session/commands.hpp"
#include "session/port_argument.hpp"
#include "session/replies.hpp"
#include "session/slot_table.hpp"
#include "session/transfer_type.hpp"
#include "support/strings.hpp"

namespace
{

/// Fields of a PORT argument: h1..h4 and p1 each end at a ",", the rest is p2.
constexpr int kPortCutFields = 5;
constexpr int kAddressBytes = 4;
constexpr std::uint32_t kPortHighFactor = 256;
/// Ports below this one belong to system services.
constexpr std::uint16_t kFirstUnprivilegedPort = 1024;

/// "h1,h2,h3,h4,p1,p2" of an address and port.
ShortString PassiveNumbers(const TSockAddr& address)
{
    ShortString text;
    for (std::uint8_t byte : address.Addr)
        text += IntToStrPad(byte, 0) + ",";
    return text + IntToStrPad(address.Port[0], 0) + "," + IntToStrPad(address.Port[1], 0);
}

/// The number EPSV and EPRT give the control connection's network protocol: 1 IPv4, 2 IPv6.
ShortString NetworkProtocol(const TSessionContext& ctx)
{
    return ctx.Slot.DataAddress.IsIpv6() ? "2" : "1";
}

/// 522 for a data connection of another network protocol than the control connection's.
void RefuseNetworkProtocol(TSessionContext& ctx, const ShortString& useInstead)
{
    Reply(ctx.Conn, 522, "Network protocol not supported, use " + useInstead);
}

/// PASV and PORT name IPv4 addresses only: on an IPv6 control connection they are refused
/// with the command to use instead. True when refused.
bool RefusedOnIpv6(TSessionContext& ctx, const ShortString& useInstead)
{
    if (!ctx.Slot.DataAddress.IsIpv6())
        return false;
    RefuseNetworkProtocol(ctx, useInstead + ".");
    return true;
}

/// Sends the data connection to a port of the client's own address: never to a third host,
/// nor to a port of its system services (below 1024) unless the operator allows it, nor to
/// the daemon's own listening port, which would make the daemon connect to itself. False
/// (nothing changed) when refused.
bool PortToClient(TSessionContext& ctx, TSockAddr address, std::uint16_t port)
{
    SessionSlot& slot = ctx.Slot;
    // An address in a command names no interface: a link-local one means the client's own.
    address.ScopeId = slot.DataAddress.ScopeId;
    const bool systemPort = port < kFirstUnprivilegedPort && !ctx.Settings.Data.PortLowPorts;
    if (!address.SameHost(slot.DataAddress) || systemPort || port == ctx.Data.ControlPort())
        return false;
    TSockAddr target = slot.DataAddress;
    target.SetHostPort(port);
    ctx.Data.Port(target);
    slot.DataAddress = target;
    return true;
}

/// After EPSV ALL the client has promised to use EPSV only: the other data commands are refused.
bool RefusedAfterEpsvAll(TSessionContext& ctx)
{
    if (!ctx.EpsvAll)
        return false;
    Reply(ctx.Conn, 503, "Only EPSV after EPSV ALL.");
    return true;
}

/// Enters passive mode and answers with line(announced address) or the refusal.
template <class TLine> void EnterPassive(TSessionContext& ctx, TLine line)
{
    TSockAddr announced{};
    switch (ctx.Data.Passive(announced))
    {
    case TPassiveResult::prAlready:
        Reply(ctx.Conn, line.Code, line(announced));
        return;
    case TPassiveResult::prEntered:
        Reply(ctx.Conn, line.Code, line(announced));
        WriteUsageLog(ctx.Slot, "Entered passive mode.");
        return;
    case TPassiveResult::prNoThread:
        Reply(ctx.Conn, 550, "Unable to enter passive mode.");
        WriteUsageLog(ctx.Slot, "Unable to enter passive mode on request (EC:1).");
        return;
    case TPassiveResult::prNotBound:
        Reply(ctx.Conn, 550, "Unable to enter passive mode.");
        WriteUsageLog(ctx.Slot, "Unable to enter passive mode on request (EC:2).");
        return;
    }
}

struct TPasvLine
{
    static constexpr std::uint16_t Code = 227;
    ShortString operator()(const TSockAddr& announced) const
    {
        return "Entering Passive Mode (" + PassiveNumbers(announced) + ")";
    }
};

struct TEpsvLine
{
    static constexpr std::uint16_t Code = 229;
    ShortString operator()(const TSockAddr& announced) const
    {
        return "Entering Extended Passive Mode (|||" + IntToStrPad(announced.HostPort(), 0) + "|)";
    }
};

} // namespace

std::optional<std::array<std::uint8_t, 4>> ParseIpv4Text(std::string_view text)
{
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        const std::size_t end = i + 1 < bytes.size() ? text.find('.') : text.size();
        if (end == std::string_view::npos || end == 0 || end > 3)
            return std::nullopt;
        unsigned value = 0;
        for (const char c : text.substr(0, end))
        {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255)
            return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(value);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return bytes;
}

std::optional<TEprtArgument> ParseEprtArgument(std::string_view argument)
{
    if (argument.size() < 2)
        return std::nullopt;
    const char delimiter = argument.front();
    if (delimiter < 33 || delimiter > 126 || (delimiter >= '0' && delimiter <= '9'))
        return std::nullopt;
    std::string_view fields[3];
    std::string_view rest = argument.substr(1);
    for (std::string_view& field : fields)
    {
        const std::size_t end = rest.find(delimiter);
        if (end == std::string_view::npos)
            return std::nullopt;
        field = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    if (!rest.empty() || fields[0].size() != 1 || (fields[0][0] != '1' && fields[0][0] != '2'))
        return std::nullopt;
    const std::string_view portText = fields[2];
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned port = 0;
    for (const char c : portText)
        port = port * 10 + static_cast<unsigned>(c - '0');
    if (port == 0 || port > 65535 || fields[1].empty())
        return std::nullopt;
    return TEprtArgument{fields[0][0] - '0', std::string(fields[1]), static_cast<std::uint16_t>(port)};
}

std::optional<TSockAddr> ParseEprtAddress(const TEprtArgument& argument)
{
    if (argument.Family == 1)
    {
        const std::optional<std::array<std::uint8_t, 4>> bytes = ParseIpv4Text(argument.Address);
        return bytes ? std::optional(TSockAddr::Ipv4(*bytes)) : std::nullopt;
    }
    std::optional<TSockAddr> address = plat::ParseAddressText(argument.Address);
    if (argument.Family != 2 || !address || !address->IsIpv6())
        return std::nullopt;
    return address;
}

TPortArgument ParsePortArgument(const ShortString& argument)
{
    ShortString rest = argument;
    std::array<std::int32_t, kPortCutFields> fields{};
    for (std::int32_t& field : fields)
        field = StrToIntDef0(StrCutField(rest, ',').view());
    const std::int32_t p2 = StrToIntDef0(rest.view());

    TPortArgument parsed;
    for (int i = 0; i < kAddressBytes; ++i)
        parsed.Addr[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(fields[static_cast<std::size_t>(i)]);
    // Unsigned arithmetic: a p1 of any size wraps instead of overflowing, and the low 16
    // bits are the same.
    const auto high = static_cast<std::uint32_t>(fields[kAddressBytes]);
    parsed.Port = static_cast<std::uint16_t>(high * kPortHighFactor + static_cast<std::uint32_t>(p2));
    return parsed;
}

void HandlePort(TSessionContext& ctx)
{
    if (RefusedAfterEpsvAll(ctx) || RefusedOnIpv6(ctx, "EPRT"))
        return;
    const TPortArgument parsed = ParsePortArgument(ctx.Argument);
    if (!PortToClient(ctx, TSockAddr::Ipv4(parsed.Addr), parsed.Port))
    {
        SendReplyLine(ctx.Conn, ReplyEntry(501));
        return;
    }
    Reply(ctx.Conn, 200, "PORT command successful.");
}

void HandlePasv(TSessionContext& ctx)
{
    if (RefusedAfterEpsvAll(ctx) || RefusedOnIpv6(ctx, "EPSV"))
        return;
    EnterPassive(ctx, TPasvLine{});
}

void HandleEpsv(TSessionContext& ctx)
{
    const ShortString argument = StrUpperNordic(ctx.Argument);
    if (argument == "ALL")
    {
        ctx.EpsvAll = true;
        Reply(ctx.Conn, 200, "EPSV ALL command successful.");
        return;
    }
    // The data connection is of the control connection's protocol.
    const ShortString protocol = NetworkProtocol(ctx);
    if (!argument.empty() && argument != protocol)
    {
        RefuseNetworkProtocol(ctx, "(" + protocol + ")");
        return;
    }
    EnterPassive(ctx, TEpsvLine{});
}

void HandleEprt(TSessionContext& ctx)
{
    if (RefusedAfterEpsvAll(ctx))
        return;
    const std::optional<TEprtArgument> parsed = ParseEprtArgument(ctx.Argument.view());
    const ShortString protocol = NetworkProtocol(ctx);
    if (parsed && IntToStrPad(parsed->Family, 0) != protocol)
    {
        RefuseNetworkProtocol(ctx, "(" + protocol + ")");
        return;
    }
    const std::optional<TSockAddr> address = parsed ? ParseEprtAddress(*parsed) : std::nullopt;
    if (!address || !PortToClient(ctx, *address, parsed->Port))
    {
        SendReplyLine(ctx.Conn, ReplyEntry(501));
        return;
    }
    Reply(ctx.Conn, 200, "EPRT command successful.");
}

void HandleType(TSessionContext& ctx)
{
    ctx.Argument = StrUpperNordic(ctx.Argument);
    if (ctx.Argument == "A")
    {
        Reply(ctx.Conn, 200, "Transfer type is set to ASCII.");
        ctx.Slot.TransferType = ttAscii;
    }
    else if (ctx.Argument == "I")
    {
        Reply(ctx.Conn, 200, "Transfer type is set to IMAGE.");
        ctx.Slot.TransferType = ttImage;
    }
    else
        Reply(ctx.Conn, 504, "Transfer type \"" + ctx.Argument + "\" not implemented.");
}
