// A daemon for SITE tests: drive C: in a directory of the test's own with the share C:/pub,
// the users demo and admin (an administrator), and scratch scripts/ and temp/ directories.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"
#include "tests/harness/wait.hpp"

namespace sitetest
{

inline const std::string kDone = "200 SITE command completed.\r\n";
inline const std::string kUnknown = "202 Unknown SITE command.\r\n";
inline const std::string kGoodbye = "221 Service closing control connection.\r\n";

/// Process ids whose parent is pid, with their state letter.
inline std::vector<std::pair<int, char>> ChildrenOf(int pid)
{
    std::vector<std::pair<int, char>> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec))
    {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        if (parent == pid)
            children.emplace_back(std::stoi(entry.path().filename().string()), state);
    }
    return children;
}

/// True when some process runs with exactly this command line (arguments joined by blanks).
inline bool ProcessRuns(const std::string& commandLine)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec))
    {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!line.empty() && line.back() == '\0')
            line.pop_back();
        for (char& c : line)
            c = c == '\0' ? ' ' : c;
        if (line == commandLine)
            return true;
    }
    return false;
}

class SiteTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1);
        // The interpreter is /bin/sh unless a test names another.
        unsetenv("COMSPEC");
    }

    void SetUp() override
    {
        std::filesystem::create_directories(drive_ / "pub");
        harness::DaemonOptions options;
        options.ExtraConfig = extraConfig_ + "[drives]\r\nC: " + drive_.Path().string() + "\r\n";
        options.Environment = environment_;
        daemon_ = std::make_unique<harness::Daemon>(options);
        std::filesystem::create_directories(Dir() / "scripts");
        std::filesystem::create_directories(Dir() / "temp");
        Acct({"-au", "demo", "secret"});
        Acct({"-au", "admin", "boss", "-s"});
        Acct({"-as", "C:/pub", "pub", "..........r--v-", "0", "0"});
    }

    void TearDown() override { unsetenv("COMSPEC"); }

    const std::filesystem::path& Dir() const { return daemon_->Dir().Path(); }

    void Acct(const std::vector<std::string>& args)
    {
        const harness::RunResult result = harness::RunAcct(Dir(), args);
        ASSERT_EQ(result.ExitCode, 0) << result.Out;
    }

    /// scripts/vdSITE.cmd with the given shell text.
    void Script(const std::string& text) const
    {
        WriteFile(Dir() / "scripts/vdSITE.cmd", "#!/bin/sh\n" + text);
    }

    static void WriteFile(const std::filesystem::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    static std::string ReadFile(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    /// Connects a client; with a user name, logs it in as well.
    void Open(harness::FtpClient& client, const std::string& user = "", const std::string& password = "")
    {
        ASSERT_TRUE(daemon_->Connect(client));
        if (user.empty())
            return;
        ASSERT_EQ(Say(client, "USER " + user), "331 Password required for " + user + ".\r\n");
        ASSERT_EQ(Say(client, "PASS " + password), "230 User " + user + " logged in.\r\n");
    }

    static std::string Say(harness::FtpClient& client, const std::string& line)
    {
        EXPECT_TRUE(client.SendLine(line));
        return client.ReadReply().value_or("<no reply>");
    }

    /// The control socket of the last connection, in upper-case hexadecimal.
    std::string LastSocketHex()
    {
        const std::string console = daemon_->Output();
        const std::size_t at = console.rfind("accepted socket ");
        std::ostringstream hex;
        hex << std::uppercase << std::hex << std::stoi(console.substr(at + 16));
        return hex.str();
    }

    /// temp/<port>-<socket>.tmp (or the other extension) of the last connection: the names
    /// the daemon gives the site script for its reply and return files.
    std::string LastScriptFile(const std::string& ext)
    {
        return "temp/" + std::to_string(daemon_->Port()) + "-" + LastSocketHex() + ext;
    }

    /// The daemon deletes a reply file right after sending it, so the client may read the
    /// reply a moment before the file goes: wait up to two seconds.
    bool ReplyFilesGone() const
    {
        return harness::WaitUntil(
            [&] {
                for (const auto& entry : std::filesystem::directory_iterator(Dir() / "temp"))
                    if (entry.path().extension() == ".tmp")
                        return false;
                return true;
            },
            std::chrono::seconds(2));
    }

    std::string extraConfig_;               // set before SetUp for more [vuskd] lines
    std::vector<std::string> environment_; // set before SetUp: "NAME=value" for the daemon
    harness::TempDir drive_;
    std::unique_ptr<harness::Daemon> daemon_;
};

} // namespace sitetest
