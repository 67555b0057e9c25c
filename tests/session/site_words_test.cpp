// The built-in SITE words against the running daemon with no site script: IDLE, WHO, and
// the administrators' ADMIN WHO, KILL and EXIT, byte for byte.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/wait.hpp"
#include "tests/session/site_fixture.hpp"

namespace
{

using harness::FtpClient;
using sitetest::kDone;
using sitetest::kGoodbye;
using sitetest::kUnknown;
using sitetest::SiteTest;

const std::string kListHead = "200-List of online users follows:\r\n200-\r\n";
const std::string kTableHead = kListHead + "200-  Slot Username                         Status\r\n"
                                           "200-  ---- --------                         ------\r\n";

class SiteWordsTest : public SiteTest
{
};

TEST_F(SiteWordsTest, SiteBeforeLoginRunsNoScript)
{
    Script(": >ran\n");
    ASSERT_TRUE(daemon_->Start());
    FtpClient client;
    Open(client);
    EXPECT_EQ(Say(client, "SITE WHO"), "530 Not logged in, please login.\r\n");
    ASSERT_EQ(Say(client, "USER demo"), "331 Password required for demo.\r\n");
    EXPECT_EQ(Say(client, "SITE WHO"), "530 Not logged in, please login.\r\n");
    EXPECT_FALSE(std::filesystem::exists(Dir() / "ran"));
}

TEST_F(SiteWordsTest, IdleReportsAndSetsTheLimit)
{
    ASSERT_TRUE(daemon_->Start());
    FtpClient client;
    Open(client, "demo", "secret");
    const struct
    {
        std::string Line;
        std::string Reply;
    } cases[] = {
        {"SITE IDLE", "200 Current maximum idle time is 600 seconds.\r\n"},
        {"SITE idle 60", "200 Current maximum idle time is 60 seconds.\r\n"},
        {"SITE IDLE", "200 Current maximum idle time is 60 seconds.\r\n"},
        {"SITE IDLE  120 ", "200 Current maximum idle time is 120 seconds.\r\n"},
        {"SITE IDLE -5", "200 Current maximum idle time is 0 seconds.\r\n"},
        {"SITE IDLE 30", "200 Current maximum idle time is 30 seconds.\r\n"},
        {"SITE IDLE abc", "200 Current maximum idle time is 0 seconds.\r\n"},
    };
    for (const auto& step : cases)
        EXPECT_EQ(Say(client, step.Line), step.Reply) << step.Line;
    // A limit of 0: the sweep ends the session once a second has passed since its last command.
    EXPECT_EQ(client.ReadUntilClose(std::chrono::seconds(10)).value_or("<open>"), kGoodbye);
    EXPECT_TRUE(daemon_->WaitForLog("Timeout"));
}

TEST_F(SiteWordsTest, UnknownWordsAndSiteQuit)
{
    ASSERT_TRUE(daemon_->Start());
    FtpClient user;
    Open(user, "demo", "secret");
    FtpClient admin;
    Open(admin, "admin", "boss");
    EXPECT_EQ(Say(user, "SITE"), kUnknown);
    EXPECT_EQ(Say(user, "SITE HELLO"), kUnknown);
    // For a user who is no administrator ADMIN is just another unknown word.
    EXPECT_EQ(Say(user, "SITE ADMIN WHO"), kUnknown);
    EXPECT_EQ(Say(user, "SITE ADMIN EXIT"), kUnknown);
    EXPECT_EQ(Say(admin, "SITE ADMIN"), "202 Unknown SITE ADMIN command.\r\n");
    EXPECT_EQ(Say(admin, "SITE ADMIN LIST"), "202 Unknown SITE ADMIN command.\r\n");
    // SITE QUIT and SITE ADMIN QUIT are SITE words: the sessions go on.
    EXPECT_EQ(Say(user, "SITE QUIT"), kUnknown);
    EXPECT_EQ(Say(admin, "SITE ADMIN QUIT"), "202 Unknown SITE ADMIN command.\r\n");
    EXPECT_EQ(Say(user, "NOOP"), "220 Ok.\r\n");
    EXPECT_EQ(Say(admin, "NOOP"), "220 Ok.\r\n");
}

TEST_F(SiteWordsTest, WhoListsEverySession)
{
    ASSERT_TRUE(daemon_->Start());
    FtpClient admin; // slot 0
    Open(admin, "admin", "boss");
    FtpClient user; // slot 1
    Open(user, "demo", "secret");
    FtpClient stranger; // slot 2, not logged in
    Open(stranger);

    EXPECT_EQ(Say(user, "SITE WHO"), kListHead +
                                         "200-  admin\r\n"
                                         "200-  demo\r\n"
                                         "200-  \r\n"
                                         "200-\r\n" +
                                         kDone);
    EXPECT_EQ(Say(admin, "SITE admin who"), kTableHead +
                                                "200-  0    admin                            Idle\r\n"
                                                "200-  1    demo                             Idle\r\n"
                                                "200-  2                                     Idle\r\n"
                                                "200-\r\n" +
                                                kDone);
    // A session that has ended is no longer listed.
    EXPECT_EQ(Say(user, "QUIT"), kGoodbye);
    ASSERT_TRUE(daemon_->WaitForLog("User logged out"));
    ASSERT_TRUE(harness::WaitUntil(
        [&] { return Say(admin, "SITE WHO") == kListHead + "200-  admin\r\n200-  \r\n200-\r\n" + kDone; }));
}

TEST_F(SiteWordsTest, AdminKillReleasesNamedSlots)
{
    ASSERT_TRUE(daemon_->Start());
    FtpClient admin; // slot 0
    Open(admin, "admin", "boss");
    FtpClient others[5]; // slots 1 to 5
    for (FtpClient& other : others)
        Open(other);

    const std::string head = "200-Killing connections:\r\n200-\r\n";
    // Slot 7 is not in use and is skipped without a word.
    EXPECT_EQ(Say(admin, "SITE ADMIN KILL 3 7"), head + "200-  Slot 3, killed.\r\n200-\r\n" + kDone);
    EXPECT_EQ(others[2].ReadUntilClose().value_or("<open>"), kGoodbye);
    // Only the low 16 bits count: 65541 is slot 5. Slot 3 is free now; 300 names no slot.
    EXPECT_EQ(Say(admin, "SITE ADMIN KILL 65541 3 300 -1"),
              head + "200-  Slot 5, killed.\r\n200-\r\n" + kDone);
    EXPECT_EQ(others[4].ReadUntilClose().value_or("<open>"), kGoodbye);
    EXPECT_TRUE(others[0].QuietFor(std::chrono::milliseconds(200)));
    // A word that is not a number names slot 0: the administrator's own session ends at once.
    EXPECT_EQ(Say(admin, "SITE ADMIN KILL x 1"), head + "200-  Slot 0, killed.\r\n" + kGoodbye);
    EXPECT_TRUE(admin.ReadUntilClose().has_value());
    // Slot 1, named after it, was never reached.
    EXPECT_TRUE(others[0].QuietFor(std::chrono::milliseconds(200)));
    EXPECT_EQ(daemon_->Log().find("Timeout"), std::string::npos);
}

TEST_F(SiteWordsTest, AdminExitStopsTheServer)
{
    ASSERT_TRUE(daemon_->Start());
    FtpClient admin;
    Open(admin, "admin", "boss");
    FtpClient user;
    Open(user, "demo", "secret");
    FtpClient stranger;
    Open(stranger);

    EXPECT_EQ(Say(admin, "SITE ADMIN EXIT"), "200 Shutdown.\r\n");
    for (FtpClient* client : {&admin, &user, &stranger})
        EXPECT_EQ(client->ReadUntilClose().value_or("<open>"), kGoodbye);
    EXPECT_EQ(daemon_->Process().Wait(std::chrono::seconds(10)), 0);
    const std::string console = daemon_->Output();
    for (const char* line : {"Killing slot 0.\r\n", "Killing slot 1.\r\n", "Killing slot 2.\r\n"})
        EXPECT_NE(console.find(line), std::string::npos) << line;
    EXPECT_FALSE(std::filesystem::exists(Dir() / "VUSKDOWN"));
}

} // namespace
