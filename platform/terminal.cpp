// Standard output and the operator's terminal: whole-buffer writes to stdout, raw key input
// from stdin, and the terminal mode the daemon's console loop runs in.
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace plat
{

void WriteStdout(std::string_view bytes)
{
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0)
    {
        const ssize_t put = ::write(STDOUT_FILENO, p, left);
        if (put > 0)
        {
            p += put;
            left -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // Someone made the shared output non-blocking: wait a little for room, then give up
            // rather than hold the writing thread.
            pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) > 0)
                continue;
        }
        return;
    }
}

bool StdinIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

bool StdinIsForegroundTerminal()
{
    if (::isatty(STDIN_FILENO) != 1)
        return false;
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    return foreground == -1 || foreground == ::getpgrp();
}

namespace
{

/// A pipe whose read end the console thread watches; a byte written wakes it. Made before
/// main, so the signal handlers only ever write to it.
struct TWakePipe
{
    int Read = -1;
    int Write = -1;
    TWakePipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0)
        {
            Read = fds[0];
            Write = fds[1];
        }
    }
    /// Takes every wake byte; true when there was one.
    bool Drain() const
    {
        char sink[64];
        bool any = false;
        while (::read(Read, sink, sizeof sink) > 0)
            any = true;
        return any;
    }
};
const TWakePipe gWake;

} // namespace

void WakeConsole()
{
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already holds a wake.
    [[maybe_unused]] const ssize_t put = ::write(gWake.Write, &byte, 1);
    errno = savedErrno;
}

bool WaitForConsoleWake(int waitMs)
{
    pollfd pfd{gWake.Read, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, waitMs < 0 ? -1 : waitMs);
    return (ready > 0 && gWake.Drain()) || (ready < 0 && errno == EINTR);
}

TStdinRead ReadStdin(std::span<char> buffer, int waitMs)
{
    TStdinRead result;
    if (buffer.empty())
        return result;
    std::array<pollfd, 2> pfd{{{STDIN_FILENO, POLLIN, 0}, {gWake.Read, POLLIN, 0}}};
    const int ready = ::poll(pfd.data(), pfd.size(), waitMs < 0 ? -1 : waitMs);
    if (ready < 0)
    {
        result.Ended = errno != EINTR;
        result.Woken = errno == EINTR;
        return result;
    }
    if (ready == 0)
        return result;
    if ((pfd[1].revents & POLLIN) && gWake.Drain())
        result.Woken = true;
    if (!(pfd[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
        return result;
    if (pfd[0].revents & POLLNVAL)
    {
        result.Ended = true;
        return result;
    }
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got > 0)
        result.Count = static_cast<std::size_t>(got);
    else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
        result.Ended = true;
    return result;
}

namespace
{

// The mode to restore. Written only while no mode object is active; read by the restore
// paths only after they have claimed gModeActive, so a signal handler sees a complete copy.
termios gSavedMode{};
std::atomic<bool> gModeActive{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Signals after which the process is about to die: the terminal is put back first and the
// signal then goes on to whatever handled it before.
constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Signals that kill the process by default; caught only while nobody else has claimed them.
constexpr std::array<int, 1> kDefaultKillSignals{SIGQUIT};
constexpr std::size_t kSignalCount = kFatalSignals.size() + kDefaultKillSignals.size();

std::array<int, kSignalCount> gSignal{};
std::array<struct sigaction, kSignalCount> gPreviousAction{};
std::array<bool, kSignalCount> gInstalled{};

// Async-signal-safe: tcsetattr and pthread_sigmask only.
void RestoreSavedMode()
{
    if (!gModeActive.exchange(false))
        return;
    // A process moved to the background would be stopped by SIGTTOU on tcsetattr; blocked,
    // the call simply goes through.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    while (::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedMode) != 0 && errno == EINTR)
    {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void RestoreAtExit()
{
    RestoreSavedMode();
}

void OnFatalSignal(int sig, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    RestoreSavedMode();
    for (std::size_t i = 0; i < kSignalCount; ++i)
    {
        if (gInstalled[i] && gSignal[i] == sig)
        {
            ::sigaction(sig, &gPreviousAction[i], nullptr);
            gInstalled[i] = false;
        }
    }
    // A fault raised by the kernel happens again when the handler returns and then reaches
    // the previous handler with its original details; a signal sent by someone must be sent
    // again (it is blocked until this handler returns).
    if (info == nullptr || info->si_code <= 0)
        ::raise(sig);
    errno = savedErrno;
}

void InstallSignalHandlers()
{
    struct sigaction ours
    {
    };
    ours.sa_sigaction = OnFatalSignal;
    ours.sa_flags = SA_SIGINFO;
    sigemptyset(&ours.sa_mask);

    std::size_t i = 0;
    for (int sig : kFatalSignals)
    {
        gSignal[i] = sig;
        gInstalled[i] = ::sigaction(sig, &ours, &gPreviousAction[i]) == 0;
        ++i;
    }
    for (int sig : kDefaultKillSignals)
    {
        gSignal[i] = sig;
        gInstalled[i] = false;
        struct sigaction current
        {
        };
        if (::sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_DFL)
            gInstalled[i] = ::sigaction(sig, &ours, &gPreviousAction[i]) == 0;
        ++i;
    }
}

void RemoveSignalHandlers()
{
    for (std::size_t i = 0; i < kSignalCount; ++i)
    {
        if (!gInstalled[i])
            continue;
        struct sigaction current
        {
        };
        // Leave alone a handler that someone installed after ours.
        if (::sigaction(gSignal[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
            current.sa_sigaction == OnFatalSignal)
            ::sigaction(gSignal[i], &gPreviousAction[i], nullptr);
        gInstalled[i] = false;
    }
}

std::mutex gModeMutex;

} // namespace

TTerminalMode::TTerminalMode()
{
    std::lock_guard lock(gModeMutex);
    if (gModeActive.load())
        return;
    if (::isatty(STDIN_FILENO) != 1)
        return;
    // A process in the background of its controlling terminal leaves the terminal alone (it
    // would be stopped for trying). A terminal that is not the controlling one has no
    // foreground group and can be switched freely.
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    if (foreground != -1 && foreground != ::getpgrp())
        return;
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    gSavedMode = mode;

    static std::once_flag atExitOnce;
    std::call_once(atExitOnce, [] { std::atexit(RestoreAtExit); });
    InstallSignalHandlers();

    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    // Active before the switch: a signal arriving in between restores the saved mode, which
    // is harmless when nothing has changed yet.
    gModeActive.store(true);
    int rc;
    while ((rc = ::tcsetattr(STDIN_FILENO, TCSANOW, &mode)) != 0 && errno == EINTR)
    {
    }
    if (rc != 0)
    {
        gModeActive.store(false);
        RemoveSignalHandlers();
        return;
    }
    active_ = true;
}

TTerminalMode::~TTerminalMode()
{
    if (!active_)
        return;
    std::lock_guard lock(gModeMutex);
    RestoreSavedMode();
    RemoveSignalHandlers();
}

} // namespace plat
