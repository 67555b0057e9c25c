// The running daemon end to end on a loopback port: greeting, command loop, console echo, usage
// log, idle sweep, line deadline, taken port, full slot table, stop keys and signals.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/commands.hpp"
#include "tests/harness/daemon.hpp"
#include "tests/harness/log_stamp.hpp"
#include "tests/harness/wait.hpp"

namespace
{

using namespace std::chrono_literals;
using harness::Daemon;
using harness::DaemonOptions;
using harness::FtpClient;
using harness::IsStamp;
using harness::WaitUntil;

const std::string k221 = "221 Service closing control connection.\r\n";
const std::string k530 = "530 Not logged in, please login.\r\n";
const std::string k502 = "502 Command not implemented.\r\n";
const std::string k215 = "215 UNIX No, OS/2 is the current server type.\r\n";

/// Socket number of the connection accepted last, once its console line is complete (the
/// greeting may reach the client before the listener has written the line).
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

// A session closes its control socket as the last step of releasing its slot.
bool WaitForDescriptorClosed(Daemon& daemon, int socket)
{
    const std::filesystem::path descriptor =
        "/proc/" + std::to_string(daemon.Process().Pid()) + "/fd/" + std::to_string(socket);
    return WaitUntil([&] { return !std::filesystem::exists(descriptor); }, 5s);
}

bool WaitForFile(const std::filesystem::path& path)
{
    return WaitUntil([&] { return std::filesystem::exists(path); }, 5s);
}

std::string Reply(FtpClient& client, const std::string& bytes)
{
    EXPECT_TRUE(client.SendRaw(bytes));
    return client.ReadReply().value_or("<no reply>");
}

TEST(Daemon, GreetingIsTheTitleLine)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    FtpClient client;
    std::string greeting;
    ASSERT_TRUE(daemon.Connect(client, &greeting));
    // The banner's second line is the title line.
    const std::string console = daemon.Output();
    const std::size_t start = console.find("\r\n") + 2;
    const std::string title = console.substr(start, console.find("\r\n", start) - start);
    EXPECT_EQ(greeting, "220 " + title + "\r\n");
    EXPECT_NE(title.find("Version 0.57\xce\xb2 of "), std::string::npos) << title;
    EXPECT_TRUE(daemon.WaitForOutput("ftp request from localhost [127.0.0.1] - accepted socket "));
}

struct Exchange
{
    std::string Sent;
    std::string Expected;
};

TEST(Daemon, CommandLinesBeforeLogin)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    const std::vector<Exchange> exchanges{
        {"NOOP\r\n", k530},
        {"noop\r\n", k530},         // command words are upper-cased
        {"SYST\r\n", k215},         // needs no login
        {"syst\n", k215},           // LF alone ends a line
        {"SYST\r\r\n", k215},       // CR CR LF too
        {"XYZ\r\n", k502},          // not in the table
        {"\r\n", k530},             // empty line: NOOP
        {"\x01\x02\r\n", k530},     // control characters only: NOOP
        {" NOOP\r\n", k502},        // a leading blank: empty command word
        {"\x05SYST\x06\r\n", k215}, // control characters at both ends removed
        {"SYST\xff\r\n", k502},     // a byte above 127 at the end stays in the word
        {"SYST\x7f\r\n", k502},     // DEL is kept
        {"SYST extra args\r\n", k215},
        {"NOOP\r\nSYST\r\n", k530}, // two lines in one packet: the second is answered next
    };
    for (const Exchange& e : exchanges)
        EXPECT_EQ(Reply(client, e.Sent), e.Expected) << "sent: " << e.Sent;
    EXPECT_EQ(client.ReadReply(), k215);
}

TEST(Daemon, EveryCommandThatNeedsALoginIsRefusedBeforeIt)
{
    // With the extensions off their commands are unknown words, logged in or not.
    for (const bool extensions : {false, true})
    {
        SCOPED_TRACE(extensions ? "extensions: 1" : "extensions: 0");
        harness::DaemonOptions options;
        options.ExtraConfig = extensions ? "[vuskd]\r\nextensions: 1\r\n" : "";
        Daemon daemon(options);
        ASSERT_TRUE(daemon.Start());
        FtpClient client;
        ASSERT_TRUE(daemon.Connect(client));
        for (const TCommandEntry& entry : CommandTable())
        {
            if (entry.Login != lrLoggedIn)
                continue;
            const std::string expected = extensions || entry.Availability == avAlways ? k530 : k502;
            EXPECT_EQ(Reply(client, std::string(entry.Word) + " something\r\n"), expected) << entry.Word;
            EXPECT_EQ(Reply(client, std::string(entry.Word) + "\r\n"), expected) << entry.Word;
        }
    }
}

TEST(Daemon, LongLineIsCutAt255)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    // 251 control characters, NOOP and 45 more: cut at 255 the line is NOOP once cleaned;
    // cut anywhere else it would not be.
    const std::string line = std::string(251, '\x01') + "NOOP" + std::string(45, 'X');
    EXPECT_EQ(Reply(client, line + "\r\n"), k530);
    EXPECT_EQ(Reply(client, "SYST\r\n"), k215); // the rest of the long line was dropped

    // The console echo: socket number, ": " and the line, as far as the console line holds.
    const std::string letters(300, 'a');
    EXPECT_EQ(Reply(client, letters + "\r\n"), k502);
    const std::string socket = std::to_string(LastAcceptedSocket(daemon));
    const std::string echo = socket + ": " + std::string(255 - socket.size() - 2, 'a');
    ASSERT_TRUE(daemon.WaitForOutput(echo));
    EXPECT_EQ(daemon.Output().find(echo + "a"), std::string::npos);
}

TEST(Daemon, ConsoleEchoHidesPasswordLines)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    const std::string socket = std::to_string(LastAcceptedSocket(daemon));
    for (const char* line : {"PASS secret1", "pass secret2", "PaSs secret3", "USER bob", "SYST"})
        Reply(client, std::string(line) + "\r\n");
    ASSERT_TRUE(daemon.WaitForOutput(socket + ": SYST\r\n"));
    const std::string console = daemon.Output();
    EXPECT_NE(console.find(socket + ": USER bob\r\n"), std::string::npos);
    EXPECT_EQ(console.find("secret"), std::string::npos) << console;
}

TEST(Daemon, QuitIsAnsweredOnceAndLogged)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    const int socket = LastAcceptedSocket(daemon);
    ASSERT_GT(socket, 0);
    const std::filesystem::path descriptor =
        "/proc/" + std::to_string(daemon.Process().Pid()) + "/fd/" + std::to_string(socket);
    ASSERT_TRUE(std::filesystem::exists(descriptor));
    ASSERT_TRUE(client.SendLine("QUIT"));
    EXPECT_EQ(client.ReadUntilClose(), k221);
    ASSERT_TRUE(daemon.WaitForLog("User logged out"));

    // Fixed columns: time, day/month, socket in four digits, eight blanks for no user.
    char socketField[8];
    std::snprintf(socketField, sizeof socketField, "%04d", socket);
    const std::string text = daemon.Log();
    const std::size_t second = text.find("\r\n") + 2;
    ASSERT_TRUE(IsStamp(text)) << text;
    ASSERT_TRUE(IsStamp(text.substr(second))) << text;
    EXPECT_EQ(text.substr(12, second - 12),
              std::string(socketField) + std::string(10, ' ') + "Connection from localhost [127.0.0.1]\r\n");
    EXPECT_EQ(text.substr(second + 12),
              std::string(socketField) + std::string(10, ' ') + "User logged out\r\n");
    EXPECT_TRUE(daemon.WaitForOutput(std::to_string(socket) + ": QUIT\r\n"));

    // The session closes its own socket once it has released the slot.
    EXPECT_TRUE(WaitForDescriptorClosed(daemon, socket));

    // And the server goes on serving.
    FtpClient next;
    ASSERT_TRUE(daemon.Connect(next));
    EXPECT_EQ(Reply(next, "SYST\r\n"), k215);
}

TEST(Daemon, IdleSweepEndsTheSession)
{
    DaemonOptions options;
    options.DefaultTimeout = 2;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    EXPECT_EQ(client.ReadUntilClose(20s), k221);
    ASSERT_TRUE(daemon.WaitForLog("Timeout\r\n"));
    EXPECT_EQ(daemon.Log().find("User logged out"), std::string::npos);
}

TEST(Daemon, LineDeadlineEndsTheSessionAsQuit)
{
    DaemonOptions options;
    options.CommandTimeout = 1;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    const int socket = LastAcceptedSocket(daemon);
    ASSERT_TRUE(client.SendRaw("NOOP\r")); // never completed: no LF
    EXPECT_EQ(client.ReadUntilClose(20s), k221);
    EXPECT_TRUE(daemon.WaitForOutput(std::to_string(socket) + ": QUIT\r\n"));
    EXPECT_TRUE(daemon.WaitForLog("User logged out\r\n"));
}

TEST(Daemon, ClientThatVanishesDoesNotEndTheDaemon)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    {
        FtpClient client;
        ASSERT_TRUE(daemon.Connect(client));
        std::string burst;
        for (int i = 0; i < 2000; ++i)
            burst += "SYST\r\n";
        client.SendRaw(burst); // replies go to a connection that is closed under them
    }
    std::this_thread::sleep_for(500ms);
    FtpClient next;
    ASSERT_TRUE(daemon.Connect(next));
    EXPECT_EQ(Reply(next, "SYST\r\n"), k215);
}

TEST(Daemon, PortTakenThenFreed)
{
    // Hold the port with a listening socket of our own.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    Daemon daemon;
    daemon.Launch(port);
    ASSERT_TRUE(daemon.WaitForOutput("SockBind = -1, 98\r\n\r\nUnable to bind socket, already in use.."));
    ::close(holder);
    ASSERT_TRUE(daemon.WaitForOutput("Press ALT+Q to quit\r\n"));
    // One dot per attempt, then the ready line.
    const std::string console = daemon.Output();
    const std::size_t dots = console.find("already in use.") + std::string("already in use.").size();
    const std::size_t ready = console.find("\r\nPress ALT+Q to quit\r\n");
    ASSERT_NE(ready, std::string::npos);
    ASSERT_GT(ready, dots);
    EXPECT_EQ(console.substr(dots, ready - dots), std::string(ready - dots, '.')) << console;
    FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    EXPECT_EQ(Reply(client, "SYST\r\n"), k215);
}

TEST(Daemon, FullSlotTableRefusesWith421)
{
    constexpr int kSlots = 257;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 600 && files.rlim_max >= 600)
    {
        files.rlim_cur = 600;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    std::vector<FtpClient> clients(kSlots);
    for (int i = 0; i < kSlots; ++i)
        ASSERT_TRUE(daemon.Connect(clients[static_cast<std::size_t>(i)])) << i;

    FtpClient extra;
    ASSERT_TRUE(extra.Connect(daemon.Port()));
    EXPECT_EQ(extra.ReadUntilClose(), "421 Service not available, closing control connection.\r\n");
    EXPECT_EQ(Reply(clients.front(), "SYST\r\n"), k215);
    EXPECT_EQ(Reply(clients.back(), "SYST\r\n"), k215);

    // One session ends: once it has released its slot, the slot serves the next connection.
    ASSERT_TRUE(clients[100].SendLine("QUIT"));
    EXPECT_EQ(clients[100].ReadUntilClose(), k221);
    ASSERT_TRUE(daemon.WaitForLog("User logged out"));
    std::string greeting;
    WaitUntil([&] {
        FtpClient again;
        return daemon.Connect(again, &greeting) && greeting.starts_with("220 ");
    }, 5s, 20ms);
    EXPECT_EQ(greeting.substr(0, 4), "220 ");
}

TEST(Daemon, SigtermReleasesEverySessionWithoutMarker)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    FtpClient first, second;
    ASSERT_TRUE(daemon.Connect(first));
    ASSERT_TRUE(daemon.Connect(second));
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_EQ(first.ReadUntilClose(), k221);
    EXPECT_EQ(second.ReadUntilClose(), k221);
    const std::string console = daemon.Output();
    EXPECT_NE(console.find("Killing slot 0.\r\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Killing slot 1.\r\n"), std::string::npos) << console;
    EXPECT_FALSE(std::filesystem::exists(daemon.Dir() / "VUSKDOWN"));
    EXPECT_EQ(daemon.Log().find("User logged out"), std::string::npos);
}

TEST(Daemon, AltQWithoutSessionsStops)
{
    DaemonOptions options;
    options.PseudoTerminal = true;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    // A session that has ended leaves no slot in use.
    FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    const int socket = LastAcceptedSocket(daemon);
    ASSERT_GT(socket, 0);
    ASSERT_TRUE(client.SendLine("QUIT"));
    EXPECT_EQ(client.ReadUntilClose(), k221);
    ASSERT_TRUE(daemon.WaitForLog("User logged out"));
    ASSERT_TRUE(WaitForDescriptorClosed(daemon, socket));
    daemon.Process().Type("\x1bq");
    EXPECT_EQ(daemon.Process().Wait(10s), 0);
    EXPECT_TRUE(std::filesystem::exists(daemon.Dir() / "VUSKDOWN"));
    EXPECT_EQ(std::filesystem::file_size(daemon.Dir() / "VUSKDOWN"), 0u);
}

TEST(Daemon, AltQWithASessionWarnsThenAltXKills)
{
    DaemonOptions options;
    options.PseudoTerminal = true;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));

    daemon.Process().Type("\x1bq");
    // On a terminal the console's line ends come out as the terminal translates them.
    ASSERT_TRUE(daemon.WaitForOutput("There are active connections, please press Alt+X to shutdown anyway"));
    // The marker is made just after the warning line is written.
    EXPECT_TRUE(WaitForFile(daemon.Dir() / "VUSKDOWN"));
    EXPECT_EQ(Reply(client, "SYST\r\n"), k215); // still serving
    FtpClient other;
    ASSERT_TRUE(daemon.Connect(other));

    std::filesystem::remove(daemon.Dir() / "VUSKDOWN");
    daemon.Process().Type("\x1bX");
    EXPECT_EQ(daemon.Process().Wait(10s), 0);
    EXPECT_EQ(client.ReadUntilClose(), k221);
    EXPECT_EQ(other.ReadUntilClose(), k221);
    const std::string console = daemon.Output();
    EXPECT_NE(console.find("Killing slot 0."), std::string::npos) << console;
    EXPECT_NE(console.find("Killing slot 1."), std::string::npos) << console;
    EXPECT_TRUE(std::filesystem::exists(daemon.Dir() / "VUSKDOWN"));
}

} // namespace
