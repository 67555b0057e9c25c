// The daemon's own files when they exist but cannot be opened: the daemon neither hangs nor
// waits for them. Each fixture is a name that open() refuses for root as well.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"

namespace
{

namespace fs = std::filesystem;
using harness::Daemon;
using harness::FtpClient;

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A configuration that cannot be read is no configuration at start-up; the access rules in it
// cannot be read either, so a login is refused at once instead of waiting or passing unchecked.
TEST(UnreadableFilesTest, UnreadableConfigurationReadsAsAbsent)
{
    setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1);
    Daemon daemon;
    ASSERT_EQ(harness::RunAcct(daemon.Dir().Path(), {"-au", "demo", "secret"}).ExitCode, 0);
    ASSERT_TRUE(harness::MakeSocketFile(daemon.Dir() / "vuskd.cfg"));
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    FtpClient client;
    std::string greeting;
    ASSERT_TRUE(daemon.Connect(client, &greeting)) << daemon.Output();
    EXPECT_EQ(greeting.substr(0, 4), "220 ");
    client.SendLine("USER demo");
    EXPECT_EQ(client.ReadReply().value_or("none"), "331 Password required for demo.\r\n");
    client.SendLine("PASS secret");
    EXPECT_EQ(client.ReadReply().value_or("none"), "530 Unable to login.\r\n");
    EXPECT_TRUE(daemon.WaitForLog("Client access not allowed (EC:1)."));
}

// A log that cannot be written loses its lines, never a client's greeting; the console says so
// once, not once per line.
TEST(UnreadableFilesTest, UnwritableLogDropsLinesAndSaysSoOnce)
{
    Daemon daemon;
    const fs::path log = daemon.Dir() / "vuskduse.log";
    { std::ofstream(log) << ""; }
    // Read-only by its permission bits: the daemon refuses to write it even when run as root.
    fs::permissions(log, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    for (int i = 0; i < 3; ++i)
    {
        FtpClient client;
        std::string greeting;
        ASSERT_TRUE(daemon.Connect(client, &greeting)) << "connection " << i << "\n" << daemon.Output();
        EXPECT_EQ(greeting.substr(0, 4), "220 ");
        client.SendLine("QUIT");
        EXPECT_TRUE(client.ReadUntilClose().has_value());
    }
    EXPECT_TRUE(daemon.WaitForOutput("Unable to write vuskduse.log\r\n"));
    EXPECT_EQ(Count(daemon.Output(), "Unable to write vuskduse.log"), 1u) << daemon.Output();
    EXPECT_EQ(daemon.Log(), "");
}

} // namespace
