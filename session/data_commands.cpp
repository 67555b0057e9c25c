// PORT, PASV and TYPE: the session's data connection set up in active or passive mode, and
// the transfer type the 150 replies name.
#include <array>
#include <cstdint>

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

} // namespace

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
    SessionSlot& slot = ctx.Slot;
    const TPortArgument parsed = ParsePortArgument(ctx.Argument);
    // The data connection goes to the client itself, never to a third host; and not to a
    // port of its system services (below 1024) unless the operator allows it, nor to the
    // daemon's own listening port, which would make the daemon connect to itself.
    const bool systemPort = parsed.Port < kFirstUnprivilegedPort && !ctx.Settings.Data.PortLowPorts;
    if (parsed.Addr != slot.DataAddress.Addr || systemPort || parsed.Port == ctx.Data.ControlPort())
    {
        SendReplyLine(ctx.Conn, ReplyEntry(501));
        return;
    }
    TSockAddr target = slot.DataAddress;
    target.SetHostPort(parsed.Port);
    ctx.Data.Port(target);
    slot.DataAddress = target;
    Reply(ctx.Conn, 200, "PORT command successful.");
}

void HandlePasv(TSessionContext& ctx)
{
    TSockAddr announced{};
    switch (ctx.Data.Passive(announced))
    {
    case TPassiveResult::prAlready:
        Reply(ctx.Conn, 227, "Entering Passive Mode (" + PassiveNumbers(announced) + ")");
        return;
    case TPassiveResult::prEntered:
        Reply(ctx.Conn, 227, "Entering Passive Mode (" + PassiveNumbers(announced) + ")");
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
