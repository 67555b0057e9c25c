// A new connection's client address: read from the PROXY header behind a load balancer, then
// admitted or refused by the instance's bans and sessions per address; failed logins counted
// against it.
#include "session/connection_intake.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/net.hpp"
#include "session/proxy_header.hpp"
#include "session/replies.hpp"
#include "session/slot_table.hpp"
#include "support/metrics.hpp"
#include "support/strings.hpp"

namespace
{

using Clock = std::chrono::steady_clock;

/// "[a.b.c.d]", or the IPv6 text in brackets.
ShortString Bracketed(const TSockAddr& address)
{
    return ShortString("[") + plat::AddressText(address) + "]";
}

std::string RefusalText(TProxyRefusal why)
{
    switch (why)
    {
    case TProxyRefusal::prNoHeader:
        return "no PROXY header";
    case TProxyRefusal::prTooLong:
        return "PROXY header too long";
    case TProxyRefusal::prMalformed:
    case TProxyRefusal::prNone:
        break;
    }
    return "malformed PROXY header";
}

/// What waiting for the header came to.
struct THeaderResult
{
    bool Taken = false;
    /// The client the header names; nothing: the connection's own peer.
    std::optional<TSockAddr> Source;
    /// Why there is none, for the log line (empty when the session was ended meanwhile).
    std::string Refusal;
};

THeaderResult HeaderRefused(std::string why)
{
    THeaderResult result;
    result.Refusal = std::move(why);
    return result;
}

THeaderResult HeaderTaken(const std::optional<TSockAddr>& source)
{
    THeaderResult result;
    result.Taken = true;
    result.Source = source;
    return result;
}

/// Takes count bytes that a peek has shown to be waiting.
bool Take(plat::TSocket& socket, std::uint8_t* into, std::size_t count)
{
    while (count > 0)
    {
        std::size_t got = 0;
        if (socket.Receive(into, count, got) != plat::neOk || got == 0)
            return false;
        into += got;
        count -= got;
    }
    return true;
}

/// Reads the header off the control socket, never a byte past its end: what follows belongs
/// to the session (on the implicit TLS port, the client's first TLS record). Bytes are looked
/// at before they are taken, and taken only when they are certainly the header's.
THeaderResult ReadHeader(TControlConnection& link, std::chrono::milliseconds timeout)
{
    plat::TSocket& socket = link.Socket();
    const Clock::time_point deadline = Clock::now() + timeout;
    std::array<std::uint8_t, kProxyHeaderMaxLength> bytes{};
    std::size_t have = 0;
    for (;;)
    {
        std::size_t seen = 0;
        const plat::TNetError err = socket.Peek(bytes.data() + have, bytes.size() - have, seen);
        if (link.Ended())
            return {};
        if (err == plat::neOk && seen > 0)
        {
            const TProxyHeaderRead read = ReadProxyHeader(std::span(bytes.data(), have + seen));
            if (read.State == TProxyHeaderState::phRefused)
                return HeaderRefused(RefusalText(read.Refusal));
            // All of an incomplete header's bytes are its own; of a complete one, up to its end.
            const std::size_t take = read.State == TProxyHeaderState::phComplete ? read.Length - have : seen;
            if (!Take(socket, bytes.data() + have, take))
                return HeaderRefused("PROXY header cut short");
            have += take;
            if (read.State == TProxyHeaderState::phComplete)
                return HeaderTaken(read.Source);
            continue;
        }
        if (err != plat::neWouldBlock)
            return HeaderRefused(have == 0 ? "closed without a PROXY header" : "PROXY header cut short");
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
        {
            const auto limit = std::chrono::ceil<std::chrono::seconds>(timeout).count();
            return HeaderRefused("no complete PROXY header within " + std::to_string(limit) +
                                 (limit == 1 ? " second" : " seconds"));
        }
        socket.WaitReadable(static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    }
}

/// How a refused connection is told.
enum class TRefusalWords : std::uint8_t {
    rwQuiet,      // closed without a word (the PROXY protocol comes before the greeting)
    rwUnavailable // the 421 line, unless TLS must come first (the implicit port)
};

/// Ends the connection refused for reason: its console line, the 421 line when words say so,
/// and the usage-log line as the claim's last (none when logged is false).
void Refuse(SessionSlot& slot, TControlConnection& link, const TSessionSettings& settings,
            const TSockAddr& address, const std::string& reason, TRefusalWords words, bool logged)
{
    SessionConsoleLine(link, "ftp request from " + Bracketed(address) + " refused: " + reason + ".");
    if (words == TRefusalWords::rwUnavailable && !settings.Tls.Implicit)
        link.SendClosing(ReplyEntry(421));
    // Written here, before the release: once the session's stop is requested, a log held by
    // another session at that moment would no longer be waited for, and the line would be lost.
    if (logged)
        WriteUsageLog(slot, "Connection from " + Bracketed(address) + " refused: " + reason + ".");
    KillSlot(slot.SlotNo, link.Generation(), TEndHow::ehQuitAnswered, ShortString(),
             Clock::now() + kGateWait);
}

/// The PROXY header of a listed peer sets the slot's client address. False when refused.
bool TakeProxyHeader(SessionSlot& slot, TControlConnection& link, const TSessionSettings& settings)
{
    const TSockAddr peer = slot.DataAddress;
    std::string refusal = "not a proxy listed in proxy_from";
    if (AnyPrefixHolds(settings.Proxy.From, peer))
    {
        const THeaderResult header = ReadHeader(link, settings.Proxy.Timeout);
        if (link.Ended())
            return false;
        if (header.Taken)
        {
            // The header's port with its address: PORT may change it, as it changes the peer's.
            if (header.Source)
                slot.DataAddress = *header.Source;
            return true;
        }
        refusal = header.Refusal;
    }
    CountRefusal(rfProxy);
    Refuse(slot, link, settings, peer, refusal, TRefusalWords::rwQuiet, true);
    return false;
}

} // namespace

bool AdmitConnection(SessionSlot& slot, TControlConnection& link, const TSessionSettings& settings,
                     TAddressLease& lease)
{
    if (settings.Proxy.On && !TakeProxyHeader(slot, link, settings))
        return false;
    if (!settings.Guard)
        return true;
    switch (settings.Guard->Enter(slot.DataAddress, Clock::now(), lease))
    {
    case TAdmission::adAdmitted:
        return true;
    case TAdmission::adBanned:
        // The ban was logged once when it began; its refusals go to the console only.
        CountRefusal(rfBan);
        Refuse(slot, link, settings, slot.DataAddress, "address banned", TRefusalWords::rwUnavailable, false);
        return false;
    case TAdmission::adTooMany: {
        CountRefusal(rfPerAddress);
        const std::int32_t limit = settings.Guard->Settings().MaxPerAddress;
        Refuse(slot, link, settings, slot.DataAddress,
               std::to_string(limit) + (limit == 1 ? " session" : " sessions") + " from this address already",
               TRefusalWords::rwUnavailable, true);
        return false;
    }
    }
    return false;
}

void NoteFailedLogin(SessionSlot& slot, TControlConnection& link, const TSessionSettings& settings)
{
    if (!settings.Guard || !settings.Guard->NoteFailure(slot.DataAddress, Clock::now()))
        return;
    const TAddressGuardSettings& rules = settings.Guard->Settings();
    const ShortString line = ShortString("Address ") + plat::AddressText(slot.DataAddress) + " banned for " +
                             IntToStrPad(static_cast<std::int32_t>(rules.BanTime.count()), 0) +
                             " seconds after " + IntToStrPad(rules.BanAfterFailures, 0) + " failed logins.";
    SessionConsoleLine(link, line);
    WriteUsageLog(slot, line);
}
