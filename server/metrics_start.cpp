// The metrics endpoint at start-up: the listening socket, the console line, and the text of
// each scrape (the counters, with the slots in use and the sessions waiting at the password
// gate read at that moment).
#include "server/metrics_start.hpp"

#include <chrono>

#include "accounts/passwords.hpp"
#include "session/slot_table.hpp"
#include "support/console.hpp"
#include "support/metrics.hpp"
#include "support/strings.hpp"
#include "support/work_gate.hpp"

namespace
{

/// Connections the system holds for the endpoint until its thread takes them.
constexpr int kMetricsBacklog = 64;

/// Why a bind failed, for the console line.
ShortString BindFailure(plat::TNetError err)
{
    switch (err)
    {
    case plat::neAddrInUse:
        return "it is already in use";
    case plat::neAddrNotAvail:
        return "no interface has that address";
    default:
        return "error " + IntToStrPad(plat::LastNetErrorNumber(), 0);
    }
}

} // namespace

std::string CurrentMetricsText()
{
    TMetricsSnapshot snapshot = MetricsNow();
    snapshot.SlotsInUse = SlotsInUseNow();
    snapshot.PasswordChecksWaiting = DerivationGate().WaitingNow();
    return MetricsText(snapshot);
}

std::unique_ptr<TMetricsEndpoint> StartMetricsEndpoint(const ServerApp& app)
{
    if (app.Metrics.Port == 0)
        return nullptr;
    TSockAddr address = app.Metrics.Address;
    address.SetHostPort(static_cast<std::uint16_t>(app.Metrics.Port));
    // An IPv6 address goes in brackets in a URL, and reads best that way beside a port.
    std::string host = plat::AddressText(address);
    if (address.IsIpv6())
    {
        host.insert(host.begin(), '[');
        host.push_back(']');
    }
    const ShortString where = "Metrics port " + IntToStrPad(app.Metrics.Port, 0) + " on " + ShortString(host);
    const ShortString without = "; the daemon goes on without metrics.";

    plat::TSocket socket = plat::TSocket::CreateTcp(static_cast<TAddrFamily>(address.Family));
    plat::TNetError err = socket.IsOpen() ? plat::neOk : plat::neNoResources;
    if (err == plat::neOk)
        socket.SetReuseAddress();
    if (err == plat::neOk)
        err = socket.Bind(address);
    if (err != plat::neOk)
    {
        ConWriteLn(where + " cannot be bound: " + BindFailure(err) + without);
        return nullptr;
    }
    if (socket.Listen(kMetricsBacklog) != plat::neOk || socket.SetNonBlocking() != plat::neOk)
    {
        ConWriteLn(where + " cannot listen: " + BindFailure(plat::neGeneral) + without);
        return nullptr;
    }
    TMetricsEndpointSettings settings;
    settings.RequestLimit = std::chrono::seconds(app.Metrics.Timeout);
    settings.MaxConnections = kMetricsConnections;
    settings.Render = CurrentMetricsText;
    auto endpoint = std::make_unique<TMetricsEndpoint>(std::move(socket), std::move(settings));
    if (!endpoint->Start())
    {
        ConWriteLn(where + ": the thread cannot start" + without);
        return nullptr;
    }
    ConWriteLn("Metrics on http://" + ShortString(host) + ":" + IntToStrPad(app.Metrics.Port, 0) +
               "/metrics");
    return endpoint;
}
