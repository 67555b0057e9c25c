// Child processes: posix_spawn with an argument vector and an environment of our own, a
// pidfd to wait on with poll (woken by the caller's stop token through an eventfd), and
// signals to the child's own process group so that what a script starts ends with it.
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace plat
{

namespace
{

/// Without a pidfd (old kernels) or a wake-up descriptor, waits are cut into slices this long.
constexpr int kSliceMs = 20;
/// How long a stopped child that has been sent SIGKILL is waited for before it is given up.
constexpr std::chrono::seconds kReapLimit{5};

using TClock = std::chrono::steady_clock;

int RemainingMs(TClock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

/// An eventfd closed on scope exit; -1 when none could be made.
class TWakeFd
{
public:
    TWakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    TWakeFd(const TWakeFd&) = delete;
    TWakeFd& operator=(const TWakeFd&) = delete;
    ~TWakeFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Fd() const { return fd_; }
    void Signal() const
    {
        if (fd_ < 0)
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

std::vector<char*> CStrings(const std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (const std::string& text : texts)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

} // namespace

TChildProcess::TChildProcess(TChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1))
{
}

TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept
{
    if (this != &other)
    {
        Terminate(std::chrono::milliseconds(0));
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

TChildProcess::~TChildProcess()
{
    Terminate(std::chrono::seconds(2));
}

void TChildProcess::Reap()
{
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
    {
    }
    Forget();
}

bool TChildProcess::WaitForEnd(int timeoutMs, int wakeFd)
{
    if (pidfd_ < 0)
    {
        // No pidfd: look at the child, then wait one slice for the wake-up or the time.
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD))
        {
            pid_ = -1;
            return true;
        }
        timeoutMs = timeoutMs < 0 ? kSliceMs : std::min(timeoutMs, kSliceMs);
    }
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A negative descriptor is skipped by poll.
    if (::poll(fds, 2, timeoutMs) <= 0)
        return false;
    if (pidfd_ >= 0 && fds[0].revents != 0)
    {
        Reap();
        return true;
    }
    return false;
}

TChildWait TChildProcess::Wait(std::stop_token stop, std::optional<std::chrono::milliseconds> limit)
{
    if (!Running())
        return TChildWait::cwExited;
    const TClock::time_point deadline = limit ? TClock::now() + *limit : TClock::time_point::max();
    const TWakeFd wake;
    // Declared after the descriptor it writes to, so it is gone before the descriptor closes.
    const std::stop_callback onStop(stop, [&wake] { wake.Signal(); });
    for (;;)
    {
        if (stop.stop_requested())
            return TChildWait::cwStopped;
        int timeoutMs = -1;
        if (limit)
        {
            timeoutMs = RemainingMs(deadline);
            if (timeoutMs == 0)
                return TChildWait::cwTimedOut;
        }
        // Without a wake-up descriptor the stop token is looked at between slices.
        if (wake.Fd() < 0)
            timeoutMs = timeoutMs < 0 ? kSliceMs : std::min(timeoutMs, kSliceMs);
        if (WaitForEnd(timeoutMs, wake.Fd()))
            return TChildWait::cwExited;
    }
}

void TChildProcess::Terminate(std::chrono::milliseconds grace)
{
    if (!Running())
        return;
    // The group's number is the child's pid; it stays taken while any process still belongs
    // to the group, even once the child itself has been reaped, so signals to it cannot
    // reach a stranger. The child itself is signalled by pid as well, in case it has moved
    // into another group, but only while it is not reaped.
    const int group = pid_;
    ::kill(-group, SIGTERM);
    ::kill(pid_, SIGTERM);
    // The grace lets the whole group end, not just the child: what the child leaves behind
    // is still waited for, and ends here at the latest.
    const TClock::time_point deadline = TClock::now() + grace;
    for (;;)
    {
        const int left = RemainingMs(deadline);
        if (left == 0)
            break;
        if (Running())
        {
            WaitForEnd(left, -1);
            continue;
        }
        if (::kill(-group, 0) != 0 && errno == ESRCH)
            return; // the child is reaped and nothing of its group is left
        ::poll(nullptr, 0, std::min(left, kSliceMs));
    }
    ::kill(-group, SIGKILL);
    if (!Running())
        return;
    ::kill(pid_, SIGKILL);
    // Even SIGKILL takes effect only once the child leaves the kernel (a stuck file system,
    // say): the wait is bounded, and a child that has not ended by then is given up, to be
    // collected by init when the daemon ends.
    const TClock::time_point reapDeadline = TClock::now() + kReapLimit;
    while (Running())
    {
        const int left = RemainingMs(reapDeadline);
        if (left == 0)
        {
            Forget();
            return;
        }
        WaitForEnd(left, -1);
    }
}

void TChildProcess::Forget()
{
    pid_ = -1;
    if (pidfd_ >= 0)
        ::close(pidfd_);
    pidfd_ = -1;
}

TChildProcess TChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env)
{
    TChildProcess child;
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return child;
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0)
    {
        ::posix_spawn_file_actions_destroy(&actions);
        return child;
    }
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    // Standard streams go nowhere; everything from 3 up is closed even if someone forgot
    // close-on-exec. Signals start at their defaults (the daemon ignores SIGPIPE), none
    // blocked, and a group of its own lets a stop reach whatever the script started.
    bool ok = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
              ::posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0 &&
              ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
              ::posix_spawnattr_setsigmask(&attr, &none) == 0 &&
              ::posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
              ::posix_spawnattr_setpgroup(&attr, 0) == 0 &&
              ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF) == 0;
    if (ok)
    {
        std::vector<char*> argv = CStrings(args);
        std::vector<char*> envp = CStrings(env);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()) == 0)
        {
            child.pid_ = pid;
            child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        }
    }
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    return child;
}

std::optional<std::string> EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

} // namespace plat
