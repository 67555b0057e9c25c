// Standard output and the operator's terminal: whole-buffer writes to stdout, raw key input
// from stdin, and the terminal mode the daemon's console loop runs in.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace plat
{

/// Writes bytes to standard output with one write call (the remainder of a write cut short
/// by a signal or a full pipe follows at once). Failures are ignored: a closed or full
/// output must not stop the caller.
void WriteStdout(std::string_view bytes);

/// True when standard input is a terminal.
bool StdinIsTerminal();
/// True when standard input is a terminal that this process may read: its controlling
/// terminal with this process in the foreground, or a terminal it does not control. A
/// process in the background never reads (it would be stopped or get errors for trying).
bool StdinIsForegroundTerminal();

/// What ReadStdin found.
struct TStdinRead
{
    std::size_t Count = 0; // bytes placed in the buffer
    bool Ended = false;    // end of input or a read error: no more bytes will come
    bool Woken = false;    // WakeConsole() cut the wait short
};

/// Reads the bytes waiting on standard input, at most buffer.size(). Waits up to waitMs
/// milliseconds for the first byte (0: never waits; negative: waits without limit), or until
/// WakeConsole() is called. Count 0 and Ended false when nothing came within the wait.
TStdinRead ReadStdin(std::span<char> buffer, int waitMs);

/// Waits up to waitMs milliseconds, or until WakeConsole() is called; true when woken.
bool WaitForConsoleWake(int waitMs);
/// Cuts the console thread's current or next wait (ReadStdin, WaitForConsoleWake) short.
/// Async-signal-safe: stop signals call it.
void WakeConsole();

/// While it lives, a terminal on standard input delivers each key at once and does not
/// echo it (non-canonical, no-echo; signal keys such as Ctrl+C keep working). The previous
/// mode comes back on destruction, at process exit (exit()) and on a fatal signal. Does
/// nothing when standard input is not a terminal of the foreground process group, or while
/// another such object is active.
class TTerminalMode
{
public:
    TTerminalMode();
    ~TTerminalMode();
    TTerminalMode(const TTerminalMode&) = delete;
    TTerminalMode& operator=(const TTerminalMode&) = delete;

    /// True when this object switched the terminal (and will switch it back).
    bool Active() const { return active_; }

private:
    bool active_ = false;
};

} // namespace plat
