// The console loop of the running server (ServerApp::Run): it starts the listener, releases
// idle sessions, reads the stop keys and stop signals, and finally stops the listener.
#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "server/daemon_sandbox.hpp"
#include "server/listener.hpp"
#include "server/metrics_start.hpp"
#include "server/run_as.hpp"
#include "server/server_app.hpp"
#include "server/tls_start.hpp"
#include "session/slot_table.hpp"
#include "support/console.hpp"
#include "support/file_helpers.hpp"
#include "support/metrics.hpp"
#include "support/strings.hpp"
#include "support/time_of_day.hpp"

namespace
{

constexpr std::chrono::milliseconds kSweepPause{500};
constexpr std::string_view kShutdownMarker = "VUSKDOWN";
/// How long the end of the run waits for released sessions to finish.
constexpr std::chrono::milliseconds kSessionEndWait{5000};


using Clock = std::chrono::steady_clock;

/// Releases every slot in use, each with its "Killing slot" line and the 221 line. One gate
/// deadline for all: sessions stuck on clients that read nothing cost that time once.
void KillAllSlots()
{
    const auto gateDeadline = Clock::now() + kGateWait;
    for (std::int32_t n = 0; n < kSlotCount; ++n)
    {
        const TSlotState state = SlotState(n);
        if (!state.InUse)
            continue;
        ConWriteLn("Killing slot " + IntToStrPad(n, 0) + ".");
        KillSlot(n, state.Generation, TEndHow::ehSayGoodbye, ShortString(), gateDeadline);
    }
}

/// Releases idle sessions, each with "Timeout" as its last log line.
void SweepSlots()
{
    const auto gateDeadline = Clock::now() + kGateWait;
    for (std::int32_t n = 0; n < kSlotCount; ++n)
    {
        const TSlotState state = SlotState(n);
        if (state.InUse && SecondsElapsed(state.LastActivity, SecondsOfDay()) > state.IdleTimeout)
            KillSlot(n, state.Generation, TEndHow::ehSayGoodbye, "Timeout", gateDeadline);
    }
}

enum class TKeyResult : std::uint8_t {
    krGoOn,
    krStop,
};

/// Handles the waiting key.
TKeyResult HandleKey()
{
    bool extended = false;
    char ch = 0;
    ConReadKey(extended, ch);
    if (!extended)
        return TKeyResult::krGoOn;
    if (ch == kScanAltQ)
    {
        const bool sessions = SlotsInUse() > 0;
        if (sessions)
            ConWriteLn("There are active connections, please press Alt+X to shutdown anyway");
        CreateEmptyFile(ShortString(kShutdownMarker));
        return sessions ? TKeyResult::krGoOn : TKeyResult::krStop;
    }
    if (ch == kScanAltX)
    {
        KillAllSlots();
        CreateEmptyFile(ShortString(kShutdownMarker));
        return TKeyResult::krStop;
    }
    return TKeyResult::krGoOn;
}

/// Handles keys as they arrive until the next sweep is due; krStop when one stops the server
/// or a stop signal came.
TKeyResult KeysUntil(Clock::time_point nextSweep)
{
    for (;;)
    {
        if (plat::StopSignalReceived())
            return TKeyResult::krStop;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextSweep - Clock::now());
        if (left.count() <= 0)
            return TKeyResult::krGoOn;
        if (ConWaitForKey(left) && HandleKey() == TKeyResult::krStop)
            return TKeyResult::krStop;
    }
}

} // namespace

int ServerApp::Run()
{
    // Who the daemon serves as is settled before anything is bound; the sandbox comes before
    // the first other thread, which inherits it like every thread and site script after it.
    NoteStartTime();
    const TRunAsDecision runAs = DecideRunAs(RunAs);
    if (runAs.Refused)
        return kExitCannotBecomeUser;
    // The key is read before the rights are given up and the sandbox closes.
    std::shared_ptr<plat::TTlsCertStore> certs;
    if (!LoadTlsCertificates(*this, certs))
        return kExitTlsUnusable;
    EnterDaemonSandbox(*this);

    plat::InstallStopSignals();
    // Keys arrive one by one and unechoed while the server runs; the old mode comes back
    // however the run ends.
    std::optional<plat::TTerminalMode> keys(std::in_place);

    TListenerSettings settings;
    settings.Port = Port;
    settings.Address = ListenAddress;
    settings.DefaultTimeout = DefaultTimeout;
    settings.ListenBacklog = ListenBacklog;
    settings.Timing.AcceptPause = std::chrono::milliseconds(std::max<std::int32_t>(AcceptPauseMs, 0));
    settings.Session.CommandTimeout = CommandTimeout;
    settings.Session.ScriptTimeout = ScriptTimeout;
    settings.Session.InstancePort = Port;
    settings.Session.OpenWait = OpenWait;
    settings.Session.Greeting = TitleLine();
    settings.Session.ReverseLookup = ReverseLookup != 0;
    settings.Session.DnsTimeout = DnsTimeout;
    settings.Session.LoginFailDelay = LoginFailDelay;
    settings.Session.MaxLoginFailures = MaxLoginFailures;
    settings.Session.Data = DataSettings;
    settings.Session.Extensions = Extensions == 1;
    settings.Session.Tls = SessionTlsSettings(*this, certs);
    settings.Session.Proxy = SessionProxySettings(*this);
    settings.Session.Guard = MakeAddressGuard(*this);
    // The implicit TLS port is bound first: the daemon's own port gives up root once bound.
    std::optional<TListener> implicitListener;
    if (Tls.Mode != 0 && Tls.ImplicitPort > 0)
    {
        TListenerSettings implicitSettings = settings;
        implicitSettings.Port = Tls.ImplicitPort;
        implicitSettings.ImplicitTls = true;
        implicitSettings.Session.Tls.Implicit = true;
        implicitListener.emplace(std::move(implicitSettings));
        if (!implicitListener->Start())
            return 0;
        implicitListener->WaitBound();
    }
    // Bound here, while the daemon may still bind any port; the thread starts serving at once.
    const std::unique_ptr<TMetricsEndpoint> metrics = StartMetricsEndpoint(*this);
    if (runAs.Become)
        settings.AfterBind = [user = *runAs.Become] { return BecomeRunAsUser(user); };
    TListener listener(std::move(settings));
    if (!listener.Start())
        return 0;

    int exitCode = 0;
    for (;;)
    {
        const auto nextSweep = Clock::now() + kSweepPause;
        // A shutdown request releases every session, like Alt+X, without the marker file.
        if (ShutdownRequested())
            break;
        SweepSlots();
        if (const std::optional<int> code = listener.ExitRequest())
        {
            exitCode = *code;
            break;
        }
        if (const std::optional<int> code = implicitListener ? implicitListener->ExitRequest() : std::nullopt)
        {
            exitCode = *code;
            break;
        }
        // A stop signal ends the server like Alt+X, without the marker file.
        if (KeysUntil(nextSweep) == TKeyResult::krStop)
            break;
    }
    // No session may start after the last one has been released: the listener stops first,
    // then every session still in use is released, those it accepted meanwhile too.
    listener.Stop();
    if (implicitListener)
        implicitListener->Stop();
    EndAllSessions(kSessionEndWait, exitCode, [&keys] { keys.reset(); });
    return exitCode;
}

void EndAllSessions(std::chrono::milliseconds limit, int exitCode, const std::function<void()>& beforeExit)
{
    KillAllSlots();
    if (WaitForSessionThreads(limit))
        return;
    // A session thread that does not end must not meet the process's own clean-up. The
    // console and the usage log are written line by line, so nothing is lost here.
    if (beforeExit)
        beforeExit();
    plat::EndProcessNow(exitCode);
}
