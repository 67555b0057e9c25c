// Temporary directories and child processes for tests that run the built programs.
#include "tests/harness/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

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

[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                            const std::vector<std::string>& env = {})
{
    if (chdir(cwd.c_str()) != 0)
        _exit(126);
    for (const std::string& entry : env)
        putenv(const_cast<char*>(entry.c_str())); // the copy of the vector lives until exec
    auto args = ArgvOf(argv);
    execv(args[0], args.data());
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
{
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
            ExecChild(argv, cwd, env);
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
            ExecChild(argv, cwd, env);
        }
        close(outPipe[1]);
        close(inPipe[0]);
        outFd_ = outPipe[0];
        inFd_ = inPipe[1];
    }
    fcntl(outFd_, F_SETFL, fcntl(outFd_, F_GETFL) | O_NONBLOCK);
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
    if (outFd_ >= 0)
        close(outFd_);
    if (inFd_ >= 0)
        close(inFd_);
}

void Child::Pump(int timeoutMs)
{
    if (outFd_ < 0)
        return;
    pollfd p{outFd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return;
    char buf[4096];
    for (;;)
    {
        ssize_t n = read(outFd_, buf, sizeof buf);
        if (n > 0)
            out_.append(buf, static_cast<std::size_t>(n));
        else
            break;
    }
}

std::string Child::Output()
{
    Pump(0);
    return out_;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        Pump(20);
        if (out_.find(text) != std::string::npos)
            return true;
        if (exited_ || std::chrono::steady_clock::now() > deadline)
            return false;
        if (!exited_)
        {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
            {
                exited_ = true;
                status_ = status;
                Pump(50);
                return out_.find(text) != std::string::npos;
            }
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
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited_)
    {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
        {
            exited_ = true;
            status_ = status;
            break;
        }
        Pump(10);
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
    }
    Pump(0);
    return DecodeStatus(status_);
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
    if (pipe(ready) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe(release) != 0)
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
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

} // namespace harness
