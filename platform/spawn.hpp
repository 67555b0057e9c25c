// Child processes (the site script): started from an argument vector and an environment of
// our own, never through a shell command line; waited for without spinning; always reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace plat
{

/// How a wait for a child process ended.
enum class TChildWait : std::uint8_t {
    cwExited,   // the child has ended and been reaped
    cwTimedOut, // the time limit passed; the child still runs
    cwStopped,  // the stop token was triggered; the child still runs
};

/// A running child process in a process group of its own. Destroying (or Terminate) a child
/// that still runs sends its group SIGTERM, SIGKILL after a grace time, and reaps it.
class TChildProcess
{
public:
    TChildProcess() = default;
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    TChildProcess(TChildProcess&& other) noexcept;
    TChildProcess& operator=(TChildProcess&& other) noexcept;
    ~TChildProcess();

    /// True while the child has been started and not yet reaped.
    bool Running() const { return pid_ > 0; }
    /// Waits until the child ends (it is then reaped), limit passes (none: no limit) or stop
    /// is triggered, whichever comes first. Returns cwExited at once for a child not running.
    TChildWait Wait(std::stop_token stop, std::optional<std::chrono::milliseconds> limit);
    /// Sends SIGTERM to the child's process group and to the child itself, and waits up to
    /// grace for both to end, reaping the child. A group not empty by then gets SIGKILL,
    /// whether or not the child itself has ended; so does the child while it is not reaped,
    /// even when it has left its group. The reap after SIGKILL has a deadline too: a child
    /// that still has not ended is given up (no longer Running). Nothing when not running.
    void Terminate(std::chrono::milliseconds grace);

    /// Starts program with args (args[0] is what the program sees as its name) and exactly
    /// the entries of env ("NAME=value"). The child's standard input, output and error are
    /// /dev/null, it inherits no other descriptor, starts with every signal at its default
    /// and none blocked, and leads a new process group. Not running when the start failed
    /// (program missing or not executable, no more processes).
    static TChildProcess Start(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env);

private:
    /// Waits up to timeoutMs (negative: no limit) for the child to end, or for wakeFd (when
    /// not negative) to become readable; true when the child has ended and been reaped.
    bool WaitForEnd(int timeoutMs, int wakeFd);
    /// Collects the ended child (waitpid) and forgets it.
    void Reap();
    /// Forgets the child without collecting it.
    void Forget();

    int pid_ = -1;
    int pidfd_ = -1; // readable once the child has ended; -1 when the kernel offers none
};

/// The value of a variable of the daemon's own environment; nothing when it is not set.
std::optional<std::string> EnvironmentValue(const char* name);

} // namespace plat
