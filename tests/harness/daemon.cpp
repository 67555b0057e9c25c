// A vuskd run for end-to-end tests in a temporary start directory.
#include "tests/harness/daemon.hpp"
#include "tests/harness/wait.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace harness
{

namespace
{
// Each attempt gets a new port and its own full wait, so Start can spend about 30 seconds in its
// waits before it gives up.
constexpr int kStartAttempts = 3;
constexpr auto kReadyWait = std::chrono::seconds(10);
} // namespace

Daemon::Daemon(DaemonOptions options) : options_(std::move(options)), dir_(std::make_shared<TempDir>()) {}

Daemon::Daemon(DaemonOptions options, const Daemon& first)
    : options_(std::move(options)), dir_(first.dir_), writesConfig_(false)
{
}

Daemon::~Daemon()
{
    // The Child object goes before dir_ is destroyed, because dir_ holds the directory the daemon
    // was started in.
    child_.reset();
}

void Daemon::Launch(int port)
{
    port_ = port;
    if (writesConfig_)
    {
        std::ofstream cfg(*dir_ / "vuskd.cfg", std::ios::binary | std::ios::trunc);
        cfg << "[vuskd]\r\n"
            << "ftp_port: " << port << "\r\n"
            << "default_timeout: " << options_.DefaultTimeout << "\r\n"
            << "command_timeout: " << options_.CommandTimeout << "\r\n"
            << options_.ExtraConfig;
    }
    child_.reset();
    child_ = std::make_unique<Child>(std::vector<std::string>{VUSKD_PATH, "-s", "-p" + std::to_string(port)},
                                     dir_->Path(), options_.PseudoTerminal, options_.Background,
                                     options_.Environment);
}

bool Daemon::Start()
{
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
    {
        // Someone may take the port between our look and the daemon's bind: another port then.
        if (StartOn(FreePort()))
            return true;
    }
    return false;
}

bool Daemon::StartOn(int port)
{
    Launch(port);
    if (child_->WaitForOutput("Press ALT+Q to quit", kReadyWait))
        return true;
    child_.reset();
    return false;
}

std::string Daemon::Output()
{
    return child_ ? child_->Output() : std::string();
}

bool Daemon::WaitForOutput(const std::string& text, std::chrono::milliseconds limit)
{
    return child_ && child_->WaitForOutput(text, limit);
}

std::string Daemon::Log() const
{
    std::ifstream in(*dir_ / "vuskduse.log", std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool Daemon::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const
{
    // Each check searches the whole log, so text written before this call also counts.
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
}

std::optional<int> Daemon::Stop(std::chrono::milliseconds limit)
{
    if (!child_)
        return std::nullopt;
    child_->Signal(SIGTERM);
    // child_ stays set afterwards, so Output can still be asked for what was printed up to the
    // end. Running tests only the pointer and stays true.
    return child_->Wait(limit);
}

bool Daemon::Connect(FtpClient& client, std::string* greeting, const std::string& host)
{
    if (!client.Connect(port_, host))
        return false;
    const std::optional<std::string> reply = client.ReadReply();
    if (!reply)
        return false;
    if (greeting)
        *greeting = *reply;
    return true;
}

} // namespace harness
