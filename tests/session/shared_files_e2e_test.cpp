// The daemon's sessions and another process sharing the users file and the usage log: many
// sessions of one user at once count every download exactly, and a lock that another process
// holds on either file still holds every session back until that process lets go.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_files.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/outside_lock.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

using namespace std::chrono_literals;
using harness::FtpClient;

/// Long enough for a reply that is not held back to have arrived.
constexpr auto kQuiet = 300ms;

std::string Pattern(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

class SharedFilesTest : public filedrive::FileDriveTest
{
protected:
    void SetUp() override
    {
        MakeDaemon("reverse_lookup: 0\r\n");
        Share("C:", "r--v-");
        WriteFile(drive_.Path() / "f2048.bin", file_);
        ASSERT_TRUE(daemon_->Start());
    }

    std::filesystem::path Own(const std::string& name) const { return daemon_->Dir().Path() / name; }

    /// Opens a passive data connection and sends RETR; the data connection once the 150 reply
    /// has come, nothing when it has not.
    std::optional<harness::DataConnection> BeginDownload(FtpClient& client)
    {
        const std::string reply = Say(client, "PASV");
        harness::DataConnection data;
        const std::optional<int> port = harness::PassivePort(reply);
        if (!port || !data.Connect(*port) || !Say(client, "RETR f2048.bin").starts_with("150 "))
            return std::nullopt;
        return data;
    }

    /// A whole download; empty when it went as it should, otherwise what went wrong.
    std::string Download(FtpClient& client)
    {
        std::optional<harness::DataConnection> data = BeginDownload(client);
        if (!data)
            return "no data connection";
        if (data->ReadAll() != file_)
            return "bytes";
        const std::string done = client.ReadReply().value_or("<no reply>");
        return done == "226 Transfer complete.\r\n" ? "" : done;
    }

    /// DownloadKB and DownloadCount of demo (id 0) in the users file now.
    std::pair<std::int32_t, std::int32_t> Downloads() const
    {
        const ShortString kept = UsersFileName;
        UsersFileName = ShortString(Own("vuskd.usr").string());
        UserRecord user;
        const bool read = ReadUser(0, user);
        UsersFileName = kept;
        return read ? std::pair{user.DownloadKB, user.DownloadCount} : std::pair{-1, -1};
    }

    std::size_t LogLinesWith(const std::string& text) const
    {
        std::size_t count = 0;
        for (const std::string& message : LogMessages())
            count += message == text ? 1 : 0;
        return count;
    }

    const std::string file_ = Pattern(2048);
};

} // namespace

// Downloads of eight sessions of one user: while another process holds the users file none of
// them completes (the statistics come before the 226 reply), once it lets go each does, and
// further rounds of all of them at once are every one counted and logged.
TEST_F(SharedFilesTest, SessionsOfOneUserWaitForAnotherProcessAndCountEveryDownload)
{
    constexpr int kClients = 8;
    constexpr int kRounds = 12;
    std::vector<FtpClient> clients(kClients);
    for (FtpClient& client : clients)
    {
        LogIn(client);
        ASSERT_EQ(Say(client, "TYPE I"), "200 Transfer type is set to IMAGE.\r\n");
    }
    std::vector<harness::DataConnection> held;
    {
        harness::OutsideLock users(Own("vuskd.usr"));
        ASSERT_TRUE(users.Held());
        // The bytes all come; the data connection stays open until the download is complete.
        for (FtpClient& client : clients)
        {
            std::optional<harness::DataConnection> data = BeginDownload(client);
            ASSERT_TRUE(data);
            EXPECT_TRUE(data->ReadAtLeast(file_.size()) == file_);
            held.push_back(std::move(*data));
        }
        for (FtpClient& client : clients)
            EXPECT_TRUE(client.QuietFor(kQuiet)) << "a download completed while the users file was held";
    }
    for (std::size_t c = 0; c < clients.size(); ++c)
    {
        EXPECT_EQ(clients[c].ReadReply().value_or("<no reply>"), "226 Transfer complete.\r\n");
        EXPECT_TRUE(held[c].ReadAll() == std::string()) << "bytes after the file";
    }

    std::vector<std::string> failures(kClients);
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < kClients; ++w)
            workers.emplace_back([&, w] {
                for (int i = 0; i < kRounds && failures[w].empty(); ++i)
                    failures[w] = Download(clients[w]);
            });
    }
    for (int w = 0; w < kClients; ++w)
        EXPECT_EQ(failures[w], "") << "client " << w;
    constexpr int kDownloads = kClients * (kRounds + 1);
    EXPECT_EQ(Downloads(), std::pair(2 * kDownloads, kDownloads));
    const std::string sent = "Sent file \"C:/f2048.bin\", 2048 bytes in ";
    std::size_t logged = 0;
    for (const std::string& message : LogMessages())
        logged += message.starts_with(sent) ? 1 : 0;
    EXPECT_EQ(logged, static_cast<std::size_t>(kDownloads));
}

// Another process holding the usage log holds back every session that has a line to write,
// and no line is lost: each arrives, whole, once the log is free again.
TEST_F(SharedFilesTest, SessionsWaitForAnotherProcessHoldingTheUsageLog)
{
    constexpr int kClients = 4;
    std::vector<FtpClient> clients(kClients);
    for (FtpClient& client : clients)
        ASSERT_TRUE(daemon_->Connect(client));
    // Every session has written its first line before the log is taken.
    ASSERT_TRUE(harness::WaitUntil([&] {
        std::size_t connections = 0;
        for (const std::string& message : LogMessages())
            connections += message.starts_with("Connection from ") ? 1 : 0;
        return connections == kClients;
    })) << daemon_->Log();
    {
        harness::OutsideLock log(Own("vuskduse.log"));
        ASSERT_TRUE(log.Held());
        // USER answers first and then writes its line; the command behind it waits for the line.
        for (int c = 0; c < kClients; ++c)
            ASSERT_TRUE(
                clients[c].SendLine("USER held" + std::to_string(c) + "\r\nUSER next" + std::to_string(c)));
        for (FtpClient& client : clients)
            EXPECT_TRUE(client.ReadReply().value_or("").starts_with("331 "));
        for (FtpClient& client : clients)
            EXPECT_TRUE(client.QuietFor(kQuiet)) << "a session wrote past the held log";
        EXPECT_EQ(LogLinesWith("Login attempt by held0"), 0u);
    }
    for (int c = 0; c < kClients; ++c)
        EXPECT_EQ(clients[c].ReadReply().value_or("<no reply>"),
                  "331 Password required for next" + std::to_string(c) + ".\r\n");
    // The sessions write their lines in whatever order they get the log.
    ASSERT_TRUE(harness::WaitUntil([&] {
        for (int c = 0; c < kClients; ++c)
            if (LogLinesWith("Login attempt by next" + std::to_string(c)) == 0)
                return false;
        return true;
    })) << daemon_->Log();
    for (int c = 0; c < kClients; ++c)
        for (const char* name : {"held", "next"})
            EXPECT_EQ(LogLinesWith("Login attempt by " + (name + std::to_string(c))), 1u) << daemon_->Log();
}
