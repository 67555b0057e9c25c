// The daemon's own files against a share that grants everything on the drive holding them:
// configuration, usage log, account files (in the start directory and elsewhere), scripts/,
// temp/ and VUSKDOWN are refused to every command however they are spelt, left out of
// listings, and the daemon keeps serving; an ordinary file beside them is served.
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

constexpr const char* kOrdinary = "ordinary.txt";
constexpr const char* kOrdinaryBytes = "served as usual\r\n";

using harness::ReadFile;
using harness::WriteFile;

/// The refusal line each command gives a path it may not touch.
std::string Refusal(const std::string& command, const std::string& arg)
{
    if (command == "RETR" || command == "SIZE")
        return "550 No access to read file.\r\n";
    if (command == "STOR")
        return "550 No access to write file.\r\n";
    if (command == "LIST" || command == "NLST")
        return "550 No access to list directory.\r\n";
    if (command == "DELE")
        return "550 DELE command failed, \"" + arg + "\" not found or no access.\r\n";
    if (command == "MKD")
        return "550 MKD command failed, cannot create \"" + arg + "\" or no access.\r\n";
    if (command == "RMD")
        return "550 RMD command failed, \"" + arg + "\" not found or no access.\r\n";
    return "<no refusal for " + command + ">";
}

/// C: is the host root (no drive map) and one share gives everybody r, w, x and v on all of
/// it, so only the own-files rule stands between a client and the daemon's files. With
/// AccountsElsewhere the four account files live in a directory of their own, named by the
/// users_file, groups_file, shares_file and members_file settings.
class OwnFilesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1); }

    void Start(bool accountsElsewhere)
    {
        harness::DaemonOptions options;
        accountsDir_ = accountsElsewhere ? accounts_.Path() : fs::path();
        if (accountsElsewhere)
            for (const char* key : {"users", "groups", "shares", "members"})
                options.ExtraConfig += std::string(key) + "_file: " + AccountFile(key).string() + "\r\n";
        daemon_ = std::make_unique<harness::Daemon>(options);
        const fs::path acctDir = accountsElsewhere ? accounts_.Path() : Dir();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-au", "demo", "secret"}, std::vector<std::string>{"-ag", "staff"},
              std::vector<std::string>{"-am", "staff", "demo"},
              std::vector<std::string>{"-as", "--", "C:", "/", "..........rwxv-", "0", "0"}})
        {
            const harness::RunResult result = harness::RunAcct(acctDir, args);
            ASSERT_EQ(result.ExitCode, 0) << result.Out;
        }
        // Every own name exists (temp/ holds a reply file, scripts/ a script), beside an
        // ordinary file and a directory that links back to the start directory.
        WriteFile(Dir() / "scripts/vdSITE.cmd", "#!/bin/sh\n");
        WriteFile(Dir() / "temp/1A.tmp", "reply\r\n");
        fs::create_directories(Dir() / "temp/empty");
        WriteFile(Dir() / "VUSKDOWN", "");
        WriteFile(Dir() / kOrdinary, kOrdinaryBytes);
        fs::create_directories(Dir() / "pub");
        fs::create_directory_symlink(Dir(), Dir() / "pub/back");
        fs::create_symlink(Dir() / "vuskd.cfg", Dir() / "pub/cfglink");
        ASSERT_TRUE(daemon_->Start());
        // The first line of the usage log exists before the tests compare it.
        LogIn(client_);
        config_ = ReadFile(Dir() / "vuskd.cfg");
    }

    fs::path AccountFile(const std::string& key) const
    {
        const std::string ext = key == "users"    ? "usr"
                                : key == "groups" ? "grp"
                                : key == "shares" ? "sha"
                                                  : "mem";
        return accounts_.Path() / ("vuskd." + ext);
    }

    const fs::path& Dir() const { return daemon_->Dir().Path(); }
    /// The FTP path of a name in the start directory (C: is the host root).
    std::string Ftp(const std::string& name) const { return (Dir() / name).string(); }

    /// The own files as the daemon uses them, each an absolute FTP path.
    std::vector<std::string> OwnFiles() const
    {
        std::vector<std::string> files{Ftp("vuskd.cfg"), Ftp("vuskduse.log"), Ftp("VUSKDOWN"),
                                       Ftp("scripts/vdSITE.cmd"), Ftp("temp/1A.tmp")};
        for (const char* key : {"users", "groups", "shares", "members"})
            files.push_back(accountsDir_.empty() ? Ftp(AccountFile(key).filename().string())
                                                 : AccountFile(key).string());
        return files;
    }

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

    /// PASV, connect, the command: the data received and the replies, or the one refusal.
    std::string Passive(const std::string& command, std::string& replies)
    {
        const std::optional<int> port = harness::PassivePort(Say("PASV"));
        EXPECT_TRUE(port);
        harness::DataConnection data;
        EXPECT_TRUE(data.Connect(port.value_or(0)));
        replies = Say(command);
        if (!replies.starts_with("150"))
            return "";
        const std::string received = data.ReadAll().value_or("<no data>");
        replies += client_.ReadReply().value_or("<no reply>");
        return received;
    }

    /// Every command on every own file is refused with its own refusal line, and nothing on
    /// disk changes; then the daemon still greets a new client.
    void ExpectEverythingRefused()
    {
        std::vector<std::string> files = OwnFiles();
        // The same files spelt otherwise: letter case, ".", "//", "..", links on the way and a
        // link as the last component.
        const std::string dir = Dir().string();
        files.push_back(dir + "/VUSKD.CFG");
        files.push_back(dir + "/./vuskduse.log");
        files.push_back(dir + "//Scripts/vdsite.cmd");
        files.push_back(dir + "/pub/../vuskd.cfg");
        files.push_back(dir + "/pub/back/vuskduse.log");
        files.push_back(dir + "/pub/back/TEMP/1a.tmp");
        files.push_back(dir + "/pub/cfglink");
        for (const std::string& file : files)
            for (const char* command : {"RETR", "SIZE", "STOR", "DELE", "LIST", "NLST"})
                EXPECT_EQ(Say(std::string(command) + " " + file), Refusal(command, file))
                    << command << " " << file;
        // A PASV waiting makes no difference: the refusal comes before any data moves.
        std::string replies;
        EXPECT_EQ(Passive("RETR " + Ftp("vuskduse.log"), replies), "");
        EXPECT_EQ(replies, Refusal("RETR", "")) << replies;

        // The directories: not entered, nothing made in them or in their place, not removed.
        for (const char* name : {"scripts", "temp", "temp/empty", "pub/back/scripts"})
            EXPECT_EQ(Say("CWD " + Ftp(name)),
                      "550 CWD command failed, \"" + Ftp(name) + "/\" not found or no access.\r\n");
        for (const std::string& made : {Ftp("temp/new"), Ftp("scripts/new"), Ftp("TEMP/empty/new")})
            EXPECT_EQ(Say("MKD " + made), Refusal("MKD", made));
        for (const std::string& removed : {Ftp("temp/empty"), Ftp("temp")})
            EXPECT_EQ(Say("RMD " + removed), Refusal("RMD", removed));
        for (const std::string& stored : {Ftp("temp/2B.tmp"), Ftp("scripts/other.cmd")})
            EXPECT_EQ(Say("STOR " + stored), Refusal("STOR", stored));

        // A pattern's first match is not sized when it is the daemon's.
        EXPECT_EQ(Say("SIZE " + Ftp("vuskduse.lo?")), "550 Unable to SIZE file.\r\n");

        for (const std::string& file : OwnFiles())
            EXPECT_TRUE(fs::exists(file)) << file;
        EXPECT_TRUE(fs::exists(Dir() / "temp/empty"));
        EXPECT_FALSE(fs::exists(Dir() / "temp/new"));
        EXPECT_FALSE(fs::exists(Dir() / "temp/2B.tmp"));
        EXPECT_EQ(ReadFile(Dir() / "vuskd.cfg"), config_);

        harness::FtpClient another;
        std::string greeting;
        ASSERT_TRUE(daemon_->Connect(another, &greeting)) << "no greeting after the refusals";
        EXPECT_TRUE(greeting.starts_with("220 ")) << greeting;
    }

    /// The listing of the start directory and of the accounts' directory names no own file,
    /// and names the ordinary one; the ordinary file is served.
    void ExpectListingsLeaveThemOutAndOrdinaryFilesServed()
    {
        std::vector<std::string> listed{Ftp(""), Ftp("pub/back"), Ftp("vusk*"), Ftp("*")};
        if (!accountsDir_.empty())
            listed.push_back(accountsDir_.string());
        for (const std::string& path : listed)
        {
            for (const char* command : {"LIST", "NLST"})
            {
                std::string replies;
                const std::string listing = Passive(std::string(command) + " " + path, replies);
                EXPECT_TRUE(replies.ends_with("226 Transfer complete.\r\n"))
                    << command << " " << path << ": " << replies;
                for (const std::string own : {"vuskd.cfg", "vuskduse.log", "VUSKDOWN", "scripts", "temp",
                                              "vuskd.usr", "vuskd.grp", "vuskd.sha", "vuskd.mem"})
                    EXPECT_EQ(listing.find(own), std::string::npos)
                        << command << " " << path << " shows " << own << ":\n"
                        << listing;
                if (path != accountsDir_.string() && path != Ftp("vusk*"))
                {
                    EXPECT_NE(listing.find(kOrdinary), std::string::npos) << command << " " << path << ":\n"
                                                                          << listing;
                }
            }
        }
        std::string replies;
        EXPECT_EQ(Passive("RETR " + Ftp(kOrdinary), replies), kOrdinaryBytes);
        EXPECT_TRUE(replies.ends_with("226 Transfer complete.\r\n")) << replies;
        EXPECT_EQ(Say("SIZE " + Ftp(kOrdinary)),
                  "213 " + std::to_string(std::string(kOrdinaryBytes).size()) + "\r\n");
        EXPECT_EQ(Say("CWD " + Ftp("pub")),
                  "250 CWD command successful, \"" + Ftp("pub") + "/\" is current directory.\r\n");
    }

    harness::TempDir accounts_;
    fs::path accountsDir_;
    std::unique_ptr<harness::Daemon> daemon_;
    harness::FtpClient client_;
    std::string config_;
};

TEST_F(OwnFilesTest, AccountFilesInTheStartDirectoryAreRefusedAndLeftOut)
{
    Start(false);
    ExpectEverythingRefused();
    ExpectListingsLeaveThemOutAndOrdinaryFilesServed();
}

TEST_F(OwnFilesTest, AccountFilesWhereTheSettingsPointAreRefusedAndLeftOut)
{
    Start(true);
    ExpectEverythingRefused();
    ExpectListingsLeaveThemOutAndOrdinaryFilesServed();
}

TEST_F(OwnFilesTest, MissingOwnNamesCannotBeCreated)
{
    Start(false);
    fs::remove_all(Dir() / "scripts");
    fs::remove_all(Dir() / "temp");
    fs::remove(Dir() / "VUSKDOWN");
    fs::remove(Dir() / "vuskd.cfg");
    // A client must not plant the site script, a reply file or a configuration.
    for (const std::string name : {"scripts", "temp", "SCRIPTS"})
        EXPECT_EQ(Say("MKD " + Ftp(name)), Refusal("MKD", Ftp(name)));
    for (const std::string name : {"vuskd.cfg", "VUSKDOWN", "Vuskd.Cfg", "scripts"})
        EXPECT_EQ(Say("STOR " + Ftp(name)), Refusal("STOR", Ftp(name)));
    EXPECT_FALSE(fs::exists(Dir() / "scripts"));
    EXPECT_FALSE(fs::exists(Dir() / "SCRIPTS"));
    EXPECT_FALSE(fs::exists(Dir() / "temp"));
    EXPECT_FALSE(fs::exists(Dir() / "vuskd.cfg"));
    // Ordinary names beside them are made as ever.
    EXPECT_EQ(Say("MKD " + Ftp("scripts2")),
              "257 MKD command successful, \"" + Ftp("scripts2") + "\" created.\r\n");
    EXPECT_TRUE(fs::is_directory(Dir() / "scripts2"));
}

/// A drive mapped beneath the start directory (written relative to it, as the daemon takes a
/// host directory) serves everything in it as before; only a way out to the daemon's own
/// files is refused.
TEST_F(OwnFilesTest, DriveBeneathTheStartDirectoryServesEverythingElse)
{
    harness::DaemonOptions options;
    options.ExtraConfig = "[drives]\r\nC: ftp\r\n";
    daemon_ = std::make_unique<harness::Daemon>(options);
    ASSERT_EQ(harness::RunAcct(Dir(), {"-au", "demo", "secret"}).ExitCode, 0);
    ASSERT_EQ(harness::RunAcct(Dir(), {"-as", "--", "C:", "/", "..........rwxv-", "0", "0"}).ExitCode, 0);
    const fs::path drive = Dir() / "ftp";
    WriteFile(drive / "pub/readme.txt", "read me\r\n");
    // Names like the daemon's own, in the served tree: ordinary files and directories there.
    WriteFile(drive / "pub/vuskd.cfg", "not the daemon's\r\n");
    fs::create_directories(drive / "temp");
    fs::create_directories(drive / "scripts");
    fs::create_directory_symlink(Dir(), drive / "pub/up");
    ASSERT_TRUE(daemon_->Start());
    LogIn(client_);

    std::string replies;
    EXPECT_EQ(Passive("RETR /pub/readme.txt", replies), "read me\r\n");
    EXPECT_EQ(Passive("RETR /pub/vuskd.cfg", replies), "not the daemon's\r\n");
    EXPECT_EQ(Say("SIZE /pub/vuskd.cfg"), "213 18\r\n");
    const std::optional<int> port = harness::PassivePort(Say("PASV"));
    ASSERT_TRUE(port);
    harness::DataConnection data;
    ASSERT_TRUE(data.Connect(*port));
    EXPECT_EQ(Say("STOR /scripts/vdSITE.cmd"),
              "150 Opening ASCII mode data connection for \"/scripts/vdSITE.cmd\".\r\n");
    EXPECT_TRUE(data.Send("uploaded\n"));
    data.Close();
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), "226 Transfer complete.\r\n");
    EXPECT_EQ(ReadFile(drive / "scripts/vdSITE.cmd"), "uploaded\n");
    EXPECT_EQ(Say("MKD /temp/new"), "257 MKD command successful, \"/temp/new\" created.\r\n");
    EXPECT_EQ(Say("RMD /temp/new"), "250 RMD command successful, \"/temp/new\" removed.\r\n");
    EXPECT_EQ(Say("CWD /temp"), "250 CWD command successful, \"/temp/\" is current directory.\r\n");
    EXPECT_EQ(Say("DELE /scripts/vdSITE.cmd"),
              "250 DELE command successful, \"/scripts/vdSITE.cmd\" is no longer with us.\r\n");
    const std::string listing = Passive("NLST /pub", replies);
    EXPECT_NE(listing.find("vuskd.cfg"), std::string::npos) << listing;
    EXPECT_NE(listing.find("readme.txt"), std::string::npos) << listing;

    // The link back to the start directory leaves the drive: it names nothing at all.
    EXPECT_EQ(Say("RETR /pub/up/vuskd.cfg"), "550 Requested action not taken.\r\n");
    EXPECT_EQ(Say("CWD /pub/up/temp"),
              "550 CWD command failed, \"/pub/up/temp/\" not found or no access.\r\n");
    const std::string back = Passive("NLST /pub/up", replies);
    EXPECT_TRUE(replies.ends_with("226 Transfer complete.\r\n")) << replies;
    EXPECT_EQ(back, "") << back;
}

} // namespace
