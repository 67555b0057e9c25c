// Clients that send commands and never read a reply: the sweep, the stop signal and the
// other sessions go on, and the stuck session ends after its send limit.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"
#include "tests/harness/wait.hpp"

namespace
{

using namespace std::chrono_literals;
using harness::Daemon;
using harness::DaemonOptions;
using harness::FtpClient;

const std::string k221 = "221 Service closing control connection.\r\n";

/// A client that sends SYST lines as fast as the server takes them and reads nothing, until
/// the server stops taking them: its session is then blocked sending a reply.
class Flooder
{
public:
    ~Flooder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    /// Connects with a small receive buffer and floods; true once the server has taken
    /// nothing for a second. The daemon's console output is collected meanwhile (it echoes
    /// every line, and a console nobody reads would hold it up on its own).
    bool ConnectAndFlood(Daemon& daemon)
    {
        const int port = daemon.Port();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        std::string burst;
        for (int i = 0; i < 1000; ++i)
            burst += "SYST\r\n";
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < giveUp)
        {
            daemon.Output();
            if (::send(fd_, burst.data(), burst.size(), MSG_NOSIGNAL) >= 0)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            if (!WaitForRoom(daemon, 1s))
                return true;
        }
        return false;
    }

private:
    /// Waits up to limit for room to send, collecting the console output meanwhile.
    bool WaitForRoom(Daemon& daemon, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            daemon.Output();
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 20) != 0)
                return true;
        }
        return false;
    }

    int fd_ = -1;
};

TEST(StuckClient, SweepAndStopGoOnPastAClientThatReadsNothing)
{
    DaemonOptions options;
    options.DefaultTimeout = 3;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    Flooder stuck; // slot 0: the sweep meets it first
    ASSERT_TRUE(stuck.ConnectAndFlood(daemon));
    FtpClient idle;
    ASSERT_TRUE(daemon.Connect(idle));
    // Released by the sweep after its idle limit, however long the stuck one would take.
    EXPECT_EQ(idle.ReadUntilClose(20s), k221);
    EXPECT_TRUE(daemon.WaitForLog("Timeout\r\n"));

    // Another one stuck right now, and a stop signal: the daemon ends at once.
    Flooder another;
    another.ConnectAndFlood(daemon); // on a slow machine the sweep may have ended it already
    daemon.Process().Signal(SIGTERM);
    EXPECT_EQ(daemon.Process().Wait(2s), 0);
}

TEST(StuckClient, AReplyThatCannotGoOutEndsTheSession)
{
    DaemonOptions options;
    options.CommandTimeout = 2; // also the limit for a reply to find room
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    Flooder stuck;
    ASSERT_TRUE(stuck.ConnectAndFlood(daemon));
    // Ended as when the client closes: the QUIT line, "User logged out", the slot free.
    EXPECT_TRUE(daemon.WaitForOutput(": QUIT\r\n", 20s));
    EXPECT_TRUE(daemon.WaitForLog("User logged out\r\n"));
    FtpClient next;
    ASSERT_TRUE(daemon.Connect(next));
    ASSERT_TRUE(next.SendLine("SYST"));
    EXPECT_TRUE(next.ReadReply().has_value());
}

} // namespace
