// Start-up of the daemon: banner, usage, options over the configuration, exit codes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_files.hpp"
#include "platform/files.hpp"
#include "server/server_app.hpp"
#include "tests/harness/file_io.hpp"
#include "tests/harness/process.hpp"

namespace
{

using harness::WriteFile;

/// Runs ServerApp creation in dir, as the daemon does in its start directory.
class InDirectory
{
public:
    // The old directory is saved in the initializer list, before the body changes it. The working
    // directory belongs to the whole process, so each test declares this object after its TempDir:
    // it is destroyed first, and the process has left the directory when the TempDir goes.
    explicit InDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~InDirectory() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

std::unique_ptr<ServerApp> CreateApp(const std::vector<std::string_view>& args)
{
    // These names are globals that outlive the app, and an earlier case may have left a full path
    // such as D:/accounts/u.usr in them. Starting from bare names makes each call independent of
    // the ones before.
    UsersFileName = "vuskd.usr";
    GroupsFileName = "vuskd.grp";
    SharesFileName = "vuskd.sha";
    MembersFileName = "vuskd.mem";
    auto app = ServerApp::Create(args);
    app->ApplyOptions();
    return app;
}

TEST(ServerAppTest, DefaultsWithoutConfiguration)
{
    harness::TempDir dir;
    InDirectory in(dir.Path());
    auto app = CreateApp({});
    EXPECT_EQ(app->Port, 21);
    EXPECT_EQ(app->MaxUsers, 16);
    EXPECT_EQ(app->DefaultTimeout, 600);
    EXPECT_EQ(app->CommandTimeout, 300);
    // Read back from the system rather than taken from dir, since the two spellings can differ
    // when the path goes through a symbolic link.
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(UsersFileName.str(), cwd + "/vuskd.usr");
    EXPECT_EQ(GroupsFileName.str(), cwd + "/vuskd.grp");
    EXPECT_EQ(SharesFileName.str(), cwd + "/vuskd.sha");
    EXPECT_EQ(MembersFileName.str(), cwd + "/vuskd.mem");
}

TEST(ServerAppTest, OptionsOverrideTheConfiguration)
{
    harness::TempDir dir;
    // The second section repeats ftp_port with 3000; the case without arguments expects 2200, so
    // only the daemon's own section may count.
    WriteFile(dir / "vuskd.cfg", "[vuskd]\r\nftp_port:2200\r\nmax_users: 40\r\ndefault_timeout: 90\r\n"
                                 "command_timeout: 7\r\nusers_file: D:/accounts/u.usr\r\n"
                                 "[other]\r\nftp_port: 3000\r\n");
    InDirectory in(dir.Path());

    struct Case
    {
        std::vector<std::string_view> Args;
        int Port, MaxUsers;
    };
    // An option replaces just its own setting: -p2121 changes the port and leaves 40 users. A
    // missing or non-numeric value gives 0, not the configured value, as -c and -pabc show.
    const Case cases[] = {
        {{}, 2200, 40},
        {{"-p2121", "-s"}, 2121, 40},
        {{"/P2121"}, 2121, 40},
        {{"-c"}, 2200, 0},
        {{"-c32", "-pabc"}, 0, 32},
    };
    for (const auto& c : cases)
    {
        auto app = CreateApp(c.Args);
        EXPECT_EQ(app->Port, c.Port);
        EXPECT_EQ(app->MaxUsers, c.MaxUsers);
        EXPECT_EQ(app->DefaultTimeout, 90);
        EXPECT_EQ(app->CommandTimeout, 7);
        EXPECT_EQ(UsersFileName, "D:/accounts/u.usr"); // taken as written
        EXPECT_EQ(GroupsFileName.str(), std::filesystem::current_path().string() + "/vuskd.grp");
    }
}

TEST(ServerAppTest, DrivesSectionMapsLetters)
{
    harness::TempDir dir;
    // Each letter is looked up below in the opposite case, d as 'D' and E as 'e', so case must not
    // matter on either side.
    WriteFile(dir / "vuskd.cfg", "[drives]\nd: " + (dir.Path() / "d").string() + "\nE:/srv/e\n");
    InDirectory in(dir.Path());
    auto app = CreateApp({});
    EXPECT_EQ(plat::DriveHostDir('D').value_or(""), (dir.Path() / "d").string());
    EXPECT_EQ(plat::DriveHostDir('e').value_or(""), "/srv/e");
    // C has no line in the section yet still maps to the root, while the equally unlisted F has no
    // mapping.
    EXPECT_EQ(plat::DriveHostDir('C').value_or(""), "/");
    EXPECT_FALSE(plat::DriveHostDir('F').has_value());
    // The drive map outlives the app, so it is reset for later tests; the checks above are
    // non-fatal, so this line is reached even when one fails.
    plat::ResetDriveMap();
}

TEST(DaemonStartTest, WithoutStartOptionShowsBannerAndUsage)
{
    harness::TempDir dir;
    auto r = harness::Run({VUSKD_PATH, "-c5"}, dir.Path());
    EXPECT_EQ(r.ExitCode, 0);
    // Searching backwards from position 0 can match only at the very start, so this checks a
    // prefix.
    EXPECT_EQ(r.Out.rfind("\r\nvuskd - ", 0), 0u) << r.Out;
    EXPECT_NE(r.Out.find(" - Version 0.57\xCE\xB2 of "), std::string::npos);
    // The usage shows the default of 16 users even though this run passed -c5.
    const std::string usage = "Usage:\r\n"
                              "  vuskd [parameters]\r\n"
                              "    -c[users]                           Max concurrent users (Default = 16)\r\n"
                              "    -p[port]                            Listen to specified port (Default = 21)\r\n"
                              "    -s                                  Start daemon\r\n";
    // Fatal, because with shorter output the subtraction below would wrap and substr would throw.
    ASSERT_GE(r.Out.size(), usage.size());
    EXPECT_EQ(r.Out.substr(r.Out.size() - usage.size()), usage);
    EXPECT_FALSE(std::filesystem::exists(dir / "vuskduse.log"));
}

TEST(DaemonStartTest, TenthMainParameterEndsBeforeTheConfigurationIsRead)
{
    harness::TempDir dir;
    WriteFile(dir / "vuskd.cfg", "[vuskd]\nftp_port: 2200\n");
    // Hold the configuration file exclusively: reading it would wait for as long as we hold it.
    const int fd = open((dir / "vuskd.cfg").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // The time limit turns a wait on the lock into a test failure instead of a hang.
    auto r = harness::Run({VUSKD_PATH, "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, dir.Path(),
                          std::chrono::seconds(20));
    // The lock is held until the run is over; closing the only descriptor releases it.
    close(fd);
    EXPECT_EQ(r.ExitCode, 99);
    EXPECT_NE(r.Out.find("\r\n\r\nERROR: Too many main parameters\r\n"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("Usage:"), std::string::npos);
}

// The accepted side of the limit: nine parameters reach the usage text with exit code 0, ten end
// with 99.
TEST(DaemonStartTest, NineMainParametersAreAccepted)
{
    harness::TempDir dir;
    auto r = harness::Run({VUSKD_PATH, "a", "b", "c", "d", "e", "f", "g", "h", "i"}, dir.Path());
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_NE(r.Out.find("Usage:"), std::string::npos);
}

} // namespace
