// Admission and end of connections on the running daemon: bursts of connects, clients that
// close or reset without QUIT.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"
#include "tests/harness/wait.hpp"

namespace
{

using namespace std::chrono_literals;
using harness::AllowDescriptors;
using harness::Daemon;
using harness::DaemonOptions;
using harness::FtpClient;
using harness::WaitUntil;

const std::string k421 = "421 Service not available, closing control connection.\r\n";
const std::string k530 = "530 Not logged in, please login.\r\n";
constexpr int kSlots = 257;

/// Socket number of the connection accepted last, once its console line is complete.
int LastAcceptedSocket(Daemon& daemon)
{
    constexpr std::string_view accepted = " - accepted socket ";
    int socket = -1;
    WaitUntil([&] {
        const std::string console = daemon.Output();
        const std::size_t at = console.rfind(accepted);
        if (at == std::string::npos || console.find("\r\n", at) == std::string::npos)
            return false;
        socket = std::atoi(console.c_str() + at + accepted.size());
        return true;
    });
    return socket;
}

TEST(Admission, EveryConnectOfABurstIsGreetedOrRefused)
{
    constexpr int kBurst = 1000;
    AllowDescriptors(4 * kBurst);
    DaemonOptions options;
    options.ExtraConfig = "accept_pause_ms: 1\r\n"; // the default 10 ms would make this take 10 s
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());

    // Every connect is issued before the daemon has accepted more than a few of them.
    std::vector<FtpClient> clients(kBurst);
    for (FtpClient& client : clients)
        ASSERT_TRUE(client.Connect(daemon.Port()));

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto left = [&] {
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()));
    };
    std::vector<std::size_t> held;
    int refused = 0;
    for (std::size_t i = 0; i < clients.size(); ++i)
    {
        const std::optional<std::string> reply = clients[i].ReadReply(left());
        ASSERT_TRUE(reply.has_value()) << "client " << i << " was never answered";
        if (reply->starts_with("220 "))
            held.push_back(i);
        else
        {
            EXPECT_EQ(*reply, k421) << "client " << i;
            EXPECT_EQ(clients[i].ReadUntilClose(left()), "") << "client " << i;
            ++refused;
        }
    }
    EXPECT_EQ(held.size(), static_cast<std::size_t>(kSlots));
    EXPECT_EQ(refused, kBurst - kSlots);
    for (std::size_t i : held)
    {
        ASSERT_TRUE(clients[i].SendLine("NOOP"));
        EXPECT_EQ(clients[i].ReadReply(left()), k530) << "client " << i;
    }
}

enum class TGoneHow { ghClose, ghReset };

class PeerGoneTest : public ::testing::TestWithParam<TGoneHow>
{
};

TEST_P(PeerGoneTest, SessionEndsAtOnceAsOnQuit)
{
    Daemon daemon; // command_timeout 300: only the end of the stream can end these sessions
    ASSERT_TRUE(daemon.Start());
    FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    const int socket = LastAcceptedSocket(daemon);
    ASSERT_TRUE(client.SendRaw("SYST\r\nNOO")); // a complete line, then half of one
    ASSERT_TRUE(client.ReadReply().has_value());
    if (GetParam() == TGoneHow::ghClose)
        client.Close();
    else
        client.Reset();
    EXPECT_TRUE(daemon.WaitForOutput(std::to_string(socket) + ": QUIT\r\n"));
    EXPECT_TRUE(daemon.WaitForLog("User logged out\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerGoneTest, ::testing::Values(TGoneHow::ghClose, TGoneHow::ghReset),
                         [](const auto& info) { return info.param == TGoneHow::ghClose ? "Close" : "Reset"; });

TEST(Admission, ClientsThatLeaveWithoutQuitFreeTheirSlots)
{
    AllowDescriptors(1024);
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    // As many clients as there are slots connect, are greeted and go away without a word
    // (a load balancer's health check does this all day).
    for (int i = 0; i < kSlots; ++i)
    {
        FtpClient client;
        ASSERT_TRUE(daemon.Connect(client)) << i;
    }
    // The slots come free as the sessions see the ends; the next client is served.
    std::string greeting;
    EXPECT_TRUE(WaitUntil([&] {
        FtpClient next;
        return daemon.Connect(next, &greeting) && greeting.starts_with("220 ");
    }, 20s, 50ms)) << greeting;
}

} // namespace
