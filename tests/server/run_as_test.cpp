// Serving as another user: a daemon started as root with run_as binds its port, then every
// thread, every file it creates and every site script it runs has that user's ids; a user it
// cannot become stops the start with exit code 1 before anything is bound. These tests start
// the daemon as root (CI runs as root) and skip elsewhere.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/file_io.hpp"
#include "tests/harness/wait.hpp"

namespace
{

namespace fs = std::filesystem;
using harness::DataConnection;
using harness::FtpClient;

// Shown by both tests when geteuid() is not 0. The effective id is checked, since the daemon they
// start begins with it.
constexpr const char* kNotRoot = "run_as is tested where the tests run as root (as in CI): only a daemon "
                                 "started as root can change its user";

// The ids that a process must show once it has fully become an account. Groups holds long values
// so that it compares directly with numbers parsed from /proc, and it is a set because order and
// repeats mean nothing there.
struct TUser
{
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::set<long> Groups;
};

// Nothing when the name is unknown or its groups do not fit. The group list includes the primary
// group, so Gid is in Groups too.
std::optional<TUser> LookUp(const char* name)
{
    const passwd* entry = getpwnam(name);
    if (entry == nullptr)
        return std::nullopt;
    // Copied out at once: getpwnam returns static storage that a later lookup may overwrite.
    TUser user{entry->pw_uid, entry->pw_gid, {}};
    std::vector<gid_t> groups(64);
    // Goes in as the capacity, 64, and comes back as the number of groups found. With more than 64
    // the call returns -1 and the lookup gives nothing.
    int count = static_cast<int>(groups.size());
    if (getgrouplist(name, entry->pw_gid, groups.data(), &count) < 0)
        return std::nullopt;
    // Only the first count entries were filled. The rest are still 0 and would add root's group to
    // the set.
    user.Groups.insert(groups.begin(), groups.begin() + count);
    return user;
}

/// Gives a directory tree to the user, as an operator does for the daemon's directories.
void GiveTree(const fs::path& root, const TUser& user)
{
    // The iterator below does not yield the root itself, so it is changed here. lchown changes a
    // symbolic link and not its target, which keeps the change inside the tree.
    ASSERT_EQ(lchown(root.c_str(), user.Uid, user.Gid), 0) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(lchown(entry.path().c_str(), user.Uid, user.Gid), 0) << entry.path();
}

// The largest uid_t stands for a file that cannot be examined. It is no account's id, so a missing
// file fails the comparison with the user's id.
uid_t OwnerOf(const fs::path& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

using harness::ReadFile;
using harness::WriteFile;

/// The ids of a /proc status file: real, effective, saved and file-system user and group
/// ids, and the supplementary groups.
struct TIds
{
    // Order and count are kept: a thread that changed only its effective id reads 0 1000 0 1000
    // and differs from four times 1000.
    std::vector<long> Uid;
    std::vector<long> Gid;
    std::set<long> Groups;
    bool operator==(const TIds&) const = default;
};

// Reads the kernel's text line by line: the first word is the key with its colon, the numbers
// after it are the values. Empty text gives empty lists, which match no user.
TIds IdsOf(const std::string& status)
{
    TIds ids;
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        long value = 0;
        // Ends at the first word that is no number, so a line such as "Name: vuskd" adds nothing,
        // while "Uid: 0 1000 0 1000" adds four values in that order.
        while (fields >> value)
        {
            if (key == "Uid:")
                ids.Uid.push_back(value);
            else if (key == "Gid:")
                ids.Gid.push_back(value);
            else if (key == "Groups:")
                ids.Groups.insert(value);
        }
    }
    return ids;
}

// What a thread of the user must show. All four ids are the user's: a saved id left at 0 would let
// the process become root again.
TIds IdsOf(const TUser& user)
{
    const long uid = user.Uid;
    const long gid = user.Gid;
    return TIds{{uid, uid, uid, uid}, {gid, gid, gid, gid}, user.Groups};
}

// Reads one reply only. After RETR or STOR that is the 150, and the caller still has to read the
// 226 that follows the data.
std::string Say(FtpClient& client, const std::string& line)
{
    EXPECT_TRUE(client.SendLine(line));
    return client.ReadReply().value_or("<no reply>");
}

// Call it before RETR or STOR, as the transfer uses the connection made here. On failure the test
// is marked failed but goes on with an unconnected object.
DataConnection Passive(FtpClient& client)
{
    const std::string reply = Say(client, "PASV");
    DataConnection data;
    const std::optional<int> port = harness::PassivePort(reply);
    EXPECT_TRUE(port && data.Connect(*port)) << reply;
    return data;
}

TEST(RunAsTest, ThreadsFilesAndSiteScriptsHaveTheUsersIds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << kNotRoot;
    const std::optional<TUser> nobody = LookUp("nobody");
    ASSERT_TRUE(nobody) << "no user nobody on this system";
    setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1);
    unsetenv("COMSPEC");

    harness::TempDir drive;
    WriteFile(drive / "pub/file.txt", "data\r\n");
    harness::DaemonOptions options;
    // run_as comes before the [drives] header because a key belongs to the section above it, here
    // [vuskd].
    options.ExtraConfig = "run_as: nobody\r\n[drives]\r\nC: " + drive.Path().string() + "\r\n";
    harness::Daemon daemon(options);
    const fs::path dir = daemon.Dir().Path();
    // $$ is the shell running the script, so grep reports the script's own ids and not those of a
    // later process. The relative path puts the result in the daemon's directory.
    WriteFile(dir / "scripts/vdSITE.cmd", "#!/bin/sh\ngrep -E '^(Uid|Gid|Groups):' /proc/$$/status >temp/ids.out\n");
    fs::create_directories(dir / "temp");
    // Comes after the script and temp are made, since whatever root adds later by plain writes
    // stays root's and nobody could not write into temp.
    GiveTree(dir, *nobody);
    GiveTree(drive.Path(), *nobody);
    // Made by root in nobody's directory, the account files are nobody's: the daemon serving
    // as nobody keeps its statistics in them.
    ASSERT_EQ(harness::RunAcct(dir, {"-au", "demo", "secret"}).ExitCode, 0);
    ASSERT_EQ(harness::RunAcct(dir, {"-as", "C:/pub", "pub", "..........rw-v-", "0", "0"}).ExitCode, 0);

    ASSERT_TRUE(daemon.Start()) << daemon.Output();
    EXPECT_NE(daemon.Output().find("\r\nServing as user nobody (uid " + std::to_string(nobody->Uid) + ", gid " +
                                   std::to_string(nobody->Gid) + ").\r\n"),
              std::string::npos)
        << daemon.Output();
    EXPECT_EQ(daemon.Output().find("Serving as root"), std::string::npos);
    FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    ASSERT_EQ(Say(client, "USER demo"), "331 Password required for demo.\r\n");
    ASSERT_EQ(Say(client, "PASS secret"), "230 User demo logged in.\r\n");

    // Every thread: the console loop, the listener and this client's session.
    const fs::path tasks = "/proc/" + std::to_string(daemon.Process().Pid()) + "/task";
    int threads = 0;
    // Linux keeps user and group ids for each thread, so the main thread alone would prove little.
    // The client must still be connected here for its session thread to exist.
    for (const auto& task : fs::directory_iterator(tasks))
    {
        EXPECT_EQ(IdsOf(ReadFile(task.path() / "status")), IdsOf(*nobody)) << task.path();
        ++threads;
    }
    // Also keeps the loop from passing with too few threads seen.
    EXPECT_GE(threads, 3);

    {
        DataConnection data = Passive(client);
        ASSERT_EQ(Say(client, "RETR file.txt").substr(0, 4), "150 ");
        EXPECT_EQ(data.ReadAll().value_or("<no end>"), "data\r\n");
        EXPECT_EQ(client.ReadReply().value_or("<no reply>"), "226 Transfer complete.\r\n");
    }
    {
        DataConnection data = Passive(client);
        ASSERT_EQ(Say(client, "STOR new.txt").substr(0, 4), "150 ");
        EXPECT_TRUE(data.Send("uploaded"));
        // Closing the connection marks the end of the upload; the 226 is sent only after that.
        data.Close();
        EXPECT_EQ(client.ReadReply().value_or("<no reply>"), "226 Transfer complete.\r\n");
    }
    EXPECT_EQ(ReadFile(drive / "pub/new.txt"), "uploaded");
    EXPECT_EQ(OwnerOf(drive / "pub/new.txt"), nobody->Uid);

    // The reply is 202 although the script runs, so its effect is checked through ids.out.
    EXPECT_EQ(Say(client, "SITE IDS"), "202 Unknown SITE command.\r\n");
    EXPECT_EQ(IdsOf(ReadFile(dir / "temp/ids.out")), IdsOf(*nobody)) << ReadFile(dir / "temp/ids.out");

    // The statistics reached the users file.
    const harness::RunResult user = harness::RunAcct(dir, {"-lu", "demo"});
    // One file each way. The 6 bytes fetched and the 8 bytes stored are both under 1 KB and show
    // as 0KB.
    EXPECT_NE(user.Out.find("Downloads: 1/0KB"), std::string::npos) << user.Out;
    EXPECT_NE(user.Out.find("Uploads  : 1/0KB"), std::string::npos) << user.Out;
    EXPECT_EQ(daemon.Stop(), 0);
}

// Runs the daemon from root and from nobody with different run_as values, and checks for each
// whether it serves or exits, and what it prints.
TEST(RunAsTest, WhoStartsTheDaemonAndWhomItNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << kNotRoot;
    const std::optional<TUser> nobody = LookUp("nobody");
    ASSERT_TRUE(nobody) << "no user nobody on this system";
    const fs::path setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv))
        GTEST_SKIP() << "setpriv (util-linux) is needed to start the daemon as nobody";
    const std::string kRoot = "Serving as root: set run_as in vuskd.cfg to serve with an unprivileged user's rights.\r\n";
    const struct
    {
        std::string Name;
        bool AsNobody;
        std::string RunAs;
        std::optional<int> ExitCode; // nothing: it serves
        std::string Line;            // a console line it shows
    } cases[] = {
        {"root, unknown user", false, "no-such-user-vusk", 1,
         "\r\nUnable to serve as user no-such-user-vusk: no such user.\r\n"},
        {"root, no run_as", false, "", std::nullopt, "\r\n" + kRoot},
        {"root, run_as root", false, "root", std::nullopt, "\r\n" + kRoot},
        {"nobody, another user", true, "root", 1,
         "\r\nUnable to serve as user root: only a daemon started as root can change its user.\r\n"},
        {"nobody, unknown user", true, "no-such-user-vusk", 1,
         "\r\nUnable to serve as user no-such-user-vusk: no such user.\r\n"},
        {"nobody, itself", true, "nobody", std::nullopt, ""},
    };
    for (const auto& c : cases)
    {
        harness::TempDir dir;
        const int port = harness::FreePort();
        // For the case without a user this writes the key with an empty value.
        WriteFile(dir / "vuskd.cfg", "[vuskd]\r\nrun_as: " + c.RunAs + "\r\n");
        std::vector<std::string> argv{VUSKD_PATH, "-s", "-p" + std::to_string(port)};
        if (c.AsNobody)
        {
            GiveTree(dir.Path(), *nobody);
            // setpriv changes the ids and then executes the daemon in its own process, so the
            // signal and exit code below are the daemon's. It wants a choice about supplementary
            // groups whenever the group id is set, hence --clear-groups.
            argv.insert(argv.begin(), {setpriv.string(), "--reuid=" + std::to_string(nobody->Uid),
                                       "--regid=" + std::to_string(nobody->Gid), "--clear-groups"});
        }
        harness::Child daemon(argv, dir.Path());
        if (c.ExitCode)
        {
            EXPECT_EQ(daemon.Wait(std::chrono::seconds(30)), c.ExitCode) << c.Name << "\n" << daemon.Output();
            // Refused before anything was bound.
            EXPECT_EQ(daemon.Output().find("SockBind"), std::string::npos) << c.Name;
        }
        else
        {
            // The prompt shows that start-up is over. SIGTERM sent sooner could end the process
            // before it can stop in order.
            ASSERT_TRUE(daemon.WaitForOutput("Press ALT+Q to quit", std::chrono::seconds(30)))
                << c.Name << "\n" << daemon.Output();
            daemon.Signal(SIGTERM);
            EXPECT_EQ(daemon.Wait(std::chrono::seconds(30)), 0) << c.Name;
        }
        const std::string console = daemon.Output();
        // An empty Line demands silence: nobody asked to serve as nobody has nothing to change, so
        // neither the user line nor the root hint may appear.
        if (c.Line.empty())
            EXPECT_EQ(console.find("Serving as"), std::string::npos) << c.Name << "\n" << console;
        else
            EXPECT_NE(console.find(c.Line), std::string::npos) << c.Name << "\n" << console;
    }
}

} // namespace
