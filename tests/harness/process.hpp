// Temporary directories and child processes for tests that run the built programs.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace harness
{

/// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct RunResult
{
    int ExitCode = -1; // exit status, or 128 + signal number
    std::string Out;   // standard output (and standard error when merged)
};

/// Runs a program to its end in cwd with the given arguments (argv[0] is the program path),
/// capturing standard output; standard input is /dev/null.
RunResult Run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
              std::chrono::seconds limit = std::chrono::seconds(60));

/// Runs vuskacct in dir with the given arguments.
RunResult RunAcct(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// Lets this process (and the programs it starts) hold at least count descriptors, as far
/// as the hard limit allows.
void AllowDescriptors(rlim_t count);

/// A program running in the background with its standard output collected as it arrives (by
/// a thread of its own, so a chatty child never blocks on a full pipe).
/// On destruction it is sent SIGTERM, then SIGKILL if it has not ended within 5 s.
/// Sanitizers built into the program (and anything it starts) write their reports into a
/// directory of the child's own (log_path added to ASAN_OPTIONS, UBSAN_OPTIONS and
/// TSAN_OPTIONS); a report found there when the child is done fails the running test.
class Child
{
public:
    /// Starts argv in cwd. With a pseudo-terminal, standard input and output are its slave
    /// side and Type() writes to the master; otherwise stdin is a pipe and stdout a pipe.
    /// background: on the pseudo-terminal, the program runs as a background job (another
    /// process group holds the terminal's foreground, as a shell's `prog &` leaves it).
    /// env: "NAME=value" entries added to the program's environment.
    Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd, bool pseudoTerminal = false,
          bool background = false, const std::vector<std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int Pid() const { return pid_; }
    /// Output collected so far.
    std::string Output();
    /// Waits until the output contains text; false on timeout or when the child ended first.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Writes bytes to the child's standard input (the terminal with a pseudo-terminal).
    void Type(const std::string& bytes);
    void Signal(int sig);
    /// Waits for the end; the exit code (128 + signal when killed), or nothing on timeout.
    std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    /// The reader thread: appends output until the end of the pipe or a stop request.
    void ReadOutput(const std::stop_token& stop);
    /// Waits (bounded) until the reader has seen the end of the output.
    void DrainOutput();
    /// True once the child has ended (reaped now or before).
    bool Reap();
    void CheckSanitizerReports();
    std::string program_;
    std::filesystem::path reports_;
    int pid_ = -1;
    int outFd_ = -1;
    int inFd_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::mutex outLock_;
    std::condition_variable outArrived_;
    std::string out_;
    bool outEnded_ = false;
    std::jthread reader_; // last: stops before the members it uses go
};

/// A forked copy of the test process that runs `hold` (which opens something and keeps it,
/// a file with a sharing mode say) and keeps what it holds until Release; ending the copy
/// lets go of it. Objects the test declared before the fork may be used by `hold`.
class HoldingProcess
{
public:
    explicit HoldingProcess(const std::function<bool()>& hold);
    ~HoldingProcess();
    HoldingProcess(const HoldingProcess&) = delete;
    HoldingProcess& operator=(const HoldingProcess&) = delete;

    /// Whether `hold` succeeded in the other process.
    bool Holding() const { return holding_; }
    /// Lets the other process end and waits until it has.
    void Release();

private:
    int pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

/// Leaves a Unix socket file at path: a name that exists, is no directory, and that open()
/// refuses for every user, root included. False when it could not be made.
bool MakeSocketFile(const std::filesystem::path& path);

/// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

} // namespace harness
