// The site script against the running daemon: its reply, its arguments and environment,
// client text that must stay plain words, descriptors, the interpreter, the time limit, and
// scripts whose session ends while they run (nothing left running, no zombie).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

/// Records its arguments (one "[word]" a line) and its environment as it was given.
const std::string kRecorder = "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >temp/args.out\n"
                              "/bin/cat /proc/$$/environ >temp/env.out\n";

// A delimiter at the very end gives no empty last part, because getline finds nothing more to
// read. Text "a\0b\0" split at the zero byte gives {"a", "b"}, while "a\0\0b" keeps the empty part
// in the middle. Empty text gives an empty vector, so at() throws there.
std::vector<std::string> Split(const std::string& text, char delim)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, delim))
        parts.push_back(part);
    return parts;
}

// Rebuilds what kRecorder prints for the same words, so {"A", "B C"} gives "[A]\n[B C]\n". The
// brackets show where each argument begins and ends, which plain text joined by blanks would hide.
std::string Bracketed(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += "[" + word + "]\n";
    return text;
}

class SiteScriptTest : public SiteTest
{
protected:
    /// The host name the console shows for the last connection ("" when none was found).
    std::string LastHostName()
    {
        const std::string console = daemon_->Output();
        // The search from the end finds the newest connection, so call this before another client
        // connects. The 17 below is the length of "ftp request from ".
        const std::size_t from = console.rfind("ftp request from ");
        const std::size_t to = console.find(" [127.0.0.1]", from);
        const std::string host = console.substr(from + 17, to - from - 17);
        return host == "hostname not found" ? "" : host;
    }
};

TEST_F(SiteScriptTest, ScriptReplyComesFirstAndIsDeleted)
{
    // Every run records the reply file's name, even for words the case leaves alone. The patterns
    // are upper-case because the daemon passes the words upper-cased.
    Script("printf '%s\\n' \"$VD_TEXTFILE\" >temp/name.out\n"
           "case \"$1\" in\n"
           "HELLO) printf 'Hello %s\\r\\nSecond line\\n' \"$VD_USERNAME\" >\"$VD_TEXTFILE\" ;;\n"
           "WHO) printf 'Nobody here\\n' >\"$VD_TEXTFILE\" ;;\n"
           "esac\n");
    ASSERT_TRUE(daemon_->Start());
    FtpClient client;
    Open(client, "demo", "secret");
    // The script ends one line with CRLF and the other with a bare LF; both reach the client as
    // "200-" lines ending in CRLF.
    EXPECT_EQ(Say(client, "SITE hello"), "200-Hello demo\r\n200-Second line\r\n" + kDone);
    EXPECT_TRUE(ReplyFilesGone());
    // The script may answer in place of a built-in word.
    EXPECT_EQ(Say(client, "SITE WHO"), "200-Nobody here\r\n" + kDone);
    // Words it leaves alone get the built-in answer; a reply left over is never sent.
    const std::string name = Split(ReadFile(Dir() / "temp/name.out"), '\n').at(0);
    EXPECT_EQ(name, LastScriptFile(".tmp"));
    // The name stays the same for the whole connection, so this plants a file exactly where the
    // next script would write its reply. The script does not touch it for IDLE or FOO, so a daemon
    // that merely looked for the file afterwards would send "200-stale".
    WriteFile(Dir() / name, "stale\r\n");
    EXPECT_EQ(Say(client, "SITE IDLE"), "200 Current maximum idle time is 600 seconds.\r\n");
    EXPECT_EQ(Say(client, "SITE FOO"), kUnknown);
    EXPECT_TRUE(ReplyFilesGone());
}

TEST_F(SiteScriptTest, ArgumentsAreUpperCasedWordsAndTheEnvironmentIsExact)
{
    Script(kRecorder);
    ASSERT_TRUE(daemon_->Start());
    FtpClient admin;
    Open(admin, "admin", "boss");
    FtpClient client;
    Open(client, "demo", "secret");
    // These three values come from the newest connection on the console, so demo has to connect
    // after admin and nobody may connect in between.
    const std::string host = LastHostName();
    const std::string textFile = LastScriptFile(".tmp");
    const std::string retFile = LastScriptFile(".ret");

    const std::string params = "Args one  Two;three \x86x";
    EXPECT_EQ(Say(client, "SITE " + params), kUnknown);
    // Only blanks separate words, and a run of them counts as one, so "Two;three" stays a single
    // argument. Upper-casing goes beyond ASCII: byte 0x86 arrives as 0x8f. VD_PARAMS below keeps
    // the text as typed, double blank included.
    EXPECT_EQ(ReadFile(Dir() / "temp/args.out"), Bracketed({"ARGS", "ONE", "TWO;THREE", "\x8fX"}));
    // The vectors are compared in order, so a moved, missing or additional variable fails the
    // test. The recorder reads /proc/$$/environ, which shows what the shell was started with and
    // not variables it set itself.
    const std::vector<std::string> expected{
        "VD_CURDIR=pub/",
        "VD_CURDISK=C:/",
        "VD_HOSTIP=127.0.0.1",
        "VD_HOSTNAME=" + host,
        "VD_PARAMS=" + params,
        "VD_RETFILE=" + retFile,
        "VD_TEXTFILE=" + textFile,
        "VD_USERFLAGS=",
        "VD_USERNAME=demo",
        "VD_USERTYPE=NORMAL",
        "PATH=" + std::string(std::getenv("PATH")),
    };
    EXPECT_EQ(Split(ReadFile(Dir() / "temp/env.out"), '\0'), expected);

    // The recorder overwrites its files on each run, so env.out now describes the admin session.
    // The size check guards the fixed positions 7 and 8, which follow the order of the list above.
    EXPECT_EQ(Say(admin, "SITE x"), kUnknown);
    const std::vector<std::string> env = Split(ReadFile(Dir() / "temp/env.out"), '\0');
    ASSERT_EQ(env.size(), expected.size());
    EXPECT_EQ(env[7], "VD_USERFLAGS=ADMINISTRATOR");
    EXPECT_EQ(env[8], "VD_USERNAME=admin");
}

TEST_F(SiteScriptTest, ClientTextReachesTheScriptAsPlainWords)
{
    Script(kRecorder);
    ASSERT_TRUE(daemon_->Start());
    FtpClient client;
    Open(client, "demo", "secret");

    // Each of these would create a MARK file if any shell read the client's text.
    const std::string hostile =
        "ECHO ; : >MARK1 $(: >MARK2) `: >MARK3` | : >MARK4 && : >MARK5 'q' \"dq\" ; rm -rf /";
    EXPECT_EQ(Say(client, "SITE " + hostile), kUnknown);
    // Quotes, backquotes and operators stay inside their words as ordinary characters; only the
    // letters change to upper case.
    EXPECT_EQ(ReadFile(Dir() / "temp/args.out"),
              Bracketed({"ECHO",   ";",  ":", ">MARK1", "$(:", ">MARK2)", "`:", ">MARK3`", "|",   ":",
                         ">MARK4", "&&", ":", ">MARK5", "'Q'", "\"DQ\"",  ";",  "RM",      "-RF", "/"}));
    EXPECT_EQ(Split(ReadFile(Dir() / "temp/env.out"), '\0').at(4), "VD_PARAMS=" + hostile);
    // Both trees are walked because a relative path would land in the working directory of
    // whichever shell ran it. Matching on part of the name also catches variants such as "MARK2)".
    for (const std::filesystem::path& root : {Dir(), drive_.Path()})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            EXPECT_EQ(entry.path().filename().string().find("MARK"), std::string::npos) << entry.path();

    // The longest argument a line can carry reaches the script whole; each environment
    // entry stays within 255 bytes, its closing zero byte included.
    const std::string tail(245, 'b');
    EXPECT_EQ(Say(client, "SITE LONG " + tail), kUnknown);
    EXPECT_EQ(ReadFile(Dir() / "temp/args.out"), Bracketed({"LONG", std::string(245, 'B')}));
    // "VD_PARAMS=" takes 10 bytes and "LONG " plus the tail 250, 260 in all. The entry is cut to
    // 254 bytes, so the last six b's are lost here although the argument itself arrives whole.
    EXPECT_EQ(Split(ReadFile(Dir() / "temp/env.out"), '\0').at(4), ("VD_PARAMS=LONG " + tail).substr(0, 254));
}

TEST_F(SiteScriptTest, ScriptInheritsNoDescriptor)
{
    // /proc/self is ls itself, which inherits its descriptors from the script's shell. Only
    // descriptor 1 is redirected by the script, so 0 and 2 show what the daemon handed over.
    Script("/bin/ls -l /proc/self/fd >temp/fds.out\n");
    ASSERT_TRUE(daemon_->Start());
    FtpClient other;
    // This second session gives the daemon one more open socket that could leak into the script.
    Open(other, "admin", "boss");
    FtpClient client;
    Open(client, "demo", "secret");
    EXPECT_EQ(Say(client, "SITE FDS"), kUnknown);

    std::set<std::string> seen;
    for (const std::string& line : Split(ReadFile(Dir() / "temp/fds.out"), '\n'))
    {
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        // The arrow position is the blank before "->", so the name lies between the blank before
        // it and the arrow. With those at 38 and 40, substr(39, 1) takes the one digit. The
        // "total" line has no arrow and was skipped above.
        const std::string fd =
            line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
        const std::string target = line.substr(arrow + 4);
        seen.insert(fd);
        if (fd == "0" || fd == "2")
            EXPECT_EQ(target, "/dev/null") << line;
        else if (fd == "1")
            EXPECT_TRUE(target.ends_with("temp/fds.out")) << line;
        else // the directory ls itself reads
            EXPECT_TRUE(target.starts_with("/proc/") && target.ends_with("/fd")) << line;
    }
    // ls opens its directory on the lowest free number, which is 3 only when nothing else was
    // inherited. A leaked descriptor would add a number or give 3 another target.
    EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST_F(SiteScriptTest, ComspecNamesTheInterpreter)
{
    Script("[ \"$1\" = HELLO ] && printf 'from the script\\n' >\"$VD_TEXTFILE\"\n");
    const std::filesystem::path interp = Dir() / "interp";
    // The interpreter gets the script's path as its first argument, so the client's first word is
    // $2 here but $1 in the script.
    WriteFile(interp, "#!/bin/sh\n[ \"$2\" = HELLO ] && printf 'interp %s\\n' \"$*\" >\"$VD_TEXTFILE\"\n");
    std::filesystem::permissions(interp, std::filesystem::perms::owner_all);
    const struct
    {
        std::string Comspec;
        std::string Reply;
    } cases[] = {
        {"", "200-from the script\r\n" + kDone},
        {interp.string(), "200-interp scripts/vdSITE.cmd HELLO WORLD\r\n" + kDone},
        {(Dir() / "missing").string(), kUnknown}, // no interpreter: the built-in words answer
    };
    for (const auto& c : cases)
    {
        // A process receives its environment when it starts, so COMSPEC is set before Start and
        // the daemon is stopped and started anew for each case.
        if (c.Comspec.empty())
            unsetenv("COMSPEC");
        else
            setenv("COMSPEC", c.Comspec.c_str(), 1);
        ASSERT_TRUE(daemon_->Start());
        FtpClient client;
        Open(client, "demo", "secret");
        EXPECT_EQ(Say(client, "SITE hello world"), c.Reply) << c.Comspec;
        EXPECT_EQ(Say(client, "SITE IDLE"), "200 Current maximum idle time is 600 seconds.\r\n");
        EXPECT_EQ(daemon_->Stop(), 0);
    }
}

class SiteScriptLimitTest : public SiteScriptTest
{
protected:
    // The constructor runs before SetUp, which copies extraConfig_ into the configuration; setting
    // it in a test body would be too late. The line end is needed because "[drives]" is appended
    // directly after it.
    SiteScriptLimitTest() { extraConfig_ = "script_timeout: 1\r\n"; }
};

TEST_F(SiteScriptLimitTest, HangingScriptIsStoppedAndBuiltInsAnswer)
{
    // The reply written before the hang is not sent: the script did not finish.
    Script("[ \"$1\" = HANG ] || exit 0\nprintf 'partial\\n' >\"$VD_TEXTFILE\"\n/bin/sleep 4321\n");
    ASSERT_TRUE(daemon_->Start());
    FtpClient client;
    Open(client, "demo", "secret");
    EXPECT_EQ(Say(client, "SITE HANG"), kUnknown);
    EXPECT_EQ(Say(client, "SITE IDLE 90"), "200 Current maximum idle time is 90 seconds.\r\n");
    EXPECT_TRUE(ReplyFilesGone());
    // The sleep is a process of its own, so ending the shell alone could leave it running. Its odd
    // duration identifies it among all processes and differs from the one in the next test.
    EXPECT_TRUE(harness::WaitUntil([] { return !ProcessRuns("/bin/sleep 4321"); }));
    // A process that ended but was not reaped still has its /proc entry and would be listed here.
    EXPECT_TRUE(ChildrenOf(daemon_->Process().Pid()).empty());
}

TEST_F(SiteScriptTest, SessionEndedWhileItsScriptRuns)
{
    Script("[ \"$1\" = HANG ] || exit 0\n: >temp/started\n/bin/sleep 4322\n");
    ASSERT_TRUE(daemon_->Start());
    const int daemonPid = daemon_->Process().Pid();
    FtpClient admin; // slot 0
    Open(admin, "admin", "boss");
    FtpClient client; // slot 1
    Open(client, "demo", "secret");

    // SendLine is used without reading a reply, since none comes while the script hangs. The
    // marker file then proves that the script is running before the kill is sent.
    ASSERT_TRUE(client.SendLine("SITE HANG"));
    ASSERT_TRUE(harness::WaitUntil([&] { return std::filesystem::exists(Dir() / "temp/started"); }));
    ASSERT_EQ(ChildrenOf(daemonPid).size(), 1u);
    EXPECT_EQ(Say(admin, "SITE ADMIN KILL 1"),
              "200-Killing connections:\r\n200-\r\n200-  Slot 1, killed.\r\n200-\r\n" + kDone);
    // The session stops waiting at once and says nothing more; its script ends and is reaped.
    EXPECT_EQ(client.ReadUntilClose().value_or("<open>"), kGoodbye);
    EXPECT_TRUE(harness::WaitUntil([&] { return ChildrenOf(daemonPid).empty(); }));
    EXPECT_TRUE(harness::WaitUntil([] { return !ProcessRuns("/bin/sleep 4322"); }));

    // A script still running when the server stops ends with it.
    std::filesystem::remove(Dir() / "temp/started");
    FtpClient again;
    Open(again, "demo", "secret");
    ASSERT_TRUE(again.SendLine("SITE HANG"));
    // The first run's marker was removed above, so only the second script can satisfy this wait.
    ASSERT_TRUE(harness::WaitUntil([&] { return std::filesystem::exists(Dir() / "temp/started"); }));
    EXPECT_EQ(Say(admin, "SITE ADMIN EXIT"), "200 Shutdown.\r\n");
    EXPECT_EQ(again.ReadUntilClose().value_or("<open>"), kGoodbye);
    EXPECT_EQ(daemon_->Process().Wait(std::chrono::seconds(10)), 0);
    // Orphaned processes get a new parent once the daemon is gone, so the search goes by command
    // line instead of by ChildrenOf.
    EXPECT_TRUE(harness::WaitUntil([] { return !ProcessRuns("/bin/sleep 4322"); }));
}

TEST_F(SiteScriptTest, ShippedExampleAnswersHelloAndDf)
{
    std::filesystem::copy_file(std::filesystem::path(VUSK_SOURCE_DIR) / "scripts/vdSITE.cmd",
                               Dir() / "scripts/vdSITE.cmd",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(daemon_->Start());
    FtpClient client;
    Open(client, "demo", "secret");
    EXPECT_EQ(Say(client, "SITE HELLO"), "200-Hello demo, you are connected from 127.0.0.1.\r\n" + kDone);
    // The figures depend on the machine, so only the start and the end of the reply are checked.
    const std::string df = Say(client, "SITE df");
    EXPECT_TRUE(df.starts_with("200-Filesystem")) << df;
    EXPECT_TRUE(df.ends_with("\r\n" + kDone)) << df;
    EXPECT_EQ(Say(client, "SITE WHO"),
              "200-List of online users follows:\r\n200-\r\n200-  demo\r\n200-\r\n" + kDone);
}

} // namespace
