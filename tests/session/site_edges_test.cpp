// SITE where it meets the rest of the server: a stop request that must outlive the slot it
// came from, reply files the script left read-only, scripts that resist being stopped, and
// a PATH longer than an environment entry of the script may otherwise be.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tests/harness/wait.hpp"
#include "tests/session/site_fixture.hpp"

namespace
{

using harness::FtpClient;
using sitetest::ChildrenOf;
using sitetest::kDone;
using sitetest::kGoodbye;
using sitetest::kUnknown;
using sitetest::ProcessRuns;
using sitetest::SiteTest;

constexpr auto kReadOnly = std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                           std::filesystem::perms::others_read;

class SiteEdgesTest : public SiteTest
{
};

TEST_F(SiteEdgesTest, AdminExitOutlivesTheSlotBeingClaimedAgain)
{
    // The administrator's slot is free again as soon as the session has ended, and the next
    // connection takes it (the search for a free slot starts at the slot claimed last); the
    // stop request must survive that. Several rounds, since a sweep may happen to fall
    // between the request and the new claim.
    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE(daemon_->Start());
        FtpClient admin;
        Open(admin, "admin", "boss");
        ASSERT_TRUE(admin.SendRaw("SITE ADMIN EXIT\r\nQUIT\r\n"));
        EXPECT_EQ(admin.ReadUntilClose().value_or("<open>"), "200 Shutdown.\r\n" + kGoodbye);
        // The slot is free for a new claim only once the session's thread has finished, a
        // moment after the connection closes; a new connection that comes sooner gets the
        // next slot. The pause is far shorter than the half second between sweeps, and the
        // server must stop whichever way it falls.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        FtpClient next;
        // The server may already be on its way down and refuse or drop this connection.
        if (next.Connect(daemon_->Port()))
        {
            EXPECT_TRUE(next.ReadUntilClose(std::chrono::seconds(5)).has_value()) << "round " << round;
        }
        ASSERT_EQ(daemon_->Process().Wait(std::chrono::seconds(5)), 0) << "round " << round;
        EXPECT_FALSE(std::filesystem::exists(Dir() / "VUSKDOWN"));
    }
}

TEST_F(SiteEdgesTest, ReadOnlyReplyFilesAreRemoved)
{
    // The script hands back a copy of a file without write permission, as `cp` of a
    // read-only file leaves it.
    const std::filesystem::path source = Dir() / "motd.txt";
    WriteFile(source, "message of the day\r\n");
    std::filesystem::permissions(source, kReadOnly);
    Script("[ \"$1\" = MOTD ] || exit 0\n"
           "/bin/cp motd.txt \"$VD_TEXTFILE\"\n"
           "/usr/bin/stat -c %a \"$VD_TEXTFILE\" >temp/mode.out\n");
    ASSERT_TRUE(daemon_->Start());
    FtpClient demo;
    Open(demo, "demo", "secret");
    EXPECT_EQ(Say(demo, "SITE MOTD"), "200-message of the day\r\n" + kDone);
    ASSERT_EQ(ReadFile(Dir() / "temp/mode.out"), "444\n") << "the script's copy keeps the source's bits";
    EXPECT_TRUE(ReplyFilesGone());
    EXPECT_EQ(Say(demo, "SITE WHO"), "200-List of online users follows:\r\n200-\r\n200-  demo\r\n200-\r\n" + kDone);

    // A read-only leftover under another session's name (the number its control socket has)
    // is removed before that session's script runs, and never answers for it.
    FtpClient admin;
    Open(admin, "admin", "boss");
    const std::filesystem::path adminFile = Dir() / LastScriptFile(".tmp");
    WriteFile(adminFile, "stale reply\r\n");
    std::filesystem::permissions(adminFile, kReadOnly);
    EXPECT_EQ(Say(admin, "SITE FOO"), kUnknown);
    EXPECT_FALSE(std::filesystem::exists(adminFile));
    // The script can answer that session afresh.
    EXPECT_EQ(Say(admin, "SITE MOTD"), "200-message of the day\r\n" + kDone);
    EXPECT_TRUE(ReplyFilesGone());
    EXPECT_EQ(Say(admin, "SITE IDLE"), "200 Current maximum idle time is 600 seconds.\r\n");
}

class SiteEdgesLimitTest : public SiteEdgesTest
{
protected:
    SiteEdgesLimitTest() { extraConfig_ = "script_timeout: 1\r\n"; }
};

/// At the end of a test, sends SIGKILL to each process whose id a file lists, if it still
/// runs the program named (so that processes left behind on a failure do not linger).
class TKillFromPidFile
{
public:
    TKillFromPidFile(std::filesystem::path file, std::string program)
        : file_(std::move(file)), program_(std::move(program))
    {
    }
    TKillFromPidFile(const TKillFromPidFile&) = delete;
    TKillFromPidFile& operator=(const TKillFromPidFile&) = delete;
    ~TKillFromPidFile()
    {
        std::ifstream in(file_);
        int pid = 0;
        while (in >> pid)
        {
            if (pid <= 1)
                continue;
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            std::string argv0;
            if (std::getline(cmdline, argv0, '\0') && argv0 == program_)
                ::kill(pid, SIGKILL);
        }
    }

private:
    std::filesystem::path file_;
    std::string program_;
};

TEST_F(SiteEdgesLimitTest, ChildIgnoringTermEndsWithTheStoppedScript)
{
    // The script itself ends at once on SIGTERM; the child it left behind ignores SIGTERM.
    Script("[ \"$1\" = HANG ] || exit 0\n"
           "/bin/sh -c 'trap \"\" TERM; echo $$ >temp/child.pid; exec /bin/sleep 4331' &\n"
           "/bin/sleep 4332\n");
    ASSERT_TRUE(daemon_->Start());
    const TKillFromPidFile cleanup(Dir() / "temp/child.pid", "/bin/sleep");
    FtpClient client;
    Open(client, "demo", "secret");
    EXPECT_EQ(Say(client, "SITE HANG"), kUnknown);
    ASSERT_TRUE(std::filesystem::exists(Dir() / "temp/child.pid")) << "the child did not start";
    EXPECT_TRUE(harness::WaitUntil([] { return !ProcessRuns("/bin/sleep 4331"); }));
    EXPECT_TRUE(harness::WaitUntil([] { return !ProcessRuns("/bin/sleep 4332"); }));
    EXPECT_TRUE(ChildrenOf(daemon_->Process().Pid()).empty());
    EXPECT_EQ(Say(client, "SITE IDLE"), "200 Current maximum idle time is 600 seconds.\r\n");
}

TEST_F(SiteEdgesLimitTest, ScriptThatLeavesItsProcessGroupIsStillStoppedAndReaped)
{
    if (!std::filesystem::exists("/usr/bin/perl"))
        GTEST_SKIP() << "needs /usr/bin/perl to change process groups";
    // The script ignores SIGTERM and moves into a new process group of a child of its own,
    // out of the group it was started in, so that signals to that group miss it. Its pid
    // stays the script's (exec).
    Script("[ \"$1\" = ESCAPE ] || exit 0\n"
           "exec /usr/bin/perl -e '\n"
           "  $SIG{TERM} = \"IGNORE\";\n"
           "  my $c = fork; defined $c or exit 1;\n"
           "  if ($c == 0) { sleep 30; exit 0 }\n"
           "  setpgrp($c, $c) or exit 1; setpgrp(0, $c) or exit 1;\n"
           "  open(my $f, \">\", \"temp/escaped.tmp\") or exit 1; print $f \"$c $$\\n\"; close $f;\n"
           "  rename(\"temp/escaped.tmp\", \"temp/escaped\");\n"
           "  sleep 4333;'\n");
    ASSERT_TRUE(daemon_->Start());
    // Should the script outlive the test, neither it nor its child lingers.
    const TKillFromPidFile cleanup(Dir() / "temp/escaped", "/usr/bin/perl");
    FtpClient client;
    Open(client, "demo", "secret");
    ASSERT_TRUE(client.SendLine("SITE ESCAPE"));
    // Time limit 1 s, 2 s grace, then SIGKILL and a bounded reap: well within 20 s.
    EXPECT_EQ(client.ReadReply(std::chrono::seconds(20)).value_or("<no reply>"), kUnknown);
    ASSERT_TRUE(std::filesystem::exists(Dir() / "temp/escaped")) << "the script did not leave its group";
    EXPECT_TRUE(harness::WaitUntil([&] { return ChildrenOf(daemon_->Process().Pid()).empty(); }));
    EXPECT_EQ(Say(client, "SITE IDLE"), "200 Current maximum idle time is 600 seconds.\r\n");
    EXPECT_EQ(daemon_->Stop(), 0);
}

class SiteEdgesLongPathTest : public SiteEdgesTest
{
protected:
    SiteEdgesLongPathTest()
    {
        // Directories that do not exist fill the first 300 bytes, so the programs the
        // script needs are only found past byte 255.
        std::string filler;
        while (filler.size() < 300)
            filler += "/nonexistent/vusk-path-filler-" + std::to_string(filler.size()) + ":";
        const char* own = std::getenv("PATH");
        longPath_ = filler + (own != nullptr && *own != '\0' ? own : "/usr/bin:/bin");
        environment_ = {"PATH=" + longPath_};
    }

    std::string longPath_;
};

TEST_F(SiteEdgesLongPathTest, PathReachesTheScriptWhole)
{
    Script("/bin/cat /proc/$$/environ >temp/env.out\n"
           "[ \"$1\" = DATE ] && date +%Y >\"$VD_TEXTFILE\"\n"
           "exit 0\n");
    ASSERT_TRUE(daemon_->Start());
    FtpClient client;
    Open(client, "demo", "secret");
    const std::string reply = Say(client, "SITE DATE");
    EXPECT_TRUE(reply.starts_with("200-2") && reply.ends_with("\r\n" + kDone)) << reply;
    const std::string env = ReadFile(Dir() / "temp/env.out");
    const std::size_t at = env.find(std::string("\0PATH=", 6));
    ASSERT_NE(at, std::string::npos) << env;
    EXPECT_EQ(env.substr(at + 1), "PATH=" + longPath_ + std::string(1, '\0'));

    // The VD_ entries are still cut to 254 bytes.
    const std::string tail(245, 'p');
    EXPECT_EQ(Say(client, "SITE LONG " + tail), kUnknown);
    const std::string again = ReadFile(Dir() / "temp/env.out");
    EXPECT_NE(again.find(std::string(1, '\0') + ("VD_PARAMS=LONG " + tail).substr(0, 254) + std::string(1, '\0')),
              std::string::npos);
}

TEST_F(SiteEdgesLongPathTest, ShippedExampleFindsDf)
{
    std::filesystem::copy_file(std::filesystem::path(VUSK_SOURCE_DIR) / "scripts/vdSITE.cmd",
                               Dir() / "scripts/vdSITE.cmd",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(daemon_->Start());
    FtpClient client;
    Open(client, "demo", "secret");
    const std::string df = Say(client, "SITE DF");
    EXPECT_TRUE(df.starts_with("200-Filesystem")) << df;
    EXPECT_TRUE(df.ends_with("\r\n" + kDone)) << df;
}

} // namespace
