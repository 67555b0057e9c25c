// The session thread: greeting, then command lines read, cleaned, echoed, split and
// dispatched until QUIT; a session that is released from outside leaves without a word.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/net.hpp"
#include "session/commands.hpp"
#include "session/slot_table.hpp"
#include "session/tls_session.hpp"
#include "support/strings.hpp"
#include "support/time_of_day.hpp"

namespace
{

constexpr unsigned char kFirstKept = 32; // blank

/// Only control bytes are trimmed from the ends: bytes above 127 are letters of names (a
/// name ending in national characters must reach the command whole).
bool Kept(char c)
{
    return static_cast<unsigned char>(c) >= kFirstKept;
}

} // namespace

ShortString CleanLine(const ShortString& line)
{
    std::size_t first = 0;
    std::size_t last = line.size();
    while (first < last && !Kept(line[first]))
        ++first;
    while (last > first && !Kept(line[last - 1]))
        --last;
    return line.Substr(first, last - first);
}

void SplitLine(TSessionContext& ctx)
{
    const std::size_t blank = ctx.Line.Find(' ');
    if (blank == ShortString::npos)
    {
        ctx.Command = StrUpperNordic(ctx.Line);
        ctx.Argument.clear();
        return;
    }
    ctx.Command = StrUpperNordic(ctx.Line.Substr(0, blank));
    ctx.Argument = ctx.Line.Substr(blank + 1);
}

void SessionThread(SessionSlot& slot, std::shared_ptr<TControlConnection> conn,
                   const TSessionSettings& settings)
{
    TControlConnection& link = *conn;
    // A client that reads no replies gets as long to make room as to send a line.
    link.SetSendLimit(std::chrono::seconds(std::max<std::int32_t>(settings.CommandTimeout, 0)));
    // The name is looked up here, not by the listener: a slow resolver delays this client
    // only, never the admission of the others.
    std::optional<std::string> name;
    if (settings.ReverseLookup)
        name = plat::ReverseLookup(slot.DataAddress, std::chrono::seconds(std::max<std::int32_t>(settings.DnsTimeout, 1)),
                                   link.StopToken());
    if (link.Ended())
        return;
    if (name)
    {
        auto held = LockSlotTable(); // others read it for SITE WHO
        slot.HostName = ShortString(*name);
    }
    const ShortString host = name ? ShortString(*name) : ShortString("hostname not found");
    const ShortString client = host + " [" + plat::AddressText(slot.DataAddress) + "]";
    SessionConsoleLine(link, "ftp request from " + client + " - accepted socket " + IntToStrPad(slot.CtlSocket, 0));
    WriteUsageLog(slot, "Connection from " + client);
    // On the implicit port the greeting is the first line through TLS.
    if (settings.Tls.Implicit && !StartControlTls(slot, link, settings))
        return;
    Reply(link, 220, settings.Greeting);
    slot.TransferType = 0;

    // Lives as long as the session thread: its accept thread is joined before the session ends.
    const TSockAddr localAddress = link.Socket().LocalAddress().value_or(TSockAddr{});
    const std::int32_t slotNo = slot.SlotNo;
    const std::uint32_t generation = link.Generation();
    TDataConnection data(settings.Data, slot.DataAddress, localAddress, link.StopToken(),
                         [slotNo, generation](const ShortString& text) { WriteUsageLog(slotNo, generation, text); });
    TSessionContext ctx{.Slot = slot, .Conn = link, .Settings = settings, .Data = data};
    do
    {
        if (!ReadControlLine(link, ctx.Line, settings.CommandTimeout))
            ctx.Line = "QUIT";
        if (link.Ended())
            return;
        ctx.Line = CleanLine(ctx.Line);
        // Password lines never reach the console.
        if (StrUpperNordic(ctx.Line.Substr(0, 4)) != "PASS")
            SessionConsoleLine(link, IntToStrPad(slot.CtlSocket, 0) + ": " + ctx.Line);
        if (ctx.Line.empty())
            ctx.Line = "NOOP";
        SplitLine(ctx);
        slot.LastActivity = SecondsOfDay();
        Dispatch(ctx);
        if (link.Ended())
            return;
    } while (ctx.Command != "QUIT");

    // The data connection's last lines (refused passive connections) come before the logout.
    data.Stop();
    WriteUsageLog(slot, "User logged out");
    KillSlot(slot.SlotNo, link.Generation(), TEndHow::ehQuitAnswered);
}
