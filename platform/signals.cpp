// Process signals of the daemon: SIGPIPE ignored; SIGTERM, SIGINT and SIGHUP only set a flag
// that the console loop reads at its next sweep.
#include "platform/signals.hpp"

#include <signal.h>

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
    ok = ::sigaction(SIGPIPE, &ignore, nullptr) == 0 && ok;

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

} // namespace plat
