// Temporary directories and child processes for tests that run the built programs.
#include "tests/harness/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harness
{

TempDir::TempDir()
{
    std::string templ = "/tmp/vusktest.XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace
{

std::vector<char*> ArgvOf(const std::vector<std::string>& argv)
{
    std::vector<char*> out;
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
constexpr const char* kReportName = "report";

/// This process's environment with log_path=<reports>/report added to each sanitizer's
/// options (after whatever options are set already, which stay in force).
std::vector<std::string> ChildEnvironment(const std::filesystem::path& reports)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
    {
        const std::string_view entry(*e);
        bool sanitizer = false;
        for (const char* name : kSanitizerOptions)
            sanitizer = sanitizer || (entry.starts_with(name) && entry.size() > std::strlen(name) &&
                                      entry[std::strlen(name)] == '=');
        if (!sanitizer)
            env.emplace_back(entry);
    }
    const std::string logPath = "log_path=" + (reports / kReportName).string();
    for (const char* name : kSanitizerOptions)
    {
        const char* old = std::getenv(name);
        std::string value = old && *old ? std::string(old) + ":" + logPath : logPath;
        env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

/// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void ExecChild(const std::vector<char*>& args, const std::vector<char*>& env,
                            const std::filesystem::path& cwd)
{
    if (chdir(cwd.c_str()) != 0)
        _exit(126);
    execve(args[0], args.data(), env.data());
    _exit(127);
}

int DecodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

RunResult Run(const std::vector<std::string>& argv, const std::filesystem::path& cwd, std::chrono::seconds limit)
{
    Child child(argv, cwd);
    RunResult result;
    auto code = child.Wait(limit);
    result.Out = child.Output();
    result.ExitCode = code ? *code : -1;
    return result;
}

RunResult RunAcct(const std::filesystem::path& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{VUSKACCT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, dir);
}

void AllowDescriptors(rlim_t count)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < count)
    {
        files.rlim_cur = std::min(count, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

/// In the child of forkpty (session leader, in the terminal's foreground): hands the
/// foreground to a process group of its own making and stays behind in the background, as a
/// job started with `&`. The holder lives as long as the child's program.
void MoveToBackground()
{
    const pid_t leader = getpid();
    const pid_t holder = fork();
    if (holder == 0)
    {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != leader)
            _exit(0);
        for (;;)
            pause();
    }
    setpgid(holder, holder);
    tcsetpgrp(STDIN_FILENO, holder);
}

Child::Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd, bool pseudoTerminal,
             bool background, const std::vector<std::string>& env)
    : program_(argv.empty() ? std::string() : argv[0])
{
    std::string templ = "/tmp/vusksan.XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    // Open to every user, as /tmp is: a program that gives up root (run_as) still reports.
    chmod(templ.c_str(), 01777);
    reports_ = templ;
    // Built before the fork: the child of a threaded test may not allocate.
    std::vector<std::string> envStrings = ChildEnvironment(reports_);
    // Entries the test sets replace what this process has under the same name; sanitizer
    // options keep their report path behind the test's options.
    for (const std::string& entry : env)
    {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::string value = entry;
        for (const char* option : kSanitizerOptions)
            if (name == std::string(option) + "=")
                value += ":log_path=" + (reports_ / kReportName).string();
        std::erase_if(envStrings, [&](const std::string& e) { return e.starts_with(name); });
        envStrings.push_back(value);
    }
    const std::vector<char*> envp = ArgvOf(envStrings);
    const std::vector<char*> args = ArgvOf(argv);
    if (pseudoTerminal)
    {
        int master = -1;
        pid_ = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid_ < 0)
            throw std::runtime_error("forkpty failed");
        if (pid_ == 0)
        {
            if (background)
                MoveToBackground();
            ExecChild(args, envp, cwd);
        }
        outFd_ = master;
        inFd_ = dup(master);
    }
    else
    {
        int outPipe[2], inPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0)
        {
            dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            dup2(outPipe[1], 2);
            ExecChild(args, envp, cwd);
        }
        close(outPipe[1]);
        close(inPipe[0]);
        outFd_ = outPipe[0];
        inFd_ = inPipe[1];
    }
    fcntl(outFd_, F_SETFL, fcntl(outFd_, F_GETFL) | O_NONBLOCK);
    reader_ = std::jthread([this](std::stop_token stop) { ReadOutput(stop); });
}

Child::~Child()
{
    if (!exited_ && pid_ > 0)
    {
        kill(pid_, SIGTERM);
        if (!Wait(std::chrono::seconds(5)))
        {
            kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
    }
    reader_.request_stop();
    if (reader_.joinable())
        reader_.join();
    if (outFd_ >= 0)
        close(outFd_);
    if (inFd_ >= 0)
        close(inFd_);
    CheckSanitizerReports();
}

void Child::CheckSanitizerReports()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(reports_, ec))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        ADD_FAILURE() << "sanitizer report from " << program_ << " (" << entry.path().filename().string()
                      << "):\n"
                      << text.str();
    }
    std::filesystem::remove_all(reports_, ec);
}

void Child::ReadOutput(const std::stop_token& stop)
{
    char buf[4096];
    while (!stop.stop_requested())
    {
        pollfd p{outFd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = read(outFd_, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        {
            std::lock_guard held(outLock_);
            if (n > 0)
                out_.append(buf, static_cast<std::size_t>(n));
            else
                outEnded_ = true; // end of the pipe, or EIO once a pseudo-terminal's child is gone
        }
        outArrived_.notify_all();
        if (n <= 0)
            return;
    }
}

void Child::DrainOutput()
{
    // Whatever the child wrote before it ended is in the pipe; a grandchild that keeps the
    // pipe open must not hold the test, hence the bound.
    std::unique_lock held(outLock_);
    outArrived_.wait_for(held, std::chrono::seconds(1), [this] { return outEnded_; });
}

bool Child::Reap()
{
    if (exited_)
        return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    exited_ = true;
    status_ = status;
    DrainOutput();
    return true;
}

std::string Child::Output()
{
    std::lock_guard held(outLock_);
    return out_;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        const bool ended = Reap();
        {
            std::unique_lock held(outLock_);
            const auto found = [&] { return out_.find(text) != std::string::npos; };
            if (found())
                return true;
            if (ended || std::chrono::steady_clock::now() > deadline)
                return false;
            // Woken by new output; the child's end is looked for every 20 ms.
            outArrived_.wait_for(held, std::chrono::milliseconds(20), [&] { return found() || outEnded_; });
        }
    }
}

void Child::Type(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t n = write(inFd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void Child::Signal(int sig)
{
    if (!exited_)
        kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Reap())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return DecodeStatus(status_);
}

bool MakeSocketFile(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (name.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The socket file stays behind when the socket is closed.
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return bound;
}

int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

HoldingProcess::HoldingProcess(const std::function<bool()>& hold)
{
    int ready[2];
    int release[2];
    // Close-on-exec: a daemon the test starts later must not inherit the release end, or the
    // holder would never see it closed.
    if (pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(release, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0)
    {
        close(ready[0]);
        close(release[1]); // else the read below would never see the test's end close
        const char held = hold() ? 1 : 0;
        (void)!write(ready[1], &held, 1);
        char c;
        (void)!read(release[0], &c, 1); // returns when the test writes or closes its end
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char held = 0;
    holding_ = read(ready[0], &held, 1) == 1 && held == 1;
    close(ready[0]);
    release_ = release[1];
}

HoldingProcess::~HoldingProcess()
{
    Release();
}

void HoldingProcess::Release()
{
    if (pid_ < 0)
        return;
    const char go = 1;
    (void)!write(release_, &go, 1);
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

} // namespace harness
