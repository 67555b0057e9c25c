// The PROXY protocol against the running daemon: headers of both versions from listed and
// unlisted peers, cut short, too long, slow and missing, and the client a header names taken
// as the client everywhere (usage log, console, access rules, site script, data connections).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/data_client.hpp"
#include "tests/harness/metrics_scrape.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/proxy_headers.hpp"
#include "tests/harness/wait.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

using namespace std::chrono_literals;
using harness::FtpClient;
using harness::ProxyV1;
using harness::ProxyV2;
using harness::ProxyV2Tcp;

const std::string kRefusedProxies = "vuskd_connections_refused_total{reason=\"proxy\"}";

int Count(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

class ProxyTest : public filedrive::FileDriveTest
{
protected:
    /// The daemon behind a balancer at 127.0.0.1 or ::1, headers within timeout seconds, the
    /// extensions on (EPRT, STAT); more: further lines of [vuskd] (and sections after it).
    void StartProxied(const std::string& more = "", int timeout = 1)
    {
        metricsPort_ = harness::FreePort();
        MakeDaemon("reverse_lookup: 0\r\nextensions: 1\r\nproxy_protocol: 1\r\nproxy_from: 127.0.0.1, ::1\r\n"
                   "proxy_timeout: " +
                   std::to_string(timeout) + "\r\nmetrics_port: " + std::to_string(metricsPort_) + "\r\n" +
                   more);
        Share("C:/", "r--v-");
        ASSERT_TRUE(daemon_->Start()) << daemon_->Output();
    }

    /// Connects from source, sends the header and reads the greeting; "" when the daemon
    /// closed the connection without a word.
    std::string Through(FtpClient& client, const std::string& header, const std::string& source = "127.0.0.1")
    {
        EXPECT_TRUE(client.ConnectFrom(source, daemon_->Port()));
        EXPECT_TRUE(client.SendRaw(header));
        return client.ReadReply().value_or("");
    }

    /// Logs demo in on a client that has been greeted.
    void LogInGreeted(FtpClient& client)
    {
        ASSERT_EQ(Say(client, "USER demo"), "331 Password required for demo.\r\n");
        ASSERT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");
    }

    /// Waits until the usage log holds line (a whole message) count times.
    bool LogHolds(const std::string& message, int count)
    {
        return harness::WaitUntil([&] { return Count(daemon_->Log(), " " + message + "\r\n") == count; });
    }

    int metricsPort_ = 0;
};

struct HeaderCase
{
    std::string Name;
    /// What the client sends, in pieces with Pause between them.
    std::vector<std::string> Pieces;
    std::chrono::milliseconds Pause = 0ms;
    /// The client's own address; 127.0.0.1 is the listed balancer.
    std::string Source = "127.0.0.1";
    /// The client closes its side once the pieces are sent.
    bool CloseAfter = false;
    /// Greeted: the client the session sees; refused: the reason of the log line.
    std::string Client = "";
    std::string Reason = "";
};

std::vector<std::string> OneByOne(const std::string& bytes)
{
    std::vector<std::string> pieces;
    for (const char c : bytes)
        pieces.emplace_back(1, c);
    return pieces;
}

TEST_F(ProxyTest, EveryHeaderIsTakenOrTheConnectionClosedWithItsReason)
{
    StartProxied();
    const std::string v1 = ProxyV1("192.0.2.7", 5555);
    const std::vector<HeaderCase> cases{
        {"v1 TCP4", {v1}, 0ms, "127.0.0.1", false, "192.0.2.7"},
        {"v1 TCP6", {ProxyV1("2001:db8::7", 5555)}, 0ms, "127.0.0.1", false, "2001:db8::7"},
        {"v1 TCP6 IPv4-mapped",
         {ProxyV1("::ffff:192.0.2.9", 5555, "::ffff:127.0.0.1")},
         0ms,
         "127.0.0.1",
         false,
         "192.0.2.9"},
        {"v2 TCP4", {ProxyV2Tcp("192.0.2.8", 4444)}, 0ms, "127.0.0.1", false, "192.0.2.8"},
        {"v2 TCP6 with TLVs",
         {ProxyV2Tcp("2001:db8::8", 4444, std::string("\x04\x00\x03xyz", 6))},
         0ms,
         "127.0.0.1",
         false,
         "2001:db8::8"},
        {"v2 LOCAL", {ProxyV2(0x20, 0x00, "")}, 0ms, "127.0.0.1", false, "127.0.0.1"},
        {"v2 AF_UNSPEC", {ProxyV2(0x21, 0x00, "")}, 0ms, "127.0.0.1", false, "127.0.0.1"},
        {"v1 UNKNOWN", {"PROXY UNKNOWN\r\n"}, 0ms, "127.0.0.1", false, "127.0.0.1"},
        {"in pieces as they come", {v1.substr(0, 9), v1.substr(9)}, 100ms, "127.0.0.1", false, "192.0.2.7"},
        {"byte by byte within the time", OneByOne(ProxyV2Tcp("192.0.2.10", 1)), 15ms, "127.0.0.1", false,
         "192.0.2.10"},
        {"from a peer not listed", {v1}, 0ms, "127.0.0.2", false, "", "not a proxy listed in proxy_from"},
        {"a command instead", {"USER anonymous\r\n"}, 0ms, "127.0.0.1", false, "", "no PROXY header"},
        {"garbage", {std::string("\x16\x03\x01\x00\xff", 5)}, 0ms, "127.0.0.1", false, "", "no PROXY header"},
        {"v1 malformed",
         {"PROXY TCP4 192.0.2.07 127.0.0.1 5555 21\r\n"},
         0ms,
         "127.0.0.1",
         false,
         "",
         "malformed PROXY header"},
        {"v2 malformed",
         {ProxyV2(0x23, 0x11, std::string(12, '\0'))},
         0ms,
         "127.0.0.1",
         false,
         "",
         "malformed PROXY header"},
        {"v1 too long",
         {"PROXY UNKNOWN " + std::string(200, 'f')},
         0ms,
         "127.0.0.1",
         false,
         "",
         "PROXY header too long"},
        {"v2 too long",
         {ProxyV2(0x21, 0x11, std::string(12, '\0'), 4000)},
         0ms,
         "127.0.0.1",
         false,
         "",
         "PROXY header too long"},
        {"cut short", {v1.substr(0, 20)}, 0ms, "127.0.0.1", true, "", "PROXY header cut short"},
        {"closed at once", {}, 0ms, "127.0.0.1", true, "", "closed without a PROXY header"},
        {"nothing sent", {}, 0ms, "127.0.0.1", false, "", "no complete PROXY header within 1 second"},
        {"byte by byte too slowly", OneByOne(v1.substr(0, 15)), 100ms, "127.0.0.1", false, "",
         "no complete PROXY header within 1 second"},
    };
    int refused = 0;
    for (const HeaderCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const bool greeted = !c.Client.empty();
        const std::string shown = greeted ? c.Client : c.Source;
        const std::string logLine = greeted ? "Connection from hostname not found [" + shown + "]"
                                            : "Connection from [" + shown + "] refused: " + c.Reason + ".";
        const int before = Count(daemon_->Log(), logLine + "\r\n");
        FtpClient client;
        ASSERT_TRUE(client.ConnectFrom(c.Source, daemon_->Port()));
        for (const std::string& piece : c.Pieces)
        {
            // The daemon may close a slow sender before the last piece; that is for the log to tell.
            if (!client.SendRaw(piece))
                break;
            std::this_thread::sleep_for(c.Pause);
        }
        if (c.CloseAfter)
            client.Close();
        else if (greeted)
        {
            EXPECT_TRUE(client.ReadReply().value_or("").starts_with("220 "));
            LogInGreeted(client);
            EXPECT_EQ(Say(client, "QUIT"), "221 Service closing control connection.\r\n");
        }
        else
            EXPECT_EQ(client.ReadUntilClose(5s), "") << "a refused connection gets no word";
        EXPECT_TRUE(harness::WaitUntil([&] { return Count(daemon_->Log(), logLine + "\r\n") == before + 1; }))
            << logLine << "\n"
            << daemon_->Log();
        const std::string console =
            greeted ? "ftp request from hostname not found [" + shown + "] - accepted socket"
                    : "ftp request from [" + shown + "] refused: " + c.Reason + ".\r\n";
        EXPECT_TRUE(daemon_->WaitForOutput(console)) << console;
        refused += greeted ? 0 : 1;
    }
    EXPECT_EQ(harness::ScrapeSample(metricsPort_, kRefusedProxies), refused);
}

TEST_F(ProxyTest, SlowHeadersDoNotHoldUpTheOthers)
{
    constexpr int kHanging = 30;
    constexpr int kTimeout = 3;
    StartProxied("", kTimeout);
    std::vector<FtpClient> hanging(kHanging);
    for (FtpClient& client : hanging)
    {
        ASSERT_TRUE(client.Connect(daemon_->Port()));
        ASSERT_TRUE(client.SendRaw("PROXY TCP4 "));
    }
    // Admitted while all of them still wait for the rest of their headers.
    FtpClient client;
    EXPECT_TRUE(Through(client, ProxyV1("192.0.2.7", 1)).starts_with("220 "));
    LogInGreeted(client);
    for (FtpClient& slow : hanging)
        EXPECT_TRUE(slow.QuietFor(0ms)) << "a slow header was refused before the greeting of the fast one";
    for (FtpClient& slow : hanging)
        EXPECT_EQ(slow.ReadUntilClose(10s), "");
    const std::string line =
        "Connection from [127.0.0.1] refused: no complete PROXY header within 3 seconds.";
    EXPECT_TRUE(LogHolds(line, kHanging)) << daemon_->Log();
    EXPECT_EQ(Say(client, "NOOP"), "220 Ok.\r\n");
}

TEST_F(ProxyTest, TheHeadersClientIsTheClientForEverything)
{
    // The interpreter of the site script is /bin/sh.
    unsetenv("COMSPEC");
    StartProxied("[accessrules]\r\nip=127.0.0.9|deny\r\n");
    const std::filesystem::path dir = daemon_->Dir().Path();
    std::filesystem::create_directories(dir / "temp");
    WriteFile(dir / "scripts/vdSITE.cmd", "#!/bin/sh\necho \"ip=$VD_HOSTIP\" > \"$VD_TEXTFILE\"\n");
    WriteFile(drive_ / "pub/a.txt", "alpha\r\n");

    // A client at 127.0.0.5 behind the balancer at 127.0.0.1.
    FtpClient client;
    ASSERT_TRUE(Through(client, ProxyV1("127.0.0.5", 40000)).starts_with("220 "));
    LogInGreeted(client);
    EXPECT_TRUE(daemon_->WaitForLog("Connection from hostname not found [127.0.0.5]\r\n"));
    EXPECT_EQ(Say(client, "SITE ADDRESS"), "200-ip=127.0.0.5\r\n200 SITE command completed.\r\n");
    EXPECT_NE(Say(client, "STAT").find("Connected from 127.0.0.5"), std::string::npos);

    // Active mode goes to the client, not to the balancer.
    harness::ActiveListener balancerSide("127.0.0.1");
    EXPECT_EQ(Say(client, "PORT " + balancerSide.PortArgument()),
              "501 Syntax error in parameters or arguments.\r\n");
    harness::ActiveListener clientSide("127.0.0.5");
    ASSERT_TRUE(clientSide.IsOpen());
    EXPECT_EQ(Say(client, "PORT " + clientSide.PortArgument()), "200 PORT command successful.\r\n");
    ASSERT_TRUE(client.SendLine("NLST pub"));
    EXPECT_TRUE(client.ReadReply().value_or("").starts_with("150 "));
    harness::DataConnection active = clientSide.Accept();
    EXPECT_EQ(active.ReadAll().value_or("<none>"), "a.txt\r\n");
    EXPECT_EQ(client.ReadReply().value_or(""), "226 Transfer complete.\r\n");

    // Passive connections are taken from the client's address only.
    const std::string pasv = Say(client, "PASV");
    const int port = harness::PassivePort(pasv).value_or(0);
    ASSERT_NE(port, 0) << pasv;
    harness::DataConnection stranger;
    ASSERT_TRUE(stranger.Connect(port, "127.0.0.1"));
    EXPECT_TRUE(stranger.ClosedEmpty());
    EXPECT_TRUE(daemon_->WaitForLog("Refused passive data connection from 127.0.0.1."));
    harness::DataConnection passive;
    ASSERT_TRUE(passive.Connect(port, "127.0.0.5"));
    ASSERT_TRUE(client.SendLine("NLST pub"));
    EXPECT_TRUE(client.ReadReply().value_or("").starts_with("150 "));
    EXPECT_EQ(passive.ReadAll().value_or("<none>"), "a.txt\r\n");
    EXPECT_EQ(client.ReadReply().value_or(""), "226 Transfer complete.\r\n");

    // The access rules see the header's client.
    FtpClient denied;
    ASSERT_TRUE(Through(denied, ProxyV2Tcp("127.0.0.9", 1)).starts_with("220 "));
    EXPECT_EQ(Say(denied, "USER demo"), "331 Password required for demo.\r\n");
    EXPECT_EQ(Say(denied, "PASS secret"), "530 Unable to login.\r\n");
    EXPECT_TRUE(daemon_->WaitForLog("Client access not allowed (EC:1).\r\n"));

    // An IPv6 client behind an IPv4 balancer speaks the IPv6 data commands.
    FtpClient v6;
    ASSERT_TRUE(Through(v6, ProxyV2Tcp("2001:db8::5", 1)).starts_with("220 "));
    LogInGreeted(v6);
    EXPECT_TRUE(daemon_->WaitForLog("Connection from hostname not found [2001:db8::5]\r\n"));
    EXPECT_EQ(Say(v6, "SITE ADDRESS"), "200-ip=2001:db8::5\r\n200 SITE command completed.\r\n");
    EXPECT_EQ(Say(v6, "PASV"), "522 Network protocol not supported, use EPSV.\r\n");
    EXPECT_EQ(Say(v6, "EPRT |1|127.0.0.1|40000|"), "522 Network protocol not supported, use (2)\r\n");
    EXPECT_EQ(Say(v6, "EPRT |2|2001:db8::6|40000|"), "501 Syntax error in parameters or arguments.\r\n");
    EXPECT_EQ(Say(v6, "EPRT |2|2001:db8::5|40000|"), "200 EPRT command successful.\r\n");
}

TEST(ProxyOffTest, AProxyLineIsOnlyACommandWithTheDefaults)
{
    setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1);
    harness::DaemonOptions options;
    options.ExtraConfig = "reverse_lookup: 0\r\n";
    harness::Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    EXPECT_EQ(daemon.Output().find("PROXY"), std::string::npos);
    FtpClient client;
    ASSERT_TRUE(client.ConnectFrom("127.0.0.2", daemon.Port()));
    EXPECT_TRUE(client.ReadReply().value_or("").starts_with("220 "));
    ASSERT_TRUE(client.SendRaw(ProxyV1("192.0.2.7", 5555)));
    EXPECT_EQ(client.ReadReply().value_or(""), "502 Command not implemented.\r\n");
    EXPECT_TRUE(daemon.WaitForLog("Connection from hostname not found [127.0.0.2]\r\n"));
    EXPECT_EQ(daemon.Log().find("192.0.2.7"), std::string::npos);
}

} // namespace
