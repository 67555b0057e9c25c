// Process signals of the daemon: a vanished client never kills it (SIGPIPE ignored), and
// SIGTERM, SIGINT and SIGHUP ask the console loop for an orderly stop.
#pragma once

namespace plat
{

/// Ignores SIGPIPE and makes SIGTERM, SIGINT and SIGHUP set the stop request. False when a
/// handler could not be installed (the default action then stays).
bool InstallStopSignals();
/// True once one of the stop signals has arrived.
bool StopSignalReceived();
/// Forgets a stop signal that arrived (for a run that starts afresh in the same process).
void ClearStopSignal();

} // namespace plat
