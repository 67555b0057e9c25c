// PORT, PASV and TYPE against the running daemon: replies, log lines, the address a PORT may
// name, passive mode kept or left, and the type a transfer names.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/wait.hpp"

namespace
{

using namespace std::chrono_literals;
using harness::Daemon;
using harness::DaemonOptions;
using harness::DataConnection;
using harness::FtpClient;

const std::string kPort200 = "200 PORT command successful.\r\n";
const std::string kPort501 = "501 Syntax error in parameters or arguments.\r\n";
const std::string k425 = "425 Can't open data connection.\r\n";
const std::string kOpening = "150 Opening ASCII mode data connection for \"/ftp\".\r\n";
const std::string k226 = "226 Transfer complete.\r\n";
const std::string kNames = "one.txt\r\n";

int Count(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

/// Drive C: is a directory of the test's own with ftp/ shared r and v to everybody; demo logs in.
class DataCommandsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1); }

    void SetUp() override { Start(); }

    /// extraSettings go into the section vuskd.
    void Start(const std::string& extraSettings = "", int defaultTimeout = 600)
    {
        std::filesystem::create_directories(drive_ / "ftp");
        std::ofstream(drive_ / "ftp/one.txt") << "1";
        DaemonOptions options;
        options.DefaultTimeout = defaultTimeout;
        options.ExtraConfig = extraSettings + "[drives]\r\nC: " + drive_.Path().string() + "\r\n";
        daemon_ = std::make_unique<Daemon>(options);
        Acct({"-au", "demo", "secret"});
        Acct({"-as", "C:/ftp", "x", "r--v-r--v-r--v-", "0", "0"});
        ASSERT_TRUE(daemon_->Start());
        ASSERT_TRUE(daemon_->Connect(client_));
        ASSERT_EQ(Say("USER demo"), "331 Password required for demo.\r\n");
        ASSERT_EQ(Say("PASS secret"), "230 User demo logged in.\r\n");
    }

    void Acct(const std::vector<std::string>& args)
    {
        const harness::RunResult result = harness::RunAcct(daemon_->Dir().Path(), args);
        ASSERT_EQ(result.ExitCode, 0) << result.Out;
    }

    /// The next count replies, joined.
    std::string Replies(int count)
    {
        std::string all;
        for (int i = 0; i < count; ++i)
            all += client_.ReadReply().value_or("<no reply>");
        return all;
    }

    std::string Say(const std::string& line)
    {
        EXPECT_TRUE(client_.SendLine(line));
        return client_.ReadReply().value_or("<no reply>");
    }

    harness::TempDir drive_;
    std::unique_ptr<Daemon> daemon_;
    FtpClient client_;
};

struct TypeCase
{
    std::string Line;
    std::string Reply;
};

TEST_F(DataCommandsTest, TypeTakesAAndIInAnyCaseOnly)
{
    const std::vector<TypeCase> cases{
        {"TYPE a", "200 Transfer type is set to ASCII.\r\n"},
        {"TYPE i", "200 Transfer type is set to IMAGE.\r\n"},
        {"TYPE A", "200 Transfer type is set to ASCII.\r\n"},
        {"TYPE I", "200 Transfer type is set to IMAGE.\r\n"},
        {"TYPE e", "504 Transfer type \"E\" not implemented.\r\n"},
        {"TYPE A N", "504 Transfer type \"A N\" not implemented.\r\n"},
        {"TYPE L 8", "504 Transfer type \"L 8\" not implemented.\r\n"},
        {"TYPE i ", "504 Transfer type \"I \" not implemented.\r\n"},
        {"TYPE", "504 Transfer type \"\" not implemented.\r\n"},
    };
    for (const TypeCase& c : cases)
        EXPECT_EQ(Say(c.Line), c.Reply) << c.Line;
}

TEST_F(DataCommandsTest, RepeatedPasvAnswersTheSameAddressWithOneLogLine)
{
    const std::string first = Say("PASV");
    const std::optional<int> port = harness::PassivePort(first);
    ASSERT_TRUE(port) << first;
    EXPECT_GE(*port, 60000);
    EXPECT_EQ(first.rfind("227 Entering Passive Mode (127,0,0,1,", 0), 0U) << first;
    EXPECT_TRUE(first.ends_with(")\r\n")) << first;
    EXPECT_EQ(Say("PASV"), first);
    EXPECT_EQ(Say("PASV ignored argument"), first);
    EXPECT_EQ(Say("NOOP"), "220 Ok.\r\n");
    EXPECT_EQ(Count(daemon_->Log(), "Entered passive mode."), 1);
}

/// A daemon that lets PORT name ports below 1024, so every way of writing a port parses
/// to one that PORT accepts.
class LowPortsTest : public DataCommandsTest
{
protected:
    void SetUp() override { Start("port_low_ports: 1\r\n"); }
};

TEST_F(LowPortsTest, PortFieldsCountAsNumbersOrZero)
{
    const std::vector<std::string> accepted{
        "PORT 127,0,0,1,4,1",
        "PORT 127,0,0,1,4",                     // five fields: p1 empty, p2 4
        "PORT 127,0,0,1,x,y",                   // not numbers: 0
        "PORT 383,256,0,1,1,1",                 // only the low 8 bits of each address number count
        "PORT 127,0,0,1,2147483647,2147483647", // the largest numbers: the port wraps
    };
    for (const std::string& line : accepted)
        EXPECT_EQ(Say(line), kPort200) << line;
    for (const char* line : {"PORT 10,0,0,5,4,1", "PORT", "PORT 127,0,0,2,4,1", "PORT 127.0.0.1",
                             "PORT 127,0,0,1" /* the fourth cut finds no ",": h4 is 0 */})
        EXPECT_EQ(Say(line), kPort501) << line;
}

TEST_F(DataCommandsTest, PortToAnotherAddressLeavesPassiveModeOn)
{
    const std::string pasv = Say("PASV");
    ASSERT_TRUE(harness::PassivePort(pasv));
    EXPECT_EQ(Say("PORT 10,0,0,5,4,1"), kPort501);
    EXPECT_EQ(Say("PASV"), pasv);
    EXPECT_EQ(Count(daemon_->Log(), "Entered passive mode."), 1);
}

TEST_F(DataCommandsTest, PortClosesThePassiveListenerAndANewPasvLogsAgain)
{
    const std::optional<int> port = harness::PassivePort(Say("PASV"));
    ASSERT_TRUE(port);
    harness::ActiveListener listener;
    EXPECT_EQ(Say("PORT " + listener.PortArgument()), kPort200);
    harness::DataConnection late;
    EXPECT_FALSE(late.Connect(*port));
    ASSERT_TRUE(harness::PassivePort(Say("PASV")));
    EXPECT_TRUE(harness::WaitUntil([&] { return Count(daemon_->Log(), "Entered passive mode.") == 2; }));
}

TEST_F(DataCommandsTest, NewLoginStopsThePassiveListener)
{
    const std::optional<int> port = harness::PassivePort(Say("PASV"));
    ASSERT_TRUE(port);
    ASSERT_EQ(Say("USER demo"), "331 Password required for demo.\r\n");
    ASSERT_EQ(Say("PASS secret"), "230 User demo logged in.\r\n");
    harness::DataConnection late;
    EXPECT_FALSE(late.Connect(*port));
}

/// A daemon whose passive transfers wait one second for their connection.
class DataWaitTest : public DataCommandsTest
{
protected:
    void SetUp() override { Start("data_timeout: 1\r\n"); }
};

/// A daemon whose idle sweep releases a session after four seconds without a command: time
/// enough for a login on a loaded test machine, which the sweep would otherwise end midway.
class DataReleaseTest : public DataCommandsTest
{
protected:
    void SetUp() override { Start("", 4); }
};

TEST_F(DataCommandsTest, ListWithoutPortOrPasvAnswers425)
{
    EXPECT_EQ(Say("NLST"), k425);
    EXPECT_TRUE(client_.QuietFor(200ms));
}

TEST_F(DataCommandsTest, ActiveListingConnectsToThePortAndUsesItOnce)
{
    harness::ActiveListener listener;
    ASSERT_EQ(Say("PORT " + listener.PortArgument()), kPort200);
    ASSERT_TRUE(client_.SendLine("NLST"));
    DataConnection data = listener.Accept();
    EXPECT_EQ(data.ReadAll(), kNames);
    EXPECT_EQ(Replies(2), kOpening + k226);
    EXPECT_EQ(Say("NLST"), k425);
}

TEST_F(DataCommandsTest, PortHighByteBeyond255CountsByTheLowBitsOfTheWholePort)
{
    // p1 * 256 + p2 is cut to 16 bits however large p1 is: 16777216 * 256 is 2^32.
    harness::ActiveListener listener;
    const int port = listener.Port();
    ASSERT_EQ(
        Say("PORT 127,0,0,1," + std::to_string(16777216 + port / 256) + "," + std::to_string(port % 256)),
        kPort200);
    ASSERT_TRUE(client_.SendLine("NLST"));
    DataConnection data = listener.Accept();
    EXPECT_EQ(data.ReadAll(), kNames);
    EXPECT_EQ(Replies(2), kOpening + k226);
}

TEST_F(DataCommandsTest, PasvThenPortThenListGoesOverTheActiveConnection)
{
    ASSERT_TRUE(harness::PassivePort(Say("PASV")));
    harness::ActiveListener listener;
    ASSERT_EQ(Say("PORT " + listener.PortArgument()), kPort200);
    ASSERT_TRUE(client_.SendLine("NLST"));
    DataConnection data = listener.Accept();
    EXPECT_EQ(data.ReadAll(), kNames);
    EXPECT_EQ(Replies(2), kOpening + k226);
}

TEST_F(DataCommandsTest, ActiveConnectRefusedAnswers425AfterThe150AndNothingElse)
{
    int port = 0;
    {
        harness::ActiveListener gone;
        port = gone.Port();
    }
    ASSERT_EQ(Say("PORT 127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256)),
              kPort200);
    EXPECT_EQ(Say("NLST"), kOpening);
    EXPECT_EQ(client_.ReadReply(), k425);
    EXPECT_TRUE(client_.QuietFor(200ms));
}

TEST_F(DataCommandsTest, OnePasvServesTwoListingsAndRefusesAnotherAddress)
{
    const std::optional<int> port = harness::PassivePort(Say("PASV"));
    ASSERT_TRUE(port);
    DataConnection stranger;
    ASSERT_TRUE(stranger.Connect(*port, "127.0.0.2"));
    EXPECT_TRUE(stranger.ClosedEmpty());
    EXPECT_TRUE(daemon_->WaitForLog("Refused passive data connection from 127.0.0.2."));
    for (int transfer = 0; transfer < 2; ++transfer)
    {
        DataConnection data;
        ASSERT_TRUE(data.Connect(*port));
        ASSERT_TRUE(client_.SendLine("NLST"));
        EXPECT_EQ(data.ReadAll(), kNames);
        EXPECT_EQ(Replies(2), kOpening + k226);
    }
    EXPECT_EQ(Count(daemon_->Log(), "Refused passive"), 1);
}

TEST_F(DataCommandsTest, RefusedListingClosesItsDataConnectionAndTheNextGetsItsOwn)
{
    const std::optional<int> port = harness::PassivePort(Say("PASV"));
    ASSERT_TRUE(port);
    DataConnection opened;
    ASSERT_TRUE(opened.Connect(*port));
    EXPECT_EQ(Say("LIST /"), "550 No access to list directory.\r\n");
    EXPECT_TRUE(opened.ClosedEmpty());
    EXPECT_EQ(Say("NLST /elsewhere"), "550 No access to list directory.\r\n");
    DataConnection data;
    ASSERT_TRUE(data.Connect(*port));
    ASSERT_TRUE(client_.SendLine("NLST"));
    EXPECT_EQ(data.ReadAll(), kNames);
    EXPECT_EQ(Replies(2), kOpening + k226);
    EXPECT_EQ(Count(daemon_->Log(), "Sent directory listing"), 1);
}

TEST_F(DataWaitTest, ConnectionBrokenBeforeTheListingIsNotUsed)
{
    const std::optional<int> port = harness::PassivePort(Say("PASV"));
    ASSERT_TRUE(port);
    DataConnection broken;
    ASSERT_TRUE(broken.Connect(*port));
    // Time for the server to take the connection in before the client breaks it.
    std::this_thread::sleep_for(300ms);
    broken.Reset();
    std::this_thread::sleep_for(100ms);
    // Nobody reads the broken one: the listing waits for a connection, and goes over the new one.
    EXPECT_EQ(Say("NLST"), kOpening);
    DataConnection fresh;
    ASSERT_TRUE(fresh.Connect(*port));
    EXPECT_TRUE(fresh.ReadAll().has_value());
    EXPECT_EQ(client_.ReadReply(), k226);
    // Without a new one the wait runs out as for a client that never connected.
    broken = DataConnection();
    ASSERT_TRUE(broken.Connect(*port));
    std::this_thread::sleep_for(300ms);
    broken.Reset();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Say("NLST"), kOpening);
    EXPECT_EQ(client_.ReadReply(), k425);
    EXPECT_EQ(Say("NOOP"), "220 Ok.\r\n");
}

TEST_F(DataWaitTest, PassiveWaitRunsOutWith425AfterThe150)
{
    ASSERT_TRUE(harness::PassivePort(Say("PASV")));
    EXPECT_EQ(Say("NLST"), kOpening);
    EXPECT_EQ(client_.ReadReply(), k425);
    EXPECT_TRUE(client_.QuietFor(200ms));
    EXPECT_EQ(Count(daemon_->Log(), "Sent directory listing"), 0);
}

TEST_F(DataReleaseTest, ReleaseDuringAPassiveWaitLeavesNoDescriptorOpen)
{
    const int pid = daemon_->Process().Pid();
    // The baseline: the daemon without the session of SetUp, whose control socket closes
    // after its QUIT.
    const int withSession = harness::OpenDescriptors(pid);
    ASSERT_GT(withSession, 0);
    EXPECT_EQ(Say("QUIT"), "221 Service closing control connection.\r\n");
    ASSERT_TRUE(harness::WaitUntil([&] { return harness::OpenDescriptors(pid) == withSession - 1; }));
    const int before = withSession - 1;

    FtpClient probe;
    ASSERT_TRUE(daemon_->Connect(probe));
    ASSERT_TRUE(probe.SendLine("USER demo"));
    ASSERT_EQ(probe.ReadReply(), "331 Password required for demo.\r\n");
    ASSERT_TRUE(probe.SendLine("PASS secret"));
    ASSERT_EQ(probe.ReadReply(), "230 User demo logged in.\r\n");
    ASSERT_TRUE(probe.SendLine("PASV"));
    ASSERT_TRUE(harness::PassivePort(probe.ReadReply().value_or("")));
    // The listing waits for a connection that never comes; the idle sweep releases the
    // session in the middle of that wait.
    ASSERT_TRUE(probe.SendLine("NLST"));
    EXPECT_EQ(probe.ReadReply(), kOpening);
    EXPECT_EQ(probe.ReadUntilClose(),
              std::optional<std::string>("221 Service closing control connection.\r\n"));
    EXPECT_TRUE(daemon_->WaitForLog("Timeout"));
    EXPECT_TRUE(harness::WaitUntil([&] { return harness::OpenDescriptors(pid) == before; }))
        << harness::OpenDescriptors(pid) << " descriptors, " << before << " before";
    EXPECT_EQ(Count(daemon_->Log(), "Sent directory listing"), 0);
}

} // namespace
