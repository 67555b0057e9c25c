// Sessions per address and bans after failed logins against the running daemon: sequences of
// logins and connects, bursts from one address, clients told apart behind a balancer by their
// PROXY headers, and the table's bound under a flood of addresses.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/metrics_scrape.hpp"
#include "tests/harness/outside_lock.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/proxy_headers.hpp"
#include "tests/harness/wait.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

using namespace std::chrono_literals;
using harness::FtpClient;

const std::string k421 = "421 Service not available, closing control connection.\r\n";
const std::string kIncorrect = "530 Incorrect login.\r\n";
const std::string kUnable = "530 Unable to login.\r\n";
const std::string kBanRefusals = "vuskd_connections_refused_total{reason=\"ban\"}";
const std::string kLimitRefusals = "vuskd_connections_refused_total{reason=\"per_address\"}";

int Count(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

std::string BanLine(const std::string& address, int seconds, int failures)
{
    return "Address " + address + " banned for " + std::to_string(seconds) + " seconds after " +
           std::to_string(failures) + " failed logins.";
}

class AddressLimitsTest : public filedrive::FileDriveTest
{
protected:
    /// The daemon with the metrics endpoint, no name lookups, the account nobody (refused by
    /// the rules), the guest anonymous (refused by the rules too) and the given settings.
    void Start(const std::string& settings)
    {
        metricsPort_ = harness::FreePort();
        MakeDaemon("reverse_lookup: 0\r\nmetrics_port: " + std::to_string(metricsPort_) + "\r\n" + settings +
                   "[accessrules]\r\nusr=nobody|deny\r\nanon=*|deny\r\n");
        Acct({"-au", "nobody", "nobodypw"});
        Acct({"-au", "anonymous", "unused", "-g"});
        Share("C:/", "r--v-");
        ASSERT_TRUE(daemon_->Start()) << daemon_->Output();
    }

    /// Connects from source, sending header first when there is one; the first reply.
    std::string Connect(FtpClient& client, const std::string& source, const std::string& header = "")
    {
        EXPECT_TRUE(client.ConnectFrom(source, daemon_->Port()));
        if (!header.empty())
        {
            EXPECT_TRUE(client.SendRaw(header));
        }
        return client.ReadReply().value_or("<closed>");
    }

    /// True when a new connection is greeted; the connection is closed again with QUIT.
    bool Greeted(const std::string& source, const std::string& header = "")
    {
        FtpClient client;
        if (!Connect(client, source, header).starts_with("220 "))
            return false;
        EXPECT_EQ(Say(client, "QUIT"), "221 Service closing control connection.\r\n");
        return true;
    }

    /// True when a new connection gets the 421 line and is closed.
    bool Refused(const std::string& source, const std::string& header = "")
    {
        FtpClient client;
        return Connect(client, source, header) == k421 && client.ReadUntilClose() == "";
    }

    /// USER and PASS on a greeted client; the reply to PASS.
    static std::string Login(FtpClient& client, const std::string& user, const std::string& password)
    {
        Say(client, "USER " + user);
        return Say(client, "PASS " + password);
    }

    /// A failed login on a connection of its own.
    void FailOnce(const std::string& source, const std::string& header = "")
    {
        FtpClient client;
        ASSERT_TRUE(Connect(client, source, header).starts_with("220 "));
        EXPECT_EQ(Login(client, "stranger", "x"), kIncorrect);
        Say(client, "QUIT");
    }

    long long Sample(const std::string& name) const { return harness::ScrapeSample(metricsPort_, name); }

    int metricsPort_ = 0;
    FtpClient second_;
};

TEST_F(AddressLimitsTest, FailuresOverConnectionsBanTheAddressOnceUntilTheBanEnds)
{
    Start("ban_after_failures: 3\r\nban_window: 60\r\nban_seconds: 2\r\n");
    const std::string ban = BanLine("127.0.0.3", 2, 3);
    FtpClient first;
    ASSERT_TRUE(Connect(first, "127.0.0.3").starts_with("220 "));
    EXPECT_EQ(Login(first, "demo", "wrong"), kIncorrect);
    EXPECT_EQ(Login(first, "stranger", "x"), kIncorrect);
    FtpClient second;
    ASSERT_TRUE(Connect(second, "127.0.0.3").starts_with("220 "));
    EXPECT_EQ(Login(second, "demo", "wrong"), kIncorrect);
    ASSERT_TRUE(daemon_->WaitForLog(ban + "\r\n")) << daemon_->Log();
    EXPECT_TRUE(daemon_->WaitForOutput(ban + "\r\n"));

    // The sessions already there go on; new connections are refused.
    EXPECT_EQ(Login(second, "demo", "secret"), "230 User demo logged in.\r\n");
    EXPECT_EQ(Say(first, "NOOP"), "530 Not logged in, please login.\r\n");
    EXPECT_TRUE(Refused("127.0.0.3"));
    EXPECT_TRUE(Refused("127.0.0.3"));
    EXPECT_TRUE(Greeted("127.0.0.4"));
    EXPECT_TRUE(daemon_->WaitForOutput("ftp request from [127.0.0.3] refused: address banned.\r\n"));
    EXPECT_EQ(Count(daemon_->Output(), "ftp request from [127.0.0.3] refused: address banned.\r\n"), 2);
    EXPECT_EQ(Count(daemon_->Log(), ban), 1) << daemon_->Log();
    EXPECT_EQ(Count(daemon_->Log(), "refused"), 0) << daemon_->Log();
    EXPECT_EQ(Sample(kBanRefusals), 2);

    // Once ban_seconds have passed, the address is let in again.
    EXPECT_TRUE(harness::WaitUntil([&] { return Greeted("127.0.0.3"); }, 10s, 200ms));
    EXPECT_EQ(Count(daemon_->Log(), ban), 1);
}

enum class Act : std::uint8_t {
    Fail,          // a wrong password
    LogIn,         // the right password
    RuleRefused,   // the right password, refused by the access rules
    GuestRefused,  // a guest, refused by the access rules
    Pause,         // Millis milliseconds pass
    ExpectGreeted, // a new connection is greeted
    ExpectBanned,  // a new connection gets the 421 line
};

struct Step
{
    Act What;
    int Millis = 0;
};

struct SequenceCase
{
    std::string Name;
    std::string Settings;
    std::vector<Step> Steps;
};

TEST_F(AddressLimitsTest, SequencesOfLoginsAndConnects)
{
    const std::string twoIn60 = "ban_after_failures: 2\r\nban_window: 60\r\nban_seconds: 600\r\n";
    const std::vector<SequenceCase> cases{
        {"a success does not reset the count",
         twoIn60,
         {{Act::Fail}, {Act::LogIn}, {Act::ExpectGreeted}, {Act::Fail}, {Act::ExpectBanned}}},
        {"refusals by the access rules are no failures",
         twoIn60,
         {{Act::RuleRefused},
          {Act::RuleRefused},
          {Act::GuestRefused},
          {Act::GuestRefused},
          {Act::ExpectGreeted},
          {Act::Fail},
          {Act::ExpectGreeted}}},
        {"the window slides",
         "ban_after_failures: 2\r\nban_window: 1\r\nban_seconds: 600\r\n",
         {{Act::Fail},
          {Act::Pause, 1300},
          {Act::Fail},
          {Act::ExpectGreeted},
          {Act::Fail},
          {Act::ExpectBanned}}},
        {"no bans without ban_after_failures",
         "",
         {{Act::Fail}, {Act::Fail}, {Act::Fail}, {Act::Fail}, {Act::Fail}, {Act::ExpectGreeted}}},
    };
    const std::string address = "127.0.0.3";
    for (const SequenceCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Start(c.Settings);
        int failures = 0;
        for (const Step& step : c.Steps)
        {
            if (step.What == Act::Pause)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(step.Millis));
                continue;
            }
            if (step.What == Act::ExpectGreeted || step.What == Act::ExpectBanned)
            {
                EXPECT_EQ(Greeted(address), step.What == Act::ExpectGreeted)
                    << "after " << failures << " failures";
                continue;
            }
            // Each login on a connection of its own.
            FtpClient client;
            ASSERT_TRUE(Connect(client, address).starts_with("220 "));
            switch (step.What)
            {
            case Act::Fail:
                ++failures;
                EXPECT_EQ(Login(client, "demo", "wrong"), kIncorrect);
                break;
            case Act::LogIn:
                EXPECT_EQ(Login(client, "demo", "secret"), "230 User demo logged in.\r\n");
                break;
            case Act::RuleRefused:
                EXPECT_EQ(Login(client, "nobody", "nobodypw"), kUnable);
                break;
            case Act::GuestRefused:
                EXPECT_EQ(Login(client, "anonymous", "me@example.org"), kUnable);
                break;
            default:
                break;
            }
            Say(client, "QUIT");
        }
        daemon_->Stop();
    }
}

TEST_F(AddressLimitsTest, SessionsPerAddressAreLimitedAndFreedWhenTheyEnd)
{
    constexpr int kBurst = 10;
    Start("max_per_address: 2\r\n");
    const std::string refusal = "refused: 2 sessions from this address already.";
    std::vector<FtpClient> held(2);
    for (FtpClient& client : held)
    {
        ASSERT_TRUE(Connect(client, "127.0.0.4").starts_with("220 "));
        EXPECT_EQ(Login(client, "demo", "secret"), "230 User demo logged in.\r\n");
    }
    EXPECT_TRUE(Refused("127.0.0.4"));
    EXPECT_TRUE(daemon_->WaitForLog("Connection from [127.0.0.4] " + refusal + "\r\n"));
    EXPECT_TRUE(daemon_->WaitForOutput("ftp request from [127.0.0.4] " + refusal + "\r\n"));
    EXPECT_TRUE(Greeted("127.0.0.5"));

    // A burst from one address: the limit holds whichever sessions start first.
    std::vector<FtpClient> burst(kBurst);
    for (FtpClient& client : burst)
        ASSERT_TRUE(client.ConnectFrom("127.0.0.6", daemon_->Port()));
    int greeted = 0;
    int refused = 0;
    for (FtpClient& client : burst)
    {
        const std::string reply = client.ReadReply().value_or("<closed>");
        greeted += reply.starts_with("220 ") ? 1 : 0;
        refused += reply == k421 ? 1 : 0;
    }
    EXPECT_EQ(greeted, 2);
    EXPECT_EQ(refused, kBurst - 2);
    EXPECT_EQ(Sample(kLimitRefusals), 1 + kBurst - 2);

    // A session that ends gives its place back.
    EXPECT_EQ(Say(held[0], "QUIT"), "221 Service closing control connection.\r\n");
    held[1].Close();
    EXPECT_TRUE(harness::WaitUntil([&] { return Greeted("127.0.0.4"); }, 10s, 100ms));
    std::vector<FtpClient> again(2);
    for (FtpClient& client : again)
        EXPECT_TRUE(Connect(client, "127.0.0.4").starts_with("220 "));
    EXPECT_TRUE(Refused("127.0.0.4"));
}

TEST_F(AddressLimitsTest, APlaceIsFreeOnceTheClientHasItsQuitReply)
{
    Start("max_per_address: 1\r\n");
    FtpClient first;
    ASSERT_TRUE(Connect(first, "127.0.0.7").starts_with("220 "));
    // With the usage log held from outside, the quitting session cannot end yet: it waits to
    // write its last line. Its client has the 221 line all the same, and may come again.
    {
        harness::OutsideLock log(daemon_->Dir().Path() / "vuskduse.log");
        ASSERT_TRUE(log.Held());
        EXPECT_EQ(Say(first, "QUIT"), "221 Service closing control connection.\r\n");
        ASSERT_TRUE(second_.ConnectFrom("127.0.0.7", daemon_->Port()));
        // A refusal would come at once; a session let in waits for the log to greet.
        EXPECT_TRUE(second_.QuietFor(500ms));
    }
    EXPECT_EQ(second_.ReadReply().value_or("<closed>").substr(0, 4), "220 ");
}

TEST_F(AddressLimitsTest, ClientsBehindOneBalancerAreCountedApart)
{
    Start("proxy_protocol: 1\r\nproxy_from: 127.0.0.1\r\nmax_per_address: 1\r\nban_after_failures: 2\r\n"
          "ban_window: 60\r\nban_seconds: 600\r\n");
    const std::string one = harness::ProxyV2Tcp("192.0.2.1", 1000);
    FtpClient first;
    ASSERT_TRUE(Connect(first, "127.0.0.1", one).starts_with("220 "));
    EXPECT_TRUE(Refused("127.0.0.1", harness::ProxyV2Tcp("192.0.2.1", 1001)));
    EXPECT_TRUE(
        daemon_->WaitForLog("Connection from [192.0.2.1] refused: 1 session from this address already.\r\n"));
    FtpClient second;
    EXPECT_TRUE(Connect(second, "127.0.0.1", harness::ProxyV1("192.0.2.2", 1000)).starts_with("220 "));

    FailOnce("127.0.0.1", harness::ProxyV1("192.0.2.3", 1));
    FailOnce("127.0.0.1", harness::ProxyV2Tcp("192.0.2.3", 2));
    EXPECT_TRUE(daemon_->WaitForLog(BanLine("192.0.2.3", 600, 2) + "\r\n"));
    EXPECT_TRUE(Refused("127.0.0.1", harness::ProxyV1("192.0.2.3", 3)));
    EXPECT_TRUE(Greeted("127.0.0.1", harness::ProxyV1("192.0.2.4", 1)));
    // The balancer's own health check is another client still.
    EXPECT_TRUE(Greeted("127.0.0.1", harness::ProxyV2(0x20, 0x00, "")));
    FailOnce("127.0.0.1", harness::ProxyV1("2001:db8::3", 1));
    FailOnce("127.0.0.1", harness::ProxyV2Tcp("2001:db8::3", 2));
    EXPECT_TRUE(daemon_->WaitForLog(BanLine("2001:db8::3", 600, 2) + "\r\n"));
    EXPECT_TRUE(Refused("127.0.0.1", harness::ProxyV1("2001:db8::3", 3)));
    EXPECT_TRUE(Greeted("127.0.0.1", harness::ProxyV1("2001:db8::4", 3)));
}

TEST_F(AddressLimitsTest, AFloodOfAddressesLeavesTheBansInForce)
{
    constexpr int kBound = 20;
    constexpr int kFlood = 60;
    Start("proxy_protocol: 1\r\nproxy_from: 127.0.0.1\r\nban_after_failures: 2\r\nban_window: 600\r\n"
          "ban_seconds: 600\r\nban_table_size: " +
          std::to_string(kBound) + "\r\n");
    const auto from = [](const std::string& address) { return harness::ProxyV1(address, 1); };
    FailOnce("127.0.0.1", from("192.0.2.200"));
    FailOnce("127.0.0.1", from("192.0.2.200"));
    FailOnce("127.0.0.1", from("192.0.2.201"));
    for (int n = 0; n < kFlood; ++n)
        FailOnce("127.0.0.1", from("198.51.100." + std::to_string(n)));
    EXPECT_TRUE(Refused("127.0.0.1", from("192.0.2.200")));
    // The early failure was forgotten for newer ones; one of the newest is still known.
    FailOnce("127.0.0.1", from("192.0.2.201"));
    EXPECT_TRUE(Greeted("127.0.0.1", from("192.0.2.201")));
    FailOnce("127.0.0.1", from("198.51.100." + std::to_string(kFlood - 1)));
    EXPECT_TRUE(Refused("127.0.0.1", from("198.51.100." + std::to_string(kFlood - 1))));
    EXPECT_EQ(Count(daemon_->Log(), " banned for "), 2) << daemon_->Log();
}

} // namespace
