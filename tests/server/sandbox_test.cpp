// The daemon's sandbox end to end: with a drive mapped to a tree of its own, a symbolic link
// out of that tree gives nothing with the sandbox on and is followed with it off; a site
// script reads nothing outside the kept places but what sandbox_paths adds, and writes
// nothing there; the console says how the sandbox stands. Skipped where the kernel has no
// Landlock.
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/file_io.hpp"

namespace
{

namespace fs = std::filesystem;
using harness::DataConnection;
using harness::FtpClient;

/// The kernel's Landlock ABI version; 0 without Landlock.
int KernelAbi()
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

constexpr const char* kNoLandlock = "this kernel has no Landlock: the daemon runs without its sandbox here, "
                                    "and the sandbox tests are skipped";

const std::string kSecret = "outside every served tree\r\n";

using harness::ReadFile;
using harness::WriteFile;

std::string Say(FtpClient& client, const std::string& line)
{
    EXPECT_TRUE(client.SendLine(line));
    return client.ReadReply().value_or("<no reply>");
}

/// Drive C: is a scratch tree with the share C:/pub (read and write for everybody); outside_
/// is a tree that no setting names.
class SandboxTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1);
        unsetenv("COMSPEC");
    }

    void SetUp() override
    {
        if (KernelAbi() == 0)
            GTEST_SKIP() << kNoLandlock;
        WriteFile(outside_ / "secret.txt", kSecret);
        fs::create_directories(outside_ / "drop");
    }

    /// A daemon (not started) with these [vuskd] lines, drive C: and user demo.
    std::unique_ptr<harness::Daemon> MakeDaemon(const std::string& settings)
    {
        harness::DaemonOptions options;
        options.ExtraConfig = settings + "[drives]\r\nC: " + drive_.Path().string() + "\r\n";
        auto daemon = std::make_unique<harness::Daemon>(options);
        const fs::path dir = daemon->Dir().Path();
        EXPECT_EQ(harness::RunAcct(dir, {"-au", "demo", "secret"}).ExitCode, 0);
        EXPECT_EQ(harness::RunAcct(dir, {"-as", "C:/pub", "pub", "..........rw-v-", "0", "0"}).ExitCode, 0);
        return daemon;
    }

    static void LogIn(harness::Daemon& daemon, FtpClient& client)
    {
        ASSERT_TRUE(daemon.Connect(client));
        ASSERT_EQ(Say(client, "USER demo"), "331 Password required for demo.\r\n");
        ASSERT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");
    }

    /// RETR over a passive connection: the first reply and, after a 150, the bytes.
    static std::pair<std::string, std::string> Retrieve(FtpClient& client, const std::string& name)
    {
        const std::string pasv = Say(client, "PASV");
        DataConnection data;
        const std::optional<int> port = harness::PassivePort(pasv);
        EXPECT_TRUE(port && data.Connect(*port)) << pasv;
        const std::string first = Say(client, "RETR " + name);
        if (!first.starts_with("150"))
            return {first, ""};
        std::string bytes = data.ReadAll().value_or("<no end of data>");
        client.ReadReply();
        return {first, bytes};
    }

    /// STOR over a passive connection; the first reply.
    static std::string Store(FtpClient& client, const std::string& name, const std::string& bytes)
    {
        const std::string pasv = Say(client, "PASV");
        DataConnection data;
        const std::optional<int> port = harness::PassivePort(pasv);
        EXPECT_TRUE(port && data.Connect(*port)) << pasv;
        const std::string first = Say(client, "STOR " + name);
        if (first.starts_with("150"))
        {
            EXPECT_TRUE(data.Send(bytes));
            data.Close();
            client.ReadReply();
        }
        return first;
    }

    harness::TempDir drive_;
    harness::TempDir outside_;
};

TEST_F(SandboxTest, LinksOutOfTheDriveGiveNothingWhileTheSandboxIsOn)
{
    WriteFile(drive_ / "pub/inside.txt", "inside\r\n");
    fs::create_symlink(outside_ / "secret.txt", drive_ / "pub/out.txt");
    fs::create_symlink(outside_ / "drop", drive_ / "pub/outdir");
    for (const bool on : {true, false})
    {
        SCOPED_TRACE(on ? "sandbox: 1" : "sandbox: 0");
        fs::remove(outside_ / "drop/new.txt");
        fs::remove(drive_ / "pub/up.txt");
        // The operator lets links leave the drive: only the sandbox stands in the way.
        auto daemon = MakeDaemon(std::string("sandbox: ") + (on ? "1" : "0") + "\r\nlinks_leave_drive: 1\r\n");
        ASSERT_TRUE(daemon->Start()) << daemon->Output();
        FtpClient client;
        LogIn(*daemon, client);

        EXPECT_EQ(Retrieve(client, "inside.txt").second, "inside\r\n");
        const auto [first, bytes] = Retrieve(client, "out.txt");
        const std::string stored = Store(client, "outdir/new.txt", "uploaded");
        if (on)
        {
            EXPECT_FALSE(first.starts_with("150")) << first;
            EXPECT_EQ(bytes, "");
            EXPECT_FALSE(stored.starts_with("150")) << stored;
            EXPECT_FALSE(fs::exists(outside_ / "drop/new.txt"));
        }
        else
        {
            EXPECT_EQ(bytes, kSecret) << first;
            EXPECT_EQ(ReadFile(outside_ / "drop/new.txt"), "uploaded") << stored;
        }
        // Uploads inside the drive work either way.
        EXPECT_TRUE(Store(client, "up.txt", "fine").starts_with("150"));
        EXPECT_EQ(Say(client, "QUIT"), "221 Service closing control connection.\r\n");
        EXPECT_EQ(daemon->Stop(), 0);
        EXPECT_EQ(ReadFile(drive_ / "pub/up.txt"), "fine");
    }
}

TEST_F(SandboxTest, SiteScriptReachesOnlyTheKeptPlaces)
{
    const fs::path secret = outside_ / "secret.txt";
    const fs::path written = outside_ / "drop/written.txt";
    const std::string script = "#!/bin/sh\n"
                               "cat '" + secret.string() + "' >temp/read.out\n"
                               "echo written >'" + written.string() + "'\n"
                               "df -P . >temp/df.out\n";
    const struct
    {
        std::string Settings;
        bool Reads;
        bool Writes;
    } cases[] = {
        {"", false, false},
        // Operator directories are read, never written.
        {"sandbox_paths: /nonexistent-vusk:" + outside_.Path().string() + "\r\n", true, false},
        {"sandbox: 0\r\n", true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Settings);
        fs::remove(written);
        auto daemon = MakeDaemon(c.Settings);
        const fs::path dir = daemon->Dir().Path();
        WriteFile(dir / "scripts/vdSITE.cmd", script);
        fs::create_directories(dir / "temp");
        ASSERT_TRUE(daemon->Start()) << daemon->Output();
        FtpClient client;
        LogIn(*daemon, client);
        EXPECT_EQ(Say(client, "SITE REACH"), "202 Unknown SITE command.\r\n");
        EXPECT_EQ(ReadFile(dir / "temp/read.out"), c.Reads ? kSecret : "");
        EXPECT_EQ(fs::exists(written), c.Writes);
        // The script's tools still work: df reads the mount table from /proc.
        EXPECT_TRUE(ReadFile(dir / "temp/df.out").starts_with("Filesystem")) << ReadFile(dir / "temp/df.out");
        EXPECT_EQ(daemon->Stop(), 0);
    }
}

TEST_F(SandboxTest, ConsoleSaysWhetherItIsOnAndWithWhichAbi)
{
    const std::string on = "\r\nSandbox on (Landlock ABI " + std::to_string(KernelAbi()) + ")";
    const struct
    {
        std::string Config;
        std::string Line;
    } cases[] = {
        {"[drives]\r\nC: " + drive_.Path().string() + "\r\n", on + ".\r\n"},
        // C: stays the host root: the sandbox then keeps everything writable, and says so.
        {"", on + ", but drive C: is /: it allows everything beneath /; map the drives to the served trees.\r\n"},
        {"[drives]\r\nC: " + drive_.Path().string() + "\r\nD: /\r\n", on + ", but drive D: is /"},
        {"sandbox: 0\r\n", "\r\nSandbox off (sandbox: 0).\r\n"},
        // Only 0 switches it off.
        {"sandbox: off\r\n[drives]\r\nC: " + drive_.Path().string() + "\r\n", on + ".\r\n"},
    };
    for (const auto& c : cases)
    {
        harness::DaemonOptions options;
        options.ExtraConfig = c.Config;
        harness::Daemon daemon(options);
        ASSERT_TRUE(daemon.Start()) << daemon.Output();
        EXPECT_NE(daemon.Output().find(c.Line), std::string::npos) << c.Config << "\n" << daemon.Output();
        EXPECT_EQ(daemon.Stop(), 0);
    }
}

} // namespace
