// Process signals of the daemon: a vanished client never kills it (SIGPIPE ignored), terminal
// job control never stops it, SIGTERM, SIGINT and SIGHUP ask the console loop for an orderly
// stop; and the immediate end of a process that cannot stop in order.
#pragma once

namespace plat
{

/// Ignores SIGPIPE, SIGTTIN and SIGTTOU, and makes SIGTERM, SIGINT and SIGHUP set the stop
/// request and wake the console thread. False when a handler could not be installed (the
/// default action then stays).
bool InstallStopSignals();
/// True once one of the stop signals has arrived.
bool StopSignalReceived();
/// Forgets a stop signal that arrived (for a run that starts afresh in the same process).
void ClearStopSignal();

/// Ends the process at once with code: no destructors, no exit handlers. For a stop that
/// finds threads it cannot end; whatever must survive has to be written out before.
[[noreturn]] void EndProcessNow(int code);

} // namespace plat
