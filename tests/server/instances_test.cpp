// Several daemon instances over one start directory: the section [vuskd:<port>] that overrides
// [vuskd] for the instance on that port, and two real daemons sharing one vuskd.cfg, the account
// files, the drives, the usage log and the site script.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_files.hpp"
#include "server/server_app.hpp"
#include "tests/harness/daemon.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/file_io.hpp"
#include "tests/harness/log_stamp.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/wait.hpp"
#include "tests/server/app_in_directory.hpp"

namespace
{

using harness::FtpClient;

// ---- the override section, read by the real program ----

struct TOverrideCase
{
    std::string Name;
    std::string Config;                        // vuskd.cfg as written
    std::vector<std::string> Args;             // the daemon's options (-p...), -s left out
    std::vector<std::string> Notes;            // every "Setting(s) ..." console line, in order
    std::map<std::string, std::string> Values; // what the daemon then works with (ValueOf)
};

void PrintTo(const TOverrideCase& c, std::ostream* out)
{
    *out << c.Name;
}

std::string ValueOf(const ServerApp& app, const std::string& key)
{
    if (key == "ftp_port")
        return std::to_string(app.Port);
    if (key == "max_users")
        return std::to_string(app.MaxUsers);
    if (key == "pasv_ports")
        return std::to_string(app.DataSettings.PasvFirstPort) + "-" +
               std::to_string(app.DataSettings.PasvLastPort);
    if (key == "tls_implicit_port")
        return std::to_string(app.Tls.ImplicitPort);
    if (key == "extensions")
        return std::to_string(app.Extensions);
    if (key == "users_file")
        return UsersFileName.str();
    return "<unknown key " + key + ">";
}

const std::string kFtpPortUnused =
    "Setting ftp_port in [vuskd:2121] of vuskd.cfg is not used: the port is set by -p or by [vuskd].";

class InstanceConfigTest : public ::testing::TestWithParam<TOverrideCase>
{
protected:
    void SetUp() override { harness::WriteFile(dir_ / "vuskd.cfg", GetParam().Config); }

    harness::TempDir dir_;
};

/// The "Setting " and "Settings " lines of a console output, in order.
std::vector<std::string> SettingLines(const std::string& console)
{
    std::vector<std::string> lines;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("Setting ") || line.starts_with("Settings "))
            lines.push_back(line);
    }
    return lines;
}

TEST_P(InstanceConfigTest, TheInstanceSectionOverridesKeyByKey)
{
    const TOverrideCase& c = GetParam();
    // The console of the real program: the configuration is read before the usage text.
    std::vector<std::string> argv{VUSKD_PATH};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const harness::RunResult run = harness::Run(argv, dir_.Path());
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(SettingLines(run.Out), c.Notes) << run.Out;

    // The values the daemon works with.
    const std::vector<std::string_view> args(c.Args.begin(), c.Args.end());
    const std::unique_ptr<ServerApp> app = servertest::CreateAppIn(dir_.Path(), args);
    for (const auto& [key, value] : c.Values)
        EXPECT_EQ(ValueOf(*app, key), value) << key;
    UsersFileName = "vuskd.usr";
}

const std::string kBase = "[vuskd]\r\nftp_port: 2121\r\nmax_users: 30\r\npasv_ports: 50000-50009\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, InstanceConfigTest,
    ::testing::Values(
        TOverrideCase{
            "OnlyInVuskd", kBase, {"-p2121"}, {}, {{"max_users", "30"}, {"pasv_ports", "50000-50009"}}},
        TOverrideCase{
            "OnlyInTheOverride",
            "[vuskd]\r\nftp_port: 2121\r\n[vuskd:2121]\r\nmax_users: 40\r\npasv_ports: 50010-50019\r\n",
            {"-p2121"},
            {},
            {{"max_users", "40"}, {"pasv_ports", "50010-50019"}, {"ftp_port", "2121"}}},
        TOverrideCase{"InBothTheOverrideWinsKeyByKey",
                      kBase + "[vuskd:2121]\r\nmax_users: 40\r\ntls: 1\r\ntls_implicit_port: 9990\r\n",
                      {"-p2121"},
                      {},
                      {{"max_users", "40"}, {"pasv_ports", "50000-50009"}, {"tls_implicit_port", "9990"}}},
        TOverrideCase{"OverrideStandingBeforeVuskd",
                      "[vuskd:2121]\r\nmax_users: 40\r\n" + kBase,
                      {"-p2121"},
                      {},
                      {{"max_users", "40"}, {"pasv_ports", "50000-50009"}}},
        TOverrideCase{"OverrideOfAnotherPort",
                      kBase + "[vuskd:2122]\r\nmax_users: 50\r\nftp_port: 1\r\n",
                      {"-p2121"},
                      {},
                      {{"max_users", "30"}, {"ftp_port", "2121"}}},
        TOverrideCase{"DashPSelectsTheSection",
                      kBase + "[vuskd:2121]\r\nmax_users: 40\r\n[vuskd:2122]\r\nmax_users: 50\r\n",
                      {"-p2122"},
                      {},
                      {{"max_users", "50"}, {"ftp_port", "2122"}}},
        // The port written as -p02121 is port 2121, and so is its section.
        TOverrideCase{"DashPWithALeadingZero",
                      kBase + "[vuskd:2121]\r\nmax_users: 40\r\n[vuskd:02121]\r\nmax_users: 1\r\n",
                      {"-p02121"},
                      {},
                      {{"max_users", "40"}}},
        TOverrideCase{
            "WithoutDashPFtpPortSelects",
            "[vuskd]\r\nftp_port: 2122\r\n[vuskd:2121]\r\nmax_users: 40\r\n[vuskd:2122]\r\nmax_users: 50\r\n",
            {},
            {},
            {{"max_users", "50"}, {"ftp_port", "2122"}}},
        TOverrideCase{"WithoutAnyPortTheDefaultSelects",
                      "[vuskd:21]\r\nmax_users: 21\r\n",
                      {},
                      {},
                      {{"max_users", "21"}, {"ftp_port", "21"}}},
        // Section names are exact, as everywhere in the file.
        TOverrideCase{"SectionNameIsExact",
                      kBase + "[vuskd: 2121]\r\nmax_users: 1\r\n[Vuskd:2121]\r\nmax_users: 2\r\n[vuskd:2121 "
                              "]\r\nmax_users: 3\r\n",
                      {"-p2121"},
                      {},
                      {{"max_users", "30"}}},
        // ftp_port cannot move an instance away from the port that names its section.
        TOverrideCase{"FtpPortInTheOverride",
                      kBase + "[vuskd:2121]\r\nftp_port: 2300\r\n",
                      {},
                      {kFtpPortUnused},
                      {{"ftp_port", "2121"}}},
        TOverrideCase{"FtpPortInTheOverrideWithDashP",
                      kBase + "[vuskd:2121]\r\nftp_port: junk\r\n",
                      {"-p2121"},
                      {kFtpPortUnused},
                      {{"ftp_port", "2121"}}},
        // A value of the override that cannot be taken is named with its section and keeps
        // the setting's default, as one in [vuskd] does.
        TOverrideCase{
            "BadValuesInTheOverride",
            kBase + "[vuskd:2121]\r\nmax_users: many\r\npasv_ports: 50000 - 50009\r\n",
            {"-p2121"},
            {"Setting max_users in [vuskd:2121] of vuskd.cfg: \"many\" is not a number; 16 is used.",
             "Setting pasv_ports in [vuskd:2121] of vuskd.cfg: \"50000 - 50009\" is not a port range "
             "first-last within 1-65535; 60000-65535 is used."},
            {{"max_users", "16"}, {"pasv_ports", "60000-65535"}}},
        // A bad value in [vuskd] keeps today's line, beside an override section.
        TOverrideCase{"BadValueInVuskdBesideAnOverride",
                      "[vuskd]\r\nmax_users: many\r\n[vuskd:2121]\r\npasv_ports: 50010-50019\r\n",
                      {"-p2121"},
                      {"Setting max_users in vuskd.cfg: \"many\" is not a number; 16 is used."},
                      {{"max_users", "16"}, {"pasv_ports", "50010-50019"}}},
        TOverrideCase{"BadValueInAnotherInstancesSection",
                      kBase + "[vuskd:2122]\r\nmax_users: many\r\n",
                      {"-p2121"},
                      {},
                      {{"max_users", "30"}}},
        // Every key of [vuskd] may be overridden, the text settings too.
        TOverrideCase{"TextSettingsToo",
                      kBase + "[vuskd:2121]\r\nusers_file: /srv/2121/vuskd.usr\r\nextensions: 1\r\n",
                      {"-p2121"},
                      {},
                      {{"users_file", "/srv/2121/vuskd.usr"}, {"extensions", "1"}}},
        // With TLS off its other keys are not read: one line for those of each section.
        TOverrideCase{"UnusedTlsKeysNamedBySection",
                      "[vuskd]\r\ntls_cert: a.pem\r\n[vuskd:2121]\r\ntls_implicit_port: 990\r\n"
                      "tls_anonymous_plain: 0\r\n",
                      {"-p2121"},
                      {"Setting tls_cert in vuskd.cfg is not used: tls is 0.",
                       "Settings tls_implicit_port, tls_anonymous_plain in [vuskd:2121] of vuskd.cfg are not "
                       "used: tls is 0."},
                      {{"tls_implicit_port", "0"}}},
        TOverrideCase{"TlsOnInTheOverrideOnly",
                      "[vuskd]\r\ntls_implicit_port: 990\r\n[vuskd:2121]\r\ntls: 1\r\n",
                      {"-p2121"},
                      {},
                      {{"tls_implicit_port", "990"}}}),
    [](const auto& info) { return info.param.Name; });

// ---- two daemons in one directory ----

/// The four counters of the user with that id as the users file holds them now: DownloadKB,
/// DownloadCount, UploadKB, UploadCount; all -1 when the record cannot be read.
std::array<std::int32_t, 4> StatisticsOf(const std::filesystem::path& usersFile, std::int32_t id)
{
    const ShortString kept = UsersFileName;
    UsersFileName = ShortString(usersFile.string());
    UserRecord user;
    const bool read = ReadUser(id, user);
    UsersFileName = kept;
    if (!read)
        return {-1, -1, -1, -1};
    return {user.DownloadKB, user.DownloadCount, user.UploadKB, user.UploadCount};
}

std::string Say(FtpClient& client, const std::string& line)
{
    EXPECT_TRUE(client.SendLine(line));
    return client.ReadReply().value_or("<no reply>");
}

/// A passive data connection for the next transfer.
harness::DataConnection Passive(FtpClient& client)
{
    const std::string reply = Say(client, "PASV");
    harness::DataConnection data;
    const std::optional<int> port = harness::PassivePort(reply);
    EXPECT_TRUE(port && data.Connect(*port)) << reply;
    return data;
}

/// RETR of name; true when the whole of expected arrived and the transfer completed.
bool Download(FtpClient& client, const std::string& name, const std::string& expected)
{
    harness::DataConnection data = Passive(client);
    if (!Say(client, "RETR " + name).starts_with("150"))
        return false;
    const std::optional<std::string> bytes = data.ReadAll();
    return bytes == expected && client.ReadReply().value_or("") == "226 Transfer complete.\r\n";
}

/// STOR of bytes as name; true when the transfer completed.
bool Upload(FtpClient& client, const std::string& name, const std::string& bytes)
{
    harness::DataConnection data = Passive(client);
    if (!Say(client, "STOR " + name).starts_with("150"))
        return false;
    const bool sent = data.Send(bytes);
    data.Close();
    return sent && client.ReadReply().value_or("") == "226 Transfer complete.\r\n";
}

/// The socket numbers of the connections a console has shown as accepted, whole lines only.
std::vector<int> AcceptedSockets(const std::string& console)
{
    constexpr std::string_view kAccepted = " - accepted socket ";
    std::vector<int> sockets;
    for (std::size_t at = console.find(kAccepted); at != std::string::npos;
         at = console.find(kAccepted, at + 1))
    {
        const std::size_t number = at + kAccepted.size();
        if (console.find("\r\n", number) == std::string::npos)
            break;
        sockets.push_back(std::stoi(console.substr(number)));
    }
    return sockets;
}

/// Connects client to an instance; the socket number its console gives the connection, -1
/// when it shows none. The console names it once the session has started, which may be after
/// the greeting.
int ConnectAndTellSocket(harness::Daemon& daemon, FtpClient& client)
{
    const std::size_t before = AcceptedSockets(daemon.Output()).size();
    if (!daemon.Connect(client) ||
        !harness::WaitUntil([&] { return AcceptedSockets(daemon.Output()).size() > before; }))
        return -1;
    return AcceptedSockets(daemon.Output()).back();
}

/// A passive port range of 20 ports that no other run of this test uses at the same time.
std::pair<int, int> PassiveRange(int index)
{
    const int first = 30000 + (static_cast<int>(getpid()) % 400) * 60 + index * 20;
    return {first, first + 19};
}

std::string RangeText(std::pair<int, int> range)
{
    return std::to_string(range.first) + "-" + std::to_string(range.second);
}

/// Two instances in one directory over one vuskd.cfg: pasv_ports of its own for the first,
/// the extensions on for the second, everything else from [vuskd]. Drive C: holds pub/ (read
/// for everybody) and pub/up/ (read and write); users demo (id 0) and admin, an administrator.
class InstancesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1); }

    void SetUp() override
    {
        harness::WriteFile(drive_ / "pub/f2048.bin", Pattern(2048));
        std::filesystem::create_directories(drive_ / "pub/up");
        // Someone may take a port between our look and a daemon's bind: other ports then.
        for (int attempt = 0; attempt < 3 && !Started(); ++attempt)
            StartBoth();
        ASSERT_TRUE(Started()) << (first_ ? first_->Output() : "") << (second_ ? second_->Output() : "");
    }

    static std::string Pattern(std::size_t length)
    {
        std::string bytes(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<char>(i % 251);
        return bytes;
    }

    bool Started() const { return first_ && second_ && first_->Running() && second_->Running(); }

    void StartBoth()
    {
        const int port1 = harness::FreePort();
        int port2 = harness::FreePort();
        while (port2 == port1)
            port2 = harness::FreePort();
        harness::DaemonOptions options;
        const auto line = [](const std::string& key, const std::string& value) {
            return key + ": " + value + "\r\n";
        };
        const auto section = [](int port) { return "[vuskd:" + std::to_string(port) + "]\r\n"; };
        options.ExtraConfig = line("reverse_lookup", "0") + line("pasv_ports", RangeText(PassiveRange(0))) +
                              section(port1) + line("pasv_ports", RangeText(PassiveRange(1))) +
                              section(port2) + line("extensions", "1") + "[drives]\r\n" +
                              line("C", drive_.Path().string());
        second_.reset();
        first_ = std::make_unique<harness::Daemon>(options);
        Acct({"-au", "demo", "secret"});
        Acct({"-au", "admin", "boss", "-s"});
        Acct({"-as", "C:/pub", "pub", "..........r--v-", "0", "0"});
        Acct({"-as", "C:/pub/up", "up", "..........rw-v-", "0", "0"});
        std::filesystem::create_directories(Dir() / "scripts");
        std::filesystem::create_directories(Dir() / "temp");
        if (!first_->StartOn(port1))
            return;
        second_ = std::make_unique<harness::Daemon>(harness::DaemonOptions{}, *first_);
        second_->StartOn(port2);
    }

    const std::filesystem::path& Dir() const { return first_->Dir().Path(); }

    void Acct(const std::vector<std::string>& args) const
    {
        const harness::RunResult result = harness::RunAcct(Dir(), args);
        ASSERT_EQ(result.ExitCode, 0) << result.Out;
    }

    harness::Daemon& Instance(int n) { return n == 0 ? *first_ : *second_; }

    /// Runs work for clients 0 to count - 1 at once, each on a thread and a connection of its
    /// own; it returns what went wrong, empty when nothing did, and every client must succeed.
    static void AtOnce(int count, const std::function<std::string(FtpClient&, int)>& work)
    {
        std::vector<std::string> failures(static_cast<std::size_t>(count));
        {
            std::vector<std::jthread> workers;
            for (int w = 0; w < count; ++w)
                workers.emplace_back([&, w] {
                    FtpClient client;
                    failures[static_cast<std::size_t>(w)] = work(client, w);
                });
        }
        for (std::size_t w = 0; w < failures.size(); ++w)
            EXPECT_EQ(failures[w], "") << "client " << w;
    }

    /// Connects a client to instance n and logs the user in; an empty string on success,
    /// otherwise what went wrong.
    std::string LogIn(FtpClient& client, int n, const std::string& user, const std::string& password)
    {
        if (!Instance(n).Connect(client))
            return "no greeting";
        const std::string userReply = Say(client, "USER " + user);
        if (userReply != "331 Password required for " + user + ".\r\n")
            return userReply;
        const std::string passReply = Say(client, "PASS " + password);
        return passReply == "230 User " + user + " logged in.\r\n" ? "" : passReply;
    }

    harness::TempDir drive_;
    std::unique_ptr<harness::Daemon> first_;
    std::unique_ptr<harness::Daemon> second_;
};

// Each instance takes its own section's keys and [vuskd]'s others: the first announces passive
// ports of its own range and answers as the classic server, the second the shared range with
// the extensions on. SITE WHO sees the sessions of its own instance only.
TEST_F(InstancesTest, EachInstanceServesWithItsOwnSettings)
{
    FtpClient one;
    FtpClient two;
    ASSERT_EQ(LogIn(one, 0, "demo", "secret"), "");
    ASSERT_EQ(LogIn(two, 1, "admin", "boss"), "");
    const std::pair<int, int> ranges[] = {PassiveRange(1), PassiveRange(0)};
    FtpClient* clients[] = {&one, &two};
    for (int n = 0; n < 2; ++n)
        for (int i = 0; i < 5; ++i)
        {
            const std::string reply = Say(*clients[n], "PASV");
            const int port = harness::PassivePort(reply).value_or(0);
            EXPECT_GE(port, ranges[n].first) << "instance " << n << ": " << reply;
            EXPECT_LE(port, ranges[n].second) << "instance " << n << ": " << reply;
        }
    EXPECT_EQ(Say(one, "FEAT"), "502 Command not implemented.\r\n");
    EXPECT_TRUE(Say(two, "FEAT").starts_with("211-Features:\r\n"));

    const std::string who = "200-List of online users follows:\r\n200-\r\n200-  ";
    EXPECT_EQ(Say(one, "SITE WHO"), who + "demo\r\n200-\r\n200 SITE command completed.\r\n");
    EXPECT_EQ(Say(two, "SITE WHO"), who + "admin\r\n200-\r\n200 SITE command completed.\r\n");
}

// Parallel downloads and uploads on both instances by the same user: every one is counted.
TEST_F(InstancesTest, StatisticsOfBothInstancesAddUpExactly)
{
    constexpr int kClientsPerInstance = 3;
    constexpr int kRounds = 8;
    const std::string file = Pattern(2048);
    const std::string upload = Pattern(3072);
    std::atomic<int> done{0};
    AtOnce(2 * kClientsPerInstance, [&](FtpClient& client, int w) {
        std::string failure = LogIn(client, w % 2, "demo", "secret");
        for (int i = 0; i < kRounds && failure.empty(); ++i)
        {
            if (!Download(client, "f2048.bin", file))
                failure = "download " + std::to_string(i);
            else if (!Upload(client, "up/w" + std::to_string(w) + "-" + std::to_string(i) + ".bin", upload))
                failure = "upload " + std::to_string(i);
            else
                ++done;
        }
        return failure;
    });
    constexpr int kTransfers = 2 * kClientsPerInstance * kRounds;
    ASSERT_EQ(done.load(), kTransfers);
    const std::array<std::int32_t, 4> expected{2 * kTransfers, kTransfers, 3 * kTransfers, kTransfers};
    EXPECT_EQ(StatisticsOf(Dir() / "vuskd.usr", 0), expected);
}

// A change of vuskacct reaches every instance at its next command: a share's rights for the
// sessions already logged in, a password and a deleted user for the next logins.
TEST_F(InstancesTest, AccountChangesReachEveryInstanceAtItsNextCommand)
{
    FtpClient sessions[2];
    for (int n = 0; n < 2; ++n)
    {
        ASSERT_EQ(LogIn(sessions[n], n, "demo", "secret"), "");
        ASSERT_TRUE(Upload(sessions[n], "up/before" + std::to_string(n) + ".bin", "x")) << n;
    }
    // up/ becomes read-only for everybody.
    Acct({"-as", "C:/pub/up", "up", "..........r--v-", "0", "0"});
    for (int n = 0; n < 2; ++n)
        EXPECT_EQ(Say(sessions[n], "STOR up/after.bin"), "550 No access to write file.\r\n") << n;

    Acct({"-cupc", "demo", "secret", "n3w"});
    for (int n = 0; n < 2; ++n)
    {
        FtpClient old;
        EXPECT_EQ(LogIn(old, n, "demo", "secret"), "530 Incorrect login.\r\n") << n;
        FtpClient renewed;
        EXPECT_EQ(LogIn(renewed, n, "demo", "n3w"), "") << n;
    }

    Acct({"-du", "0"});
    for (int n = 0; n < 2; ++n)
    {
        FtpClient gone;
        EXPECT_EQ(LogIn(gone, n, "demo", "n3w"), "530 Incorrect login.\r\n") << n;
        FtpClient other;
        EXPECT_EQ(LogIn(other, n, "admin", "boss"), "") << n;
    }
}

/// The lines of the usage log without their CR LF; a line holding a stray CR or LF, or a log
/// that does not end with CR LF, gives a line that says so.
std::vector<std::string> LogLines(const std::string& log)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
    {
        std::string line = log.substr(start, end - start);
        if (line.find_first_of("\r\n") != std::string::npos)
            line = "<stray line end in: " + line + ">";
        lines.push_back(line);
    }
    if (start != log.size())
        lines.push_back("<unfinished line: " + log.substr(start) + ">");
    return lines;
}

/// True when a line has the fixed-width front of the usage log: time, date, a socket of four
/// digits, a user name field of 8 and a blank before the message.
bool HasLogFront(const std::string& line)
{
    constexpr std::size_t kMessageColumn = 26;
    if (line.size() < kMessageColumn || !harness::IsStamp(line))
        return false;
    const std::string_view socket = std::string_view(line).substr(12, 4);
    return std::ranges::all_of(socket, [](char c) { return c >= '0' && c <= '9'; }) && line[16] == ' ' &&
           line[25] == ' ';
}

/// The user name of the i-th USER of client w.
std::string UserName(int w, int i)
{
    std::string name = "w";
    name += std::to_string(w);
    name += 'n';
    name += std::to_string(i);
    return name;
}

// Many sessions of two processes writing the one usage log at once: every line whole, each on
// its own, none lost and none twice.
TEST_F(InstancesTest, UsageLogLinesOfBothInstancesNeverMixAndNoneIsLost)
{
    constexpr int kClientsPerInstance = 8;
    constexpr int kLinesPerClient = 40;
    const std::size_t before = LogLines(first_->Log()).size();
    AtOnce(2 * kClientsPerInstance, [&](FtpClient& client, int w) -> std::string {
        if (!Instance(w % 2).Connect(client))
            return "no greeting";
        // Each USER writes one line naming the user; they go out without waiting for their
        // replies, so the writers of both daemons press on the log together.
        std::string burst;
        for (int i = 0; i < kLinesPerClient; ++i)
            burst += "USER " + UserName(w, i) + "\r\n";
        if (!client.SendRaw(burst))
            return "send";
        for (int i = 0; i < kLinesPerClient; ++i)
            if (!client.ReadReply().value_or("").starts_with("331 "))
                return "reply " + std::to_string(i);
        return Say(client, "QUIT") == "221 Service closing control connection.\r\n" ? "" : "quit";
    });

    // Per client: its connection, its USER lines, its logout.
    const std::size_t expected = before + 2 * kClientsPerInstance * (kLinesPerClient + 2);
    ASSERT_TRUE(harness::WaitUntil([&] { return LogLines(first_->Log()).size() >= expected; }))
        << LogLines(first_->Log()).size();
    const std::vector<std::string> lines = LogLines(first_->Log());
    EXPECT_EQ(lines.size(), expected);
    std::multiset<std::string> attempts;
    std::size_t connections = 0;
    std::size_t logouts = 0;
    for (std::size_t i = before; i < lines.size(); ++i)
    {
        const std::string& line = lines[i];
        ASSERT_TRUE(HasLogFront(line)) << line;
        const std::string message = line.substr(26);
        if (message.starts_with("Login attempt by "))
            attempts.insert(message.substr(17));
        else if (message.starts_with("Connection from "))
            ++connections;
        else if (message == "User logged out")
            ++logouts;
        else
            ADD_FAILURE() << line;
    }
    std::multiset<std::string> names;
    for (int w = 0; w < 2 * kClientsPerInstance; ++w)
        for (int i = 0; i < kLinesPerClient; ++i)
            names.insert(UserName(w, i));
    EXPECT_EQ(attempts, names);
    EXPECT_EQ(connections, 2u * kClientsPerInstance);
    EXPECT_EQ(logouts, 2u * kClientsPerInstance);
}

// The same SITE word at once on both instances, by clients whose control sockets have the same
// number: each script writes the reply file its daemon names, waits until the other has written
// its own, and each client gets its own answer.
TEST_F(InstancesTest, SiteScriptRepliesOfTwoInstancesNeverCollide)
{
    harness::WriteFile(
        Dir() / "scripts/vdSITE.cmd",
        "#!/bin/sh\n"
        "printf '%s in %s\\r\\n' \"$VD_PARAMS\" \"$VD_TEXTFILE\" >\"$VD_TEXTFILE\"\n"
        "printf '%s\\n' \"$VD_RETFILE\" >\"$VD_TEXTFILE.ret-name\"\n"
        ": >temp/arrived.$$\n"
        "n=0\n"
        "while set -- temp/arrived.*; [ $# -lt 2 ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done\n");
    // Clients on both instances until two of them have control sockets of the same number:
    // the instance that is behind takes further connections, each a number higher.
    std::vector<FtpClient> held[2];
    int socket[2] = {-1, -1};
    for (int n = 0; n < 2; ++n)
    {
        socket[n] = ConnectAndTellSocket(Instance(n), held[n].emplace_back());
        ASSERT_GE(socket[n], 0) << Instance(n).Output();
    }
    for (int step = 0; step < 50 && socket[0] != socket[1]; ++step)
    {
        const int behind = socket[0] < socket[1] ? 0 : 1;
        socket[behind] = ConnectAndTellSocket(Instance(behind), held[behind].emplace_back());
        ASSERT_GE(socket[behind], 0) << Instance(behind).Output();
    }
    ASSERT_EQ(socket[0], socket[1]);
    for (int n = 0; n < 2; ++n)
    {
        ASSERT_EQ(Say(held[n].back(), "USER demo"), "331 Password required for demo.\r\n");
        ASSERT_EQ(Say(held[n].back(), "PASS secret"), "230 User demo logged in.\r\n");
    }

    std::ostringstream hex;
    hex << std::uppercase << std::hex << socket[0];
    for (int n = 0; n < 2; ++n)
        ASSERT_TRUE(held[n].back().SendLine("SITE Echo from " + std::to_string(n)));
    for (int n = 0; n < 2; ++n)
    {
        const std::string name = "temp/" + std::to_string(Instance(n).Port()) + "-" + hex.str();
        EXPECT_EQ(held[n].back().ReadReply().value_or("<no reply>"),
                  "200-Echo from " + std::to_string(n) + " in " + name +
                      ".tmp\r\n200 SITE command completed.\r\n");
        EXPECT_EQ(harness::ReadFile(Dir() / (name + ".tmp.ret-name")), name + ".ret\n");
    }
    EXPECT_TRUE(harness::WaitUntil([&] {
        for (const auto& entry : std::filesystem::directory_iterator(Dir() / "temp"))
            if (entry.path().extension() == ".tmp")
                return false;
        return true;
    }));
}

} // namespace
