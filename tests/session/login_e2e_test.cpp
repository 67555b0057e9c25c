// USER and PASS against the running daemon with accounts made by vuskacct: normal users,
// guests, refusals by password, by access rules and for want of a share, and the log lines.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/passwords.hpp"
#include "accounts/record_codec.hpp"
#include "tests/harness/daemon.hpp"

namespace
{

using harness::Daemon;
using harness::DaemonOptions;
using harness::FtpClient;

const std::string kNotLoggedIn = "530 Not logged in, please login.\r\n";
const std::string kIncorrect = "530 Incorrect login.\r\n";
const std::string kUnable = "530 Unable to login.\r\n";
const std::string kClosing = "421 Service not available, closing control connection.\r\n";
const std::string kTooMany = "Too many failed logins, connection closed";
const std::string kLongName = "abcdefghijklmnopqrstuvwxyz012345"; // 32 characters

/// One usage-log line taken apart: the user-name field and the message.
struct LogLine
{
    std::string Name;
    std::string Message;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

std::ostream& operator<<(std::ostream& out, const LogLine& line)
{
    return out << "[" << line.Name << "|" << line.Message << "]";
}

/// Lines of the usage log: "hh:mm dd/mm ssss nnnnnnnn message".
std::vector<LogLine> LogLines(const std::string& log)
{
    constexpr std::size_t kNameColumn = 17;
    constexpr std::size_t kMessageColumn = 26;
    std::vector<LogLine> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
    {
        const std::string line = log.substr(start, end - start);
        if (line.size() < kMessageColumn)
            lines.push_back({"", "<short line: " + line + ">"});
        else
            lines.push_back({line.substr(kNameColumn, 8), line.substr(kMessageColumn)});
    }
    return lines;
}

std::string Name8(const std::string& name)
{
    std::string field = name.substr(0, 8);
    field.resize(8, ' ');
    return field;
}

/// A drive C: of its own, the daemon's directory with the access rules given, and the
/// standard accounts: demo (id 0), the guest anonymous (1), gone (2, deleted), nobody (3,
/// no readable share) and a user with a 32-character name (4). The share C:/ftp/pub is
/// readable by the group users, of which all but nobody are members.
class LoginTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1); }

    void SetUp() override { std::filesystem::create_directories(drive_ / "ftp/pub/sub"); }

    /// The daemon with drive C: mapped to the test's drive and the given access rules.
    /// vuskdKeys are further lines of the section vuskd.
    Daemon& MakeDaemon(const std::string& rules = "", const std::string& vuskdKeys = "")
    {
        DaemonOptions options;
        options.ExtraConfig = vuskdKeys + "[drives]\r\nC: " + drive_.Path().string() + "\r\n";
        if (!rules.empty())
            options.ExtraConfig += "[accessrules]\r\n" + rules;
        daemon_ = std::make_unique<Daemon>(options);
        return *daemon_;
    }

    void Acct(const std::vector<std::string>& args)
    {
        const harness::RunResult result = harness::RunAcct(daemon_->Dir().Path(), args);
        ASSERT_EQ(result.ExitCode, 0) << result.Out;
    }

    void StandardAccounts()
    {
        Acct({"-au", "demo", "secret"});
        Acct({"-au", "anonymous", "unused", "-g"});
        Acct({"-au", "gone", "gonepw"});
        Acct({"-du", "2"});
        Acct({"-au", "nobody", "nobodypw"});
        Acct({"-au", kLongName, "longpw"});
        Acct({"-ag", "users"});
        for (const char* member : {"demo", "anonymous", kLongName.c_str()})
            Acct({"-am", "users", member});
        Acct({"-as", "C:/ftp/pub", "pub", ".....r--v-.....", "0", "0"});
    }

    void WriteFile(const std::filesystem::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    /// A connected client; the test fails when the daemon does not answer.
    FtpClient Connect()
    {
        FtpClient client;
        EXPECT_TRUE(daemon_->Connect(client));
        return client;
    }

    static std::string Say(FtpClient& client, const std::string& line)
    {
        EXPECT_TRUE(client.SendLine(line));
        return client.ReadReply().value_or("<no reply>");
    }

    /// The log lines once the last one expected has been written.
    std::vector<LogLine> LogUntil(const std::string& lastMessage)
    {
        EXPECT_TRUE(daemon_->WaitForLog(lastMessage + "\r\n")) << daemon_->Log();
        return LogLines(daemon_->Log());
    }

    /// The host name the daemon found for 127.0.0.1, as its "Connection from" line shows it
    /// ("hostname not found" when it found none).
    std::string ShownHostName()
    {
        const std::string prefix = "Connection from ";
        EXPECT_TRUE(daemon_->WaitForLog(prefix));
        for (const LogLine& line : LogLines(daemon_->Log()))
            if (line.Message.starts_with(prefix))
            {
                const std::string host =
                    line.Message.substr(prefix.size(), line.Message.find(" [") - prefix.size());
                return host;
            }
        return "<no connection line>";
    }

    harness::TempDir drive_;
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(LoginTest, NormalUserLogsIn)
{
    MakeDaemon();
    StandardAccounts();
    ASSERT_TRUE(daemon_->Start());
    FtpClient client = Connect();
    EXPECT_EQ(Say(client, "USER demo"), "331 Password required for demo.\r\n");
    EXPECT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");
    EXPECT_EQ(Say(client, "PWD"), "257 \"/ftp/pub/\" is current directory.\r\n");
    EXPECT_EQ(Say(client, "NOOP"), "220 Ok.\r\n");

    const std::vector<LogLine> expected{
        {Name8(""), "Connection from " + ShownHostName() + " [127.0.0.1]"},
        {Name8("demo"), "Login attempt by demo"},
        {Name8("demo"), "Successful login by demo"},
    };
    EXPECT_EQ(LogUntil("Successful login by demo"), expected);
    EXPECT_EQ(daemon_->Log().find("secret"), std::string::npos);
    EXPECT_EQ(daemon_->Output().find("secret"), std::string::npos);
}

struct RefusedLogin
{
    std::string User;
    std::string Password;
    std::string UserReply;
    std::string LogMessage;
};

TEST_F(LoginTest, RefusedLoginsLookAlikeToTheClient)
{
    MakeDaemon();
    StandardAccounts();
    ASSERT_TRUE(daemon_->Start());
    const std::vector<RefusedLogin> cases{
        {"demo", "pw-0-wrong", "331 Password required for demo.\r\n", "Wrong password entered for demo"},
        {"demo", "SECRET", "331 Password required for demo.\r\n", "Wrong password entered for demo"},
        {"stranger", "pw-1", "331 Password required for stranger.\r\n",
         "Attempted login by unknown user, stranger"},
        // A deleted account is no account, and names are compared with their case.
        {"gone", "gonepw", "331 Password required for gone.\r\n", "Attempted login by unknown user, gone"},
        {"Demo", "secret", "331 Password required for Demo.\r\n", "Attempted login by unknown user, Demo"},
    };
    for (const RefusedLogin& c : cases)
    {
        FtpClient client = Connect();
        EXPECT_EQ(Say(client, "USER " + c.User), c.UserReply) << c.User;
        EXPECT_EQ(Say(client, "PASS " + c.Password), kIncorrect) << c.User;
        EXPECT_EQ(Say(client, "PWD"), kNotLoggedIn) << c.User;
        const std::vector<LogLine> log = LogUntil(c.LogMessage);
        EXPECT_EQ(log.back(), (LogLine{Name8(c.User), c.LogMessage}));
    }
    // Wrong passwords reach neither the log nor the console.
    for (const char* text : {"pw-0-wrong", "pw-1", "SECRET", "gonepw"})
    {
        EXPECT_EQ(daemon_->Log().find(text), std::string::npos) << text;
        EXPECT_EQ(daemon_->Output().find(text), std::string::npos) << text;
    }
}

TEST_F(LoginTest, PassWithoutUserLooksUpTheEmptyName)
{
    MakeDaemon();
    StandardAccounts();
    ASSERT_TRUE(daemon_->Start());
    FtpClient client = Connect();
    EXPECT_EQ(Say(client, "PASS secret"), kIncorrect);
    EXPECT_EQ(LogUntil("Attempted login by unknown user, ").back(),
              (LogLine{Name8(""), "Attempted login by unknown user, "}));
}

TEST_F(LoginTest, GuestGivesAnEmailAddress)
{
    MakeDaemon();
    StandardAccounts();
    ASSERT_TRUE(daemon_->Start());
    struct GuestCase
    {
        std::string PassLine;
        std::string Stored; // "@" stands for the host name appended
    };
    const std::vector<GuestCase> cases{
        {"PASS me@", "me@@"},
        {"PASS someone@example.org", "someone@example.org"},
        {"PASS x@y@", "x@y@@"},
        {"PASS", ""}, // an empty password is taken too
    };
    for (const GuestCase& c : cases)
    {
        FtpClient client = Connect();
        const std::string shown = ShownHostName();
        const std::string host = shown == "hostname not found" ? "" : shown;
        std::string stored = c.Stored;
        if (stored.ends_with("@@"))
            stored = stored.substr(0, stored.size() - 1) + host;
        EXPECT_EQ(Say(client, "USER anonymous"), "331 Guest login ok, send e-mail address as password.\r\n");
        EXPECT_EQ(Say(client, c.PassLine), "230 Guest login ok.\r\n") << c.PassLine;
        EXPECT_EQ(Say(client, "PWD"), "257 \"/ftp/pub/\" is current directory.\r\n");
        const std::string message = "Successful guest login [" + stored + "]";
        EXPECT_EQ(LogUntil(message).back(), (LogLine{Name8("anonymous"), message}));
        ASSERT_TRUE(client.SendLine("QUIT"));
        client.ReadUntilClose();
        ASSERT_TRUE(daemon_->WaitForLog("User logged out\r\n"));
        // Each connection starts a log of its own.
        std::filesystem::remove(daemon_->Dir() / "vuskduse.log");
    }
}

TEST_F(LoginTest, RulesRefuseWithTheWelcomeFileInFront)
{
    MakeDaemon("usr=demo|deny;welcome=refused.txt\r\nanon=*|welcome=guest.txt\r\n");
    StandardAccounts();
    WriteFile(daemon_->Dir() / "refused.txt", "Not from here.\r\nAsk the operator.\n");
    WriteFile(daemon_->Dir() / "guest.txt", "Hello guest.\r\n");
    ASSERT_TRUE(daemon_->Start());

    FtpClient client = Connect();
    Say(client, "USER demo");
    EXPECT_EQ(Say(client, "PASS secret"), "530-Not from here.\r\n530-Ask the operator.\r\n" + kUnable);
    EXPECT_EQ(Say(client, "PWD"), kNotLoggedIn);
    std::vector<LogLine> log = LogUntil("Unable to login.");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], (LogLine{Name8("demo"), "Client access not allowed (EC:1)."}));
    EXPECT_EQ(log.back(), (LogLine{Name8("demo"), "Unable to login."}));

    // The guest is let in with the lines of its own welcome file.
    FtpClient guest = Connect();
    Say(guest, "USER anonymous");
    EXPECT_EQ(Say(guest, "PASS a@b.example"), "230-Hello guest.\r\n230 Guest login ok.\r\n");
}

TEST_F(LoginTest, NoReadableShareRefusesWithoutTheRulesLine)
{
    MakeDaemon();
    StandardAccounts();
    ASSERT_TRUE(daemon_->Start());
    FtpClient client = Connect();
    EXPECT_EQ(Say(client, "USER nobody"), "331 Password required for nobody.\r\n");
    EXPECT_EQ(Say(client, "PASS nobodypw"), kUnable);
    EXPECT_EQ(Say(client, "PWD"), kNotLoggedIn);
    const std::vector<LogLine> log = LogUntil("Unable to login.");
    EXPECT_EQ(log.back(), (LogLine{Name8("nobody"), "Unable to login."}));
    EXPECT_EQ(daemon_->Log().find("Client access not allowed"), std::string::npos);
}

TEST_F(LoginTest, UserLogsOutAndPassLogsInAfresh)
{
    MakeDaemon();
    StandardAccounts();
    ASSERT_TRUE(daemon_->Start());
    FtpClient client = Connect();
    Say(client, "USER demo");
    ASSERT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");
    ASSERT_EQ(Say(client, "CWD sub"),
              "250 CWD command successful, \"/ftp/pub/sub/\" is current directory.\r\n");

    // A second PASS logs in again, with a new current directory.
    EXPECT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");
    EXPECT_EQ(Say(client, "PWD"), "257 \"/ftp/pub/\" is current directory.\r\n");

    // USER ends the login in force, whatever name it gives.
    EXPECT_EQ(Say(client, "USER demo"), "331 Password required for demo.\r\n");
    EXPECT_EQ(Say(client, "NOOP"), kNotLoggedIn);
    EXPECT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");
    EXPECT_EQ(Say(client, "NOOP"), "220 Ok.\r\n");

    // So does a PASS that fails.
    EXPECT_EQ(Say(client, "PASS wrong"), kIncorrect);
    EXPECT_EQ(Say(client, "NOOP"), kNotLoggedIn);

    // Another account in the same session.
    EXPECT_EQ(Say(client, "USER anonymous"), "331 Guest login ok, send e-mail address as password.\r\n");
    EXPECT_EQ(Say(client, "PASS g@h.example"), "230 Guest login ok.\r\n");
    EXPECT_EQ(Say(client, "NOOP"), "220 Ok.\r\n");
}

TEST_F(LoginTest, LongNameIsCutTo32Characters)
{
    MakeDaemon();
    StandardAccounts();
    ASSERT_TRUE(daemon_->Start());
    FtpClient client = Connect();
    EXPECT_EQ(Say(client, "USER " + kLongName + "tail"), "331 Password required for " + kLongName + ".\r\n");
    EXPECT_EQ(Say(client, "PASS longpw"), "230 User " + kLongName + " logged in.\r\n");
    const std::vector<LogLine> log = LogUntil("Successful login by " + kLongName);
    EXPECT_EQ(log.back(), (LogLine{Name8(kLongName), "Successful login by " + kLongName}));
    EXPECT_EQ(daemon_->Log().find(kLongName + "t"), std::string::npos);
}

TEST_F(LoginTest, ShareWithoutDriveGivesNoStartDirectory)
{
    MakeDaemon();
    Acct({"-au", "demo", "secret"});
    // Without a drive the path would be a host path beside the daemon's own files.
    std::filesystem::create_directories(daemon_->Dir() / "ftp/pub");
    Acct({"-as", "ftp/pub", "pub", "r--v-r--v-r--v-", "0", "0"});
    ASSERT_TRUE(daemon_->Start());
    {
        FtpClient client = Connect();
        Say(client, "USER demo");
        EXPECT_EQ(Say(client, "PASS secret"), kUnable);
    }
    // A later share on a drive is the start directory.
    Acct({"-as", "C:/ftp", "ftp", "r--v-r--v-r--v-", "0", "0"});
    FtpClient client = Connect();
    Say(client, "USER demo");
    EXPECT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");
    EXPECT_EQ(Say(client, "PWD"), "257 \"/ftp/\" is current directory.\r\n");
}

TEST_F(LoginTest, SharesAreReadAfreshAtEveryLogin)
{
    MakeDaemon();
    StandardAccounts();
    ASSERT_TRUE(daemon_->Start());
    // A deleted share gives no start directory.
    Acct({"-ds", "0"});
    {
        FtpClient client = Connect();
        Say(client, "USER demo");
        EXPECT_EQ(Say(client, "PASS secret"), kUnable);
    }
    Acct({"-as", "C:/ftp", "ftp", "r--v-r--v-r--v-", "0", "0"});
    FtpClient client = Connect();
    Say(client, "USER demo");
    EXPECT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");
    EXPECT_EQ(Say(client, "PWD"), "257 \"/ftp/\" is current directory.\r\n");
}

struct FailureLimitCase
{
    std::string Name;
    std::string Keys; // lines of the section vuskd
    int Failures;     // failed PASS commands sent
    bool Paused;      // each 530 comes after a pause of a second
    bool Closed;      // the last failure closes the connection
};

// Failed logins, by unknown name or wrong password alike: the 530 comes after the configured
// pause, and the failure that reaches the limit gets the 421 line after it and is closed.
TEST_F(LoginTest, FailedLoginsArePausedAndLimitedPerConnection)
{
    const std::vector<FailureLimitCase> cases{
        {"off by default", "", 4, false, false},
        {"limit only", "max_login_failures: 3\r\n", 3, false, true},
        {"pause and limit", "login_fail_delay: 1\r\nmax_login_failures: 2\r\n", 2, true, true},
    };
    for (const FailureLimitCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        MakeDaemon("", c.Keys);
        StandardAccounts();
        ASSERT_TRUE(daemon_->Start());
        FtpClient client = Connect();
        std::string replies;
        for (int i = 1; i <= c.Failures; ++i)
        {
            // Unknown names and wrong passwords count alike.
            Say(client, i % 2 ? "USER stranger" : "USER demo");
            ASSERT_TRUE(client.SendLine("PASS wrong"));
            if (c.Paused)
            {
                EXPECT_TRUE(client.QuietFor(std::chrono::milliseconds(500))) << "failure " << i;
            }
            if (i < c.Failures || !c.Closed)
            {
                EXPECT_EQ(client.ReadReply().value_or("<no reply>"), kIncorrect) << "failure " << i;
            }
        }
        if (c.Closed)
        {
            EXPECT_EQ(client.ReadUntilClose().value_or("<still open>"), kIncorrect + kClosing);
            const std::vector<LogLine> log = LogUntil(kTooMany);
            ASSERT_GE(log.size(), 2u);
            const std::string last = c.Failures % 2 ? "stranger" : "demo";
            EXPECT_EQ(log[log.size() - 2].Message, c.Failures % 2
                                                       ? "Attempted login by unknown user, stranger"
                                                       : "Wrong password entered for demo");
            EXPECT_EQ(log.back(), (LogLine{Name8(last), kTooMany}));
            EXPECT_EQ(daemon_->Log().find("User logged out"), std::string::npos);
            // The daemon goes on serving others.
            FtpClient other = Connect();
            Say(other, "USER demo");
            EXPECT_EQ(Say(other, "PASS secret"), "230 User demo logged in.\r\n");
        }
        else
        {
            EXPECT_EQ(Say(client, "NOOP"), kNotLoggedIn);
            Say(client, "USER demo");
            EXPECT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");
            EXPECT_EQ(daemon_->Log().find(kTooMany), std::string::npos);
        }
    }
}

// A stop while a failed login pauses ends the pause: the session gets its 221 line, not the
// 530, and the daemon ends long before the pause would have.
TEST_F(LoginTest, StopDuringTheFailurePauseEndsIt)
{
    MakeDaemon("", "login_fail_delay: 600\r\n");
    StandardAccounts();
    ASSERT_TRUE(daemon_->Start());
    FtpClient client = Connect();
    Say(client, "USER demo");
    ASSERT_TRUE(client.SendLine("PASS wrong"));
    ASSERT_TRUE(client.QuietFor(std::chrono::milliseconds(300)));
    // A pause that went on would hold the stop for the daemon's whole wait for its sessions
    // (5 seconds) before the process was ended without them.
    EXPECT_EQ(daemon_->Stop(std::chrono::seconds(4)), 0);
    EXPECT_EQ(client.ReadUntilClose().value_or("<still open>"),
              "221 Service closing control connection.\r\n");
    EXPECT_EQ(daemon_->Log().find("Wrong password entered"), std::string::npos);
}

/// The stored password field of user record id in the daemon's users file.
TPasswordField StoredPassword(const std::filesystem::path& usersFile, std::int32_t id)
{
    std::ifstream in(usersFile, std::ios::binary);
    in.seekg(id * 1024 + static_cast<std::streamoff>(UserLayout::kPassword));
    TPasswordField field{};
    in.read(reinterpret_cast<char*>(field.data()), field.size());
    return field;
}

std::string FileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A password stored as text, or under a verifier of a lower cost (this suite's accounts are
// made cheap), is stored anew as a verifier of the default cost at the first successful login;
// nothing else in the users file changes, and a wrong password changes nothing at all.
TEST_F(LoginTest, SuccessfulLoginStoresTheDefaultVerifier)
{
    for (const bool asText : {false, true})
    {
        SCOPED_TRACE(asText ? "text" : "cheap verifier");
        MakeDaemon();
        StandardAccounts();
        const std::filesystem::path users = daemon_->Dir() / "vuskd.usr";
        if (asText)
        {
            std::string bytes = FileBytes(users);
            const std::string field = std::string(1, '\x06') + "secret" + std::string(26, '\0');
            bytes.replace(UserLayout::kPassword, field.size(), field); // demo is record 0
            std::ofstream(users, std::ios::binary | std::ios::trunc) << bytes;
        }
        else
        {
            ASSERT_EQ(VerifierIterations(StoredPassword(users, 0)), 1000);
        }
        ASSERT_TRUE(daemon_->Start());

        const std::string before = FileBytes(users);
        {
            FtpClient client = Connect();
            Say(client, "USER demo");
            EXPECT_EQ(Say(client, "PASS wrong"), kIncorrect);
            EXPECT_EQ(FileBytes(users), before);
            EXPECT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");
        }
        const TPasswordField renewed = StoredPassword(users, 0);
        EXPECT_TRUE(IsVerifierField(renewed));
        EXPECT_EQ(VerifierIterations(renewed), kDefaultIterations);
        EXPECT_TRUE(FieldMatches(renewed, "secret"));
        std::string expected = before;
        expected.replace(UserLayout::kPassword, renewed.size(),
                         std::string(reinterpret_cast<const char*>(renewed.data()), renewed.size()));
        EXPECT_EQ(FileBytes(users), expected);

        // The next login finds the default verifier and leaves it as it is.
        FtpClient again = Connect();
        Say(again, "USER demo");
        EXPECT_EQ(Say(again, "PASS secret"), "230 User demo logged in.\r\n");
        EXPECT_EQ(FileBytes(users), expected);
    }
}

} // namespace
