// The console loop of the running server (ServerApp::Run): it starts the listener, releases
// idle sessions, reads the stop keys and stop signals, and finally stops the listener.
#include <chrono>
#include <thread>

#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "server/listener.hpp"
#include "server/server_app.hpp"
#include "session/slot_table.hpp"
#include "support/console.hpp"
#include "support/file_helpers.hpp"
#include "support/strings.hpp"
#include "support/time_of_day.hpp"

namespace
{

constexpr std::chrono::milliseconds kSweepPause{500};
constexpr char kScanAltQ = 16;
constexpr char kScanAltX = 45;
constexpr std::string_view kShutdownMarker = "VUSKDOWN";
/// How long the end of the run waits for released sessions to finish.
constexpr std::chrono::milliseconds kSessionEndWait{5000};

/// Releases every slot in use, each with its "Killing slot" line and the 221 line.
void KillAllSlots()
{
    for (std::int32_t n = 0; n < kSlotCount; ++n)
    {
        const TSlotState state = SlotState(n);
        if (!state.InUse)
            continue;
        ConWriteLn("Killing slot " + IntToStrPad(n, 0) + ".");
        KillSlot(n, state.Generation, TEndHow::ehSayGoodbye);
    }
}

/// Releases idle sessions; true when a session asked for the server to stop (every slot
/// has then been released).
bool SweepSlots()
{
    for (std::int32_t n = 0; n < kSlotCount; ++n)
    {
        const TSlotState state = SlotState(n);
        if (state.InUse && SecondsElapsed(state.LastActivity, SecondsOfDay()) > state.IdleTimeout)
        {
            WriteUsageLog(n, state.Generation, "Timeout");
            KillSlot(n, state.Generation, TEndHow::ehSayGoodbye);
        }
        if (state.ShutdownRequest)
        {
            KillAllSlots();
            return true;
        }
    }
    return false;
}

/// Handles a waiting key, if any; true when the server is to stop.
bool HandleKey()
{
    if (!ConKeyPressed())
        return false;
    bool extended = false;
    char ch = 0;
    ConReadKey(extended, ch);
    if (!extended)
        return false;
    if (ch == kScanAltQ)
    {
        const bool sessions = SlotsInUse() > 0;
        if (sessions)
            ConWriteLn("There are active connections, please press Alt+X to shutdown anyway");
        CreateEmptyFile(ShortString(kShutdownMarker));
        return !sessions;
    }
    if (ch == kScanAltX)
    {
        KillAllSlots();
        CreateEmptyFile(ShortString(kShutdownMarker));
        return true;
    }
    return false;
}

} // namespace

int ServerApp::Run()
{
    plat::InstallStopSignals();
    // Keys arrive one by one and unechoed while the server runs; the old mode comes back
    // however the run ends.
    plat::TTerminalMode keys;

    TListenerSettings settings;
    settings.Port = Port;
    settings.DefaultTimeout = DefaultTimeout;
    settings.Session.CommandTimeout = CommandTimeout;
    settings.Session.ScriptTimeout = ScriptTimeout;
    settings.Session.Greeting = TitleLine();
    settings.Session.Data = DataSettings;
    TListener listener(std::move(settings));
    if (!listener.Start())
        return 0;

    int exitCode = 0;
    for (;;)
    {
        if (SweepSlots())
            break;
        // A stop signal ends the server like Alt+X, without the marker file.
        if (plat::StopSignalReceived())
        {
            KillAllSlots();
            break;
        }
        if (const std::optional<int> code = listener.ExitRequest())
        {
            exitCode = *code;
            break;
        }
        if (HandleKey())
            break;
        std::this_thread::sleep_for(kSweepPause);
    }
    listener.Stop();
    WaitForSessionThreads(kSessionEndWait);
    return exitCode;
}
