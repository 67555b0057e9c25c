// A daemon serving a drive of the test's own, with user demo logged in: the fixture of the
// file-command and transfer tests, with helpers for files, attributes, shares and log lines.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"
#include "tests/harness/wait.hpp"

namespace filedrive
{

/// Column where the message of a usage-log line begins ("hh:mm dd/mm ssss nnnnnnnn ").
constexpr std::size_t kMessageColumn = 26;

struct Step
{
    std::string Line;
    std::string Reply;
};

class FileDriveTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1); }

    /// Makes the daemon (not started) with extra lines for the section "vuskd".
    void MakeDaemon(const std::string& daemonSettings = "")
    {
        harness::DaemonOptions options;
        options.ExtraConfig = daemonSettings + "[drives]\r\nC: " + drive_.Path().string() + "\r\n";
        daemon_ = std::make_unique<harness::Daemon>(options);
        Acct({"-au", "demo", "secret"});
    }

    void Acct(const std::vector<std::string>& args)
    {
        const harness::RunResult result = harness::RunAcct(daemon_->Dir().Path(), args);
        ASSERT_EQ(result.ExitCode, 0) << result.Out;
    }

    /// A share for everybody with the given five access letters.
    void Share(const std::string& localPath, const std::string& everybody)
    {
        Acct({"-as", localPath, "x", ".........." + everybody, "0", "0"});
    }

    static void WriteFile(const std::filesystem::path& path, const std::string& bytes)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static std::string ReadFile(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    /// Sets the DOS attributes the way Samba keeps them; false when the file system has no
    /// user extended attributes.
    static bool SetAttributes(const std::filesystem::path& path, const std::string& hex)
    {
        return setxattr(path.c_str(), "user.DOSATTRIB", hex.data(), hex.size(), 0) == 0;
    }

    static void MakeReadOnly(const std::filesystem::path& path) { chmod(path.c_str(), 0444); }

    /// Starts the daemon and logs demo in on client_.
    void StartAndLogIn()
    {
        ASSERT_TRUE(daemon_->Start());
        LogIn(client_);
    }

    /// Connects another client and logs demo in.
    void LogIn(harness::FtpClient& client)
    {
        ASSERT_TRUE(daemon_->Connect(client));
        ASSERT_EQ(Say(client, "USER demo"), "331 Password required for demo.\r\n");
        ASSERT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");
    }

    static std::string Say(harness::FtpClient& client, const std::string& line)
    {
        EXPECT_TRUE(client.SendLine(line));
        return client.ReadReply().value_or("<no reply>");
    }
    std::string Say(const std::string& line) { return Say(client_, line); }

    void Walk(const std::vector<Step>& steps)
    {
        for (const Step& step : steps)
            EXPECT_EQ(Say(step.Line), step.Reply) << step.Line;
    }

    /// The messages of the usage log's lines, in order.
    std::vector<std::string> LogMessages() const
    {
        std::vector<std::string> messages;
        const std::string log = daemon_->Log();
        std::size_t start = 0;
        for (std::size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
        {
            const std::string line = log.substr(start, end - start);
            messages.push_back(line.size() < kMessageColumn ? "<short line: " + line + ">"
                                                            : line.substr(kMessageColumn));
        }
        return messages;
    }

    /// The last log message once the log ends with a line holding text.
    std::string LastLogMessage(const std::string& text)
    {
        EXPECT_TRUE(harness::WaitUntil([&] {
            const std::vector<std::string> messages = LogMessages();
            return !messages.empty() && messages.back().find(text) != std::string::npos;
        })) << daemon_->Log();
        const std::vector<std::string> messages = LogMessages();
        return messages.empty() ? "<empty log>" : messages.back();
    }

    /// The names in a directory, sorted.
    static std::vector<std::string> Names(const std::filesystem::path& dir)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    /// The local path of a drive-relative name, as replies and log lines show it.
    static std::string Local(const std::string& name) { return "C:/" + name; }

    harness::TempDir drive_;
    std::unique_ptr<harness::Daemon> daemon_;
    harness::FtpClient client_;
};

/// The refusals and successes of the file commands, as the client reads them.
inline std::string CwdDone(const std::string& dir)
{
    return "250 CWD command successful, \"" + dir + "\" is current directory.\r\n";
}
inline std::string CwdFailed(const std::string& dir)
{
    return "550 CWD command failed, \"" + dir + "\" not found or no access.\r\n";
}
inline std::string DeleFailed(const std::string& arg)
{
    return "550 DELE command failed, \"" + arg + "\" not found or no access.\r\n";
}
inline std::string MkdFailed(const std::string& arg)
{
    return "550 MKD command failed, cannot create \"" + arg + "\" or no access.\r\n";
}
inline std::string RmdFailed(const std::string& arg)
{
    return "550 RMD command failed, \"" + arg + "\" not found or no access.\r\n";
}

} // namespace filedrive
