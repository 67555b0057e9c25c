// The session thread: greeting, then command lines read, cleaned, echoed, split and
// dispatched until QUIT; a session that is released from outside leaves without a word.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/net.hpp"
#include "session/commands.hpp"
#include "session/connection_intake.hpp"
#include "session/slot_table.hpp"
#include "session/tls_session.hpp"
#include "session/transfer_watch.hpp"
#include "support/strings.hpp"
#include "support/time_of_day.hpp"

namespace
{

constexpr unsigned char kFirstKept = 32; // blank

// Telnet commands a client may put in front of a command line (RFC 854): "interpret as
// command", then the command byte; the option commands carry one byte more.
constexpr unsigned char kIac = 0xFF;
constexpr unsigned char kFirstCommand = 0xF0;       // SE; DM is 0xF2, IP 0xF4
constexpr unsigned char kFirstOptionCommand = 0xFB; // WILL, WONT, DO, DONT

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

ShortString StripTelnetCommands(const ShortString& line)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(line[i]); };
    std::size_t first = 0;
    while (first < line.size())
    {
        const unsigned char c = at(first);
        if (c == kIac)
        {
            // With the command byte after it (IP, DM, or IAC again for a doubled one), and
            // the option byte of WILL, WONT, DO and DONT.
            const bool option =
                first + 1 < line.size() && at(first + 1) >= kFirstOptionCommand && at(first + 1) != kIac;
            first += option ? 3 : 2;
        }
        else if (c < kFirstKept || c >= kFirstCommand)
            ++first; // a control byte, or a command byte whose IAC went ahead as urgent data
        else
            break;
    }
    return line.Substr(std::min(first, line.size()));
}

ShortString CommandLine(const ShortString& received, const TSessionSettings& settings)
{
    // The Telnet interrupt and synch that an abort may come after (IAC IP, IAC DM) stand in
    // front of the word; without the extensions they stay, as they always did.
    return CleanLine(settings.Extensions ? StripTelnetCommands(received) : received);
}

ShortString CommandWordOf(const ShortString& line)
{
    return StrUpperNordic(line.Substr(0, line.Find(' ')));
}

void SplitLine(TSessionContext& ctx)
{
    const std::size_t blank = ctx.Line.Find(' ');
    ctx.Command = CommandWordOf(ctx.Line);
    if (blank == ShortString::npos)
        ctx.Argument.clear();
    else
        ctx.Argument = ctx.Line.Substr(blank + 1);
}

void EchoCommandLine(TControlConnection& conn, const SessionSlot& slot, const ShortString& line)
{
    // Password lines never reach the console.
    if (StrUpperNordic(line.Substr(0, 4)) != "PASS")
        SessionConsoleLine(conn, IntToStrPad(slot.CtlSocket, 0) + ": " + line);
}

void SessionThread(SessionSlot& slot, std::shared_ptr<TControlConnection> conn,
                   const TSessionSettings& settings)
{
    TControlConnection& link = *conn;
    // A client that reads no replies gets as long to make room as to send a line.
    link.SetSendLimit(std::chrono::seconds(std::max<std::int32_t>(settings.CommandTimeout, 0)));
    // An abort sent as urgent data (the whole line, or the Telnet synch before it) must stay
    // in the stream, where the line reader and a transfer's watch find it.
    if (settings.Extensions)
        link.Socket().SetOobInline();
    // The PROXY header, and the bans and limits of the client's address, come before anything
    // is said about the connection; the lease keeps its place as long as the session runs.
    TAddressLease place;
    if (!AdmitConnection(slot, link, settings, place))
        return;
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
    // Declared before the data connection, which uses it to the end.
    TTransferWatch watch(link, slot);
    TDataConnection data(settings.Data, slot.DataAddress, localAddress, link.StopToken(),
                         [slotNo, generation](const ShortString& text) { WriteUsageLog(slotNo, generation, text); });
    TSessionContext ctx{.Slot = slot, .Conn = link, .Settings = settings, .Data = data, .Place = &place};
    // With the extensions a transfer reads the control connection while it runs: ABOR and
    // STAT are answered at once.
    if (settings.Extensions)
    {
        data.SetWatch(&watch);
        ctx.Watch = &watch;
    }
    do
    {
        if (!ReadControlLine(link, ctx.Line, settings.CommandTimeout))
            ctx.Line = "QUIT";
        if (link.Ended())
            return;
        ctx.Line = CommandLine(ctx.Line, settings);
        EchoCommandLine(link, slot, ctx.Line);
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
