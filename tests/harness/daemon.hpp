// A vuskd run for end-to-end tests: a temporary start directory with a vuskd.cfg, the
// daemon started there on a port chosen at run time, and its console output and usage log.
// A second daemon may run in the same directory, as another instance over the same files.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/ftp_client.hpp"
#include "tests/harness/process.hpp"

namespace harness
{

struct DaemonOptions
{
    int DefaultTimeout = 600; // default_timeout, seconds
    int CommandTimeout = 300; // command_timeout, seconds
    std::string ExtraConfig;  // appended to vuskd.cfg after the section "vuskd"
    bool PseudoTerminal = false;
    bool Background = false;          // with PseudoTerminal: run as a background job
    std::vector<std::string> Environment; // "NAME=value" entries for the daemon
};

class Daemon
{
public:
    explicit Daemon(DaemonOptions options = {});
    /// Another instance in the start directory of first, over its vuskd.cfg, account files,
    /// usage log and site script: it writes no vuskd.cfg of its own (ExtraConfig is not used)
    /// and is started with -p on a port of its own. The directory lives as long as either.
    Daemon(DaemonOptions options, const Daemon& first);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    /// Writes vuskd.cfg, starts vuskd -s -p<port> on a free port and waits for
    /// "Press ALT+Q to quit"; tries another port when the one chosen was taken meanwhile.
    bool Start();
    /// The same on the given port, without another try.
    bool StartOn(int port);
    /// Writes vuskd.cfg and starts the daemon on the given port without waiting.
    void Launch(int port);

    int Port() const { return port_; }
    const TempDir& Dir() const { return *dir_; }
    Child& Process() { return *child_; }
    bool Running() const { return child_ != nullptr; }
    /// Console output so far.
    std::string Output();
    /// Waits until the console output contains text.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// The usage log as it is now (empty when there is none).
    std::string Log() const;
    /// Waits until the usage log contains text.
    bool WaitForLog(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// Sends SIGTERM and waits for the end; the exit code.
    std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Connects a client (to host, an IPv4 or IPv6 literal) and reads the greeting into
    /// greeting (when given); false when either fails.
    bool Connect(FtpClient& client, std::string* greeting = nullptr, const std::string& host = "127.0.0.1");

private:
    DaemonOptions options_;
    std::shared_ptr<TempDir> dir_;
    /// False for a second instance: the first one's vuskd.cfg serves both.
    bool writesConfig_ = true;
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

} // namespace harness
