// Process signals of the daemon: SIGPIPE and the terminal job-control signals ignored;
// SIGTERM, SIGINT and SIGHUP set a flag and wake the console loop, which reads the flag.
#include "platform/signals.hpp"

#include "platform/terminal.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace plat
{

namespace
{

std::atomic<bool> gStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int)
{
    gStopRequested.store(true);
    WakeConsole();
}

} // namespace

bool InstallStopSignals()
{
    bool ok = true;
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A daemon started in the background of a terminal would be stopped by SIGTTIN or
    // SIGTTOU as soon as it touched the terminal, and serve nobody until resumed.
    for (int sig : std::array{SIGPIPE, SIGTTIN, SIGTTOU})
        ok = ::sigaction(sig, &ignore, nullptr) == 0 && ok;

    struct sigaction stop
    {
    };
    stop.sa_handler = OnStopSignal;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    for (int sig : std::array{SIGTERM, SIGINT, SIGHUP})
        ok = ::sigaction(sig, &stop, nullptr) == 0 && ok;
    return ok;
}

bool StopSignalReceived()
{
    return gStopRequested.load();
}

void ClearStopSignal()
{
    gStopRequested.store(false);
}

void EndProcessNow(int code)
{
    ::_exit(code);
}

} // namespace plat
