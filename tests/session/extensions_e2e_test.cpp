// The commands and answers of the extensions switch: off, every one of them answers as the
// classic server does; on, SYST names UNIX, MKD answers with the RFC path form, FEAT lists
// what is on, MDTM/MFMT read and set file dates, and RNFR/RNTO rename under the share rights.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/commands.hpp"
#include "session/port_argument.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

namespace fs = std::filesystem;
using filedrive::FileDriveTest;
using filedrive::Step;

// Expected for the extension commands while the switch is off. SYST, MKD, RNFR and RNTO are
// answered even then, with texts of their own.
constexpr const char* kUnknown = "502 Command not implemented.\r\n";

/// Drive C: holds pub (everybody r, w and v), pub/keep (n added: nothing there may go) and
/// ro (everybody r and v).
class ExtensionsTest : public FileDriveTest
{
protected:
    void Start(bool extensions)
    {
        WriteFile(drive_ / "pub/a.txt", "alpha");
        WriteFile(drive_ / "pub/keep/k.txt", "kept");
        WriteFile(drive_ / "ro/r.txt", "read only share");
        fs::create_directories(drive_ / "pub/dir");
        // Set after the content is written, because writing a file moves its modification time.
        SetTime(drive_ / "pub/a.txt", 1700000000); // 2023-11-14 22:13:20 UTC
        // Off is tested by leaving the setting out, which also pins down that the extensions are
        // off by default.
        MakeDaemon(extensions ? "[vuskd]\r\nextensions: 1\r\n" : "");
        Share("C:/pub", "rw-v-");
        // Naming n alone does not take away what pub grants. In the machine listing pub/dir shows
        // perm=cmdfel and keep shows perm=cmel, so only d and f are lost.
        Share("C:/pub/keep", "----n");
        Share("C:/ro", "r--v-");
        StartAndLogIn();
    }

    static void SetTime(const fs::path& path, std::time_t seconds)
    {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        // A failing ASSERT returns from this helper only. The failure is recorded, but the calling
        // test goes on.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static std::time_t TimeOf(const fs::path& path)
    {
        struct stat st;
        // A file that cannot be examined gives 0, which fails a comparison with any of the real
        // dates used here.
        return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
    }
};

TEST_F(ExtensionsTest, OffEverythingAnswersAsTheClassicServer)
{
    Start(false);
    // RNFR is accepted although the RNTO after it is refused, so a client learns only at the
    // second step that renaming is not available.
    Walk({
        {"SYST", "215 UNIX No, OS/2 is the current server type.\r\n"},
        {"FEAT", kUnknown},
        {"OPTS UTF8 ON", kUnknown},
        {"MDTM /pub/a.txt", kUnknown},
        {"MLST /pub/a.txt", kUnknown},
        {"EPSV", kUnknown},
        {"EPRT |1|127.0.0.1|1025|", kUnknown},
        {"APPE /pub/a.txt", kUnknown},
        {"MFMT 20200101000000 /pub/a.txt", kUnknown},
        {"MKD /pub/new", "257 MKD command successful, \"/pub/new\" created.\r\n"},
        {"RNFR /pub/a.txt", "350 File ok to rename, waiting for RNTO.\r\n"},
        {"RNTO /pub/b.txt", "550 Unable to rename file (Not implemented).\r\n"},
    });
    EXPECT_TRUE(fs::exists(drive_ / "pub/a.txt"));
    // MFMT was answered as unknown, so the date set in Start must still be there.
    EXPECT_EQ(TimeOf(drive_ / "pub/a.txt"), 1700000000);
}

TEST_F(ExtensionsTest, SystemTypeFeaturesAndOptions)
{
    Start(true);
    // FEAT answers in several lines that count as one reply, closed by "211 End". In its MLST line
    // a star marks a fact that is shown unless OPTS MLST selects others.
    Walk({
        {"SYST", "215 UNIX Type: L8\r\n"},
        {"FEAT", "211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n MFMT\r\n REST STREAM\r\n SIZE\r\n UTF8\r\n"
                 " MLST type*;size*;modify*;perm*;unique*;\r\n211 End\r\n"},
        {"OPTS UTF8 ON", "200 UTF8 set to on\r\n"},
        {"OPTS MODE Z", "501 Option not understood.\r\n"},
        // The created directory's absolute path, quotes in it doubled.
        {"MKD /pub/new", "257 \"/pub/new\" created.\r\n"},
        {"MKD dir2", "257 \"/pub/dir2\" created.\r\n"},
        {"MKD /pub/say \"hi\"", "257 \"/pub/say \"\"hi\"\"\" created.\r\n"},
        {"MKD /ro/new", "550 MKD command failed, cannot create \"/ro/new\" or no access.\r\n"},
    });
    // Quotes are doubled in the reply alone; the directory on disk carries them once. The argument
    // runs to the end of the line, spaces included.
    EXPECT_TRUE(fs::is_directory(drive_ / "pub/say \"hi\""));
}

TEST_F(ExtensionsTest, FileDatesReadAndSetUnderTheRights)
{
    Start(true);
    // The steps build on each other: "MDTM a.txt" expects the date the MFMT just before it has
    // set. /PUB/A.TXT finds the same file, so names are matched without regard to case.
    Walk({
        {"MDTM /pub/a.txt", "213 20231114221320\r\n"},
        {"MDTM /PUB/A.TXT", "213 20231114221320\r\n"},
        {"MDTM /pub/missing", "550 MDTM command failed, \"/pub/missing\" not found or no access.\r\n"},
        {"MFMT 20200229123456 /pub/a.txt", "213 Modify=20200229123456; /pub/a.txt\r\n"},
        {"MDTM a.txt", "213 20200229123456\r\n"},
        // A fraction of a second is taken and dropped.
        {"MFMT 20210101000000.123 /pub/a.txt", "213 Modify=20210101000000; /pub/a.txt\r\n"},
        // No write right, no such file, no such date, no time at all.
        {"MFMT 20200101000000 /ro/r.txt", "550 MFMT command failed, \"/ro/r.txt\" not found or no access.\r\n"},
        {"MFMT 20200101000000 /pub/none", "550 MFMT command failed, \"/pub/none\" not found or no access.\r\n"},
        {"MFMT 20210230000000 /pub/a.txt", "501 MFMT needs a time YYYYMMDDHHMMSS and a path.\r\n"},
        {"MFMT /pub/a.txt", "501 MFMT needs a time YYYYMMDDHHMMSS and a path.\r\n"},
    });
    // 1609459200 is 2021-01-01 00:00:00 UTC, set by the last MFMT that succeeded. The refused ones
    // after it must not have touched the file.
    EXPECT_EQ(TimeOf(drive_ / "pub/a.txt"), 1609459200);
}

TEST_F(ExtensionsTest, TimeStampsAsMfmtReadsThem)
{
    struct Case
    {
        const char* Text;
        // An empty value means refused, which keeps a failure apart from the valid result 0 for
        // 19700101000000.
        std::optional<std::int64_t> Seconds;
    };
    // Exactly 14 digits are needed, optionally followed by a dot and at least one more digit.
    // Dates are checked against the calendar: 29 February passes in 2024 but not in 2023. A sign
    // is refused even where it brings the length to 14.
    const Case cases[] = {
        {"19700101000000", 0},
        {"20231114221320", 1700000000},
        {"20240229000000", 1709164800},
        {"20230229000000", std::nullopt},
        {"20231301000000", std::nullopt},
        {"20231114246000", std::nullopt},
        {"2023111422132", std::nullopt},
        {"202311142213200", std::nullopt},
        {"20231114221320.", std::nullopt},
        {"2023111422132x", std::nullopt},
        {"-2023111422132", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseTimeStamp(c.Text), c.Seconds) << c.Text;
}

TEST_F(ExtensionsTest, RenameUnderTheShareRights)
{
    Start(true);
    // Each RNTO uses up the remembered source, whether it succeeds or fails, so a new RNFR stands
    // before the second try on /pub/dir. Moving that directory takes b.txt along, which is why it
    // is found as /pub/moved/b.txt afterwards.
    Walk({
        {"RNFR /pub/a.txt", "350 File ok to rename, waiting for RNTO.\r\n"},
        {"RNTO /pub/dir/b.txt", "250 RNTO command successful, \"/pub/dir/b.txt\" renamed.\r\n"},
        // The source is remembered for the very next command only.
        {"RNTO /pub/c.txt", "503 RNFR required first.\r\n"},
        {"RNFR /pub/dir/b.txt", "350 File ok to rename, waiting for RNTO.\r\n"},
        {"NOOP", "220 Ok.\r\n"},
        {"RNTO /pub/c.txt", "503 RNFR required first.\r\n"},
        // Directories move too; an existing target is never replaced.
        {"RNFR /pub/dir", "350 File ok to rename, waiting for RNTO.\r\n"},
        {"RNTO /pub/keep", "550 RNTO command failed, cannot rename to \"/pub/keep\" or no access.\r\n"},
        {"RNFR /pub/dir", "350 File ok to rename, waiting for RNTO.\r\n"},
        {"RNTO /pub/moved", "250 RNTO command successful, \"/pub/moved\" renamed.\r\n"},
        // What may not be deleted may not be moved away; nor into a place without write.
        {"RNFR /pub/keep/k.txt", "550 RNFR command failed, \"/pub/keep/k.txt\" not found or no access.\r\n"},
        {"RNFR /ro/r.txt", "550 RNFR command failed, \"/ro/r.txt\" not found or no access.\r\n"},
        {"RNFR /pub/missing", "550 RNFR command failed, \"/pub/missing\" not found or no access.\r\n"},
        {"RNFR /pub/moved/b.txt", "350 File ok to rename, waiting for RNTO.\r\n"},
        {"RNTO /ro/b.txt", "550 RNTO command failed, cannot rename to \"/ro/b.txt\" or no access.\r\n"},
    });
    // The log gives paths with their drive, unlike the replies, which use the client's form.
    EXPECT_EQ(LastLogMessage("Unable to rename"), "Unable to rename \"C:/pub/moved/b.txt\" to \"C:/ro/b.txt\"");
    EXPECT_TRUE(fs::exists(drive_ / "pub/moved/b.txt"));
    EXPECT_FALSE(fs::exists(drive_ / "ro/b.txt"));
    EXPECT_TRUE(fs::is_directory(drive_ / "pub/keep"));
    // a.txt went to dir/b.txt and then on to moved/b.txt with its directory, so nothing may be
    // left under the old name.
    EXPECT_FALSE(fs::exists(drive_ / "pub/a.txt"));
    const std::vector<std::string> log = LogMessages();
    // The whole log is searched because a later rename and a failed attempt have added lines after
    // this one.
    EXPECT_NE(std::find(log.begin(), log.end(), "Renamed \"C:/pub/a.txt\" to \"C:/pub/dir/b.txt\""), log.end());
}

} // namespace

namespace
{

using harness::DataConnection;

/// Uploads over the extensions: replace, continue, append.
class UploadTest : public ExtensionsTest
{
protected:
    /// Sends line with a passive connection ready; on a 150 sends bytes and ends the
    /// connection (a reset when abort is set). Every reply line.
    std::string Upload(const std::string& line, const std::string& bytes, bool abort = false)
    {
        // Every upload sets up its own passive port, so PASV always comes between a REST sent by
        // the caller and the upload command. The restart offset has to survive that.
        const std::optional<int> port = harness::PassivePort(Say("PASV"));
        EXPECT_TRUE(port);
        DataConnection data;
        // A missing port becomes 0 and shows up as a failed expectation, not as an exception.
        EXPECT_TRUE(data.Connect(port.value_or(0)));
        std::string replies = Say(line);
        // A refused command has just this one reply. Waiting for a second would find none, so the
        // bytes are not sent either.
        if (!replies.starts_with("150"))
            return replies;
        EXPECT_TRUE(data.Send(bytes));
        // A normal close marks the end of the file, while a reset makes the server see a broken
        // transfer.
        if (abort)
            data.Reset();
        else
            data.Close();
        // The closing reply comes once the data connection has ended, so it can be read only after
        // the close. Both replies are joined, in the form Stored builds.
        return replies + client_.ReadReply().value_or("<no reply>");
    }
};

std::string Stored(const std::string& arg)
{
    // The type is ASCII because the uploading client never sends TYPE. The path is repeated as it
    // was typed.
    return "150 Opening ASCII mode data connection for \"" + arg + "\".\r\n226 Transfer complete.\r\n";
}

// Given when the target itself rules the upload out, such as a directory or a bad restart offset.
// A share without the write right answers "550 No access to write file." instead.
constexpr const char* kRefused = "550 Requested action not taken.\r\n";

TEST_F(UploadTest, WithoutExtensionsNothingIsReplacedOrContinued)
{
    Start(false);
    EXPECT_EQ(Upload("STOR /pub/a.txt", "new"), kRefused);
    // REST is accepted even with the extensions off, but the STOR that follows is still refused,
    // as the file already exists.
    EXPECT_TRUE(Say("REST 2").starts_with("350"));
    EXPECT_EQ(Upload("STOR /pub/a.txt", "new"), kRefused);
    EXPECT_EQ(Upload("APPE /pub/a.txt", "new"), kUnknown);
    EXPECT_EQ(ReadFile(drive_ / "pub/a.txt"), "alpha");
}

TEST_F(UploadTest, ReplaceContinueAndAppend)
{
    Start(true);
    WriteFile(drive_ / "pub/ro.txt", "ro");
    MakeReadOnly(drive_ / "pub/ro.txt");
    struct Case
    {
        std::string Rest; // a REST line before the upload, if any
        std::string Line;
        std::string Bytes;
        // Everything Upload returns: both replies for a stored file, a single one for a refusal.
        std::string Reply;
        std::string File;
        std::string After; // the file's content afterwards ("" and missing: not there)
    };
    // The order matters, as each case starts from the file the one before left. REST 3 on
    // "replaced" keeps "rep" and adds "LACED". REST 0 replaces the whole file: writing "zero" over
    // the old bytes would leave "zeroACED". REST 99 lies beyond the 9 bytes of "zero+more".
    const Case cases[] = {
        {"", "STOR /pub/a.txt", "replaced", Stored("/pub/a.txt"), "pub/a.txt", "replaced"},
        {"REST 3", "STOR /pub/a.txt", "LACED", Stored("/pub/a.txt"), "pub/a.txt", "repLACED"},
        {"REST 0", "STOR /pub/a.txt", "zero", Stored("/pub/a.txt"), "pub/a.txt", "zero"},
        {"", "APPE /pub/a.txt", "+more", Stored("/pub/a.txt"), "pub/a.txt", "zero+more"},
        {"", "APPE /pub/fresh.txt", "fresh", Stored("/pub/fresh.txt"), "pub/fresh.txt", "fresh"},
        // Beyond the end, or nothing there to continue.
        {"REST 99", "STOR /pub/a.txt", "x", kRefused, "pub/a.txt", "zero+more"},
        {"REST 1", "STOR /pub/none.txt", "x", kRefused, "pub/none.txt", ""},
        // No n-protected, read-only or directory target is replaced.
        {"", "STOR /pub/keep/k.txt", "x", kRefused, "pub/keep/k.txt", "kept"},
        {"", "STOR /pub/ro.txt", "x", kRefused, "pub/ro.txt", "ro"},
        {"", "STOR /pub/dir", "x", kRefused, "pub/dir", ""},
        {"", "STOR /ro/r.txt", "x", "550 No access to write file.\r\n", "ro/r.txt", "read only share"},
        {"", "APPE /ro/r.txt", "x", "550 No access to write file.\r\n", "ro/r.txt", "read only share"},
    };
    for (const Case& c : cases)
    {
        if (!c.Rest.empty())
        {
            EXPECT_TRUE(Say(c.Rest).starts_with("350")) << c.Rest;
        }
        EXPECT_EQ(Upload(c.Line, c.Bytes), c.Reply) << c.Rest << " " << c.Line;
        // An empty After stands for a file that must not exist or a target that is still a
        // directory, neither of which can be compared by content.
        if (c.After.empty())
        {
            EXPECT_TRUE(!fs::exists(drive_ / c.File) || fs::is_directory(drive_ / c.File)) << c.Line;
        }
        else
        {
            EXPECT_EQ(ReadFile(drive_ / c.File), c.After) << c.Rest << " " << c.Line;
        }
    }
    // No upload left a file of its own behind.
    EXPECT_EQ(Names(drive_ / "pub"), (std::vector<std::string>{"a.txt", "dir", "fresh.txt", "keep", "ro.txt"}));
}

TEST_F(UploadTest, AnAbortedReplaceLeavesTheOldFileAndNothingElse)
{
    Start(true);
    // Only the first reply is checked, as the outcome is judged by the log and the files below.
    const std::string reply = Upload("STOR /pub/a.txt", std::string(200000, 'n'), true);
    EXPECT_TRUE(reply.starts_with("150")) << reply;
    // The count concerns the new upload, of which nothing is kept. The old five bytes of a.txt
    // stay as they were.
    EXPECT_EQ(LastLogMessage("Aborted receiving"), "Aborted receiving file \"C:/pub/a.txt\", 0 bytes kept.");
    EXPECT_EQ(ReadFile(drive_ / "pub/a.txt"), "alpha");
    EXPECT_EQ(Names(drive_ / "pub"), (std::vector<std::string>{"a.txt", "dir", "keep"}));
}

TEST_F(UploadTest, ADownloadRunningDuringTheReplaceGetsTheOldFileWhole)
{
    // 4 << 20 is 4194304 bytes, large enough for the download to be still under way when the new
    // file arrives.
    const std::string old(4 << 20, 'o');
    WriteFile(drive_ / "pub/big.bin", old);
    Start(true);
    // A second session is needed, since client_ has to send its upload while this one is in the
    // middle of RETR.
    harness::FtpClient reader;
    LogIn(reader);
    ASSERT_EQ(Say(reader, "TYPE I"), "200 Transfer type is set to IMAGE.\r\n");
    const std::optional<int> port = harness::PassivePort(Say(reader, "PASV"));
    ASSERT_TRUE(port);
    DataConnection download;
    ASSERT_TRUE(download.Connect(*port));
    ASSERT_TRUE(Say(reader, "RETR /pub/big.bin").starts_with("150"));
    // Some of the old file has arrived; the rest is still to come when the new one lands.
    const std::optional<std::string> first = download.ReadAtLeast(1000);
    ASSERT_TRUE(first);
    // The 226 in this reply shows that the new file was in place before the rest of the old one is
    // read.
    EXPECT_EQ(Upload("STOR /pub/big.bin", "new content"), Stored("/pub/big.bin"));
    const std::optional<std::string> rest = download.ReadAll();
    ASSERT_TRUE(rest);
    EXPECT_EQ(reader.ReadReply().value_or("<no reply>"), "226 Transfer complete.\r\n");
    EXPECT_EQ(ReadFile(drive_ / "pub/big.bin"), "new content");
    // The strings are compared inside EXPECT_TRUE so that a failure prints their sizes and not
    // megabytes of text.
    EXPECT_TRUE(*first + *rest == old) << first->size() + rest->size() << " bytes of " << old.size();
}

} // namespace

namespace
{

/// MLST and MLSD show what LIST shows, as facts: hidden files and unshared link targets not
/// at all, perm from the share rights.
TEST_F(UploadTest, MachineListingsFollowTheListingRules)
{
    WriteFile(drive_ / "pub/hidden.txt", "h");
    WriteFile(drive_ / "private/secret.txt", "s");
    // A relative link target counts from the directory the link is in, so this leads to private,
    // which has no share, and the next link to ro, which has one.
    fs::create_symlink("../private/secret.txt", drive_ / "pub/secret-link");
    fs::create_symlink("../ro/r.txt", drive_ / "pub/ro-link");
    Start(true);
    // Hiding the file relies on extended attributes. Where the file system has none, the
    // expectations below cannot hold, so the test is skipped.
    if (!SetAttributes(drive_ / "pub/hidden.txt", "0x2"))
        GTEST_SKIP() << "no user extended attributes here";
    // Leaves out modify and unique, whose values change from run to run, so the replies can be
    // compared as fixed text.
    ASSERT_EQ(Say("OPTS MLST type;perm;size;"), "200 MLST OPTS type;perm;size;\r\n");
    Walk({
        {"MLST /pub/a.txt", "250-Listing /pub/a.txt\r\n type=file;size=5;perm=awdfr; /pub/a.txt\r\n250 End\r\n"},
        {"MLST /pub/keep", "250-Listing /pub/keep\r\n type=dir;perm=cmel; /pub/keep\r\n250 End\r\n"},
        {"MLST /pub/hidden.txt", "550 MLST command failed, \"/pub/hidden.txt\" not found or no access.\r\n"},
        {"MLST /pub/secret-link", "550 MLST command failed, \"/pub/secret-link\" not found or no access.\r\n"},
        {"MLST /private/secret.txt", "550 MLST command failed, \"/private/secret.txt\" not found or no access.\r\n"},
    });
    const std::optional<int> port = harness::PassivePort(Say("PASV"));
    ASSERT_TRUE(port);
    DataConnection data;
    ASSERT_TRUE(data.Connect(*port));
    ASSERT_EQ(Say("MLSD /pub"), "150 Opening ASCII mode data connection for \"/pub\".\r\n");
    // MLSD sends its lines over the data connection, whereas MLST answers on the control
    // connection. ro-link shows perm=r from the share its target is in, not the wider rights of
    // pub, and the 15 bytes of that target. The hidden file and secret-link do not appear.
    EXPECT_EQ(data.ReadAll().value_or("<no end of data>"),
              "type=cdir;perm=cmdfel; .\r\n"
              "type=pdir;perm=; ..\r\n"
              "type=file;size=5;perm=awdfr; a.txt\r\n"
              "type=dir;perm=cmdfel; dir\r\n"
              "type=dir;perm=cmel; keep\r\n"
              "type=file;size=15;perm=r; ro-link\r\n");
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), "226 Transfer complete.\r\n");
}

} // namespace

namespace
{

TEST_F(UploadTest, ExtendedPassiveAndActiveModes)
{
    Start(true);
    // EPSV: the port alone; the download goes over it as over PASV's.
    const std::string epsv = Say("EPSV");
    ASSERT_TRUE(epsv.starts_with("229 Entering Extended Passive Mode (|||")) << epsv;
    // Reading starts behind the three bars, and stoi stops at the next character that is no digit:
    // "(|||60123|)" gives 60123.
    const int port = std::stoi(epsv.substr(epsv.find("|||") + 3));
    DataConnection data;
    ASSERT_TRUE(data.Connect(port));
    EXPECT_EQ(Say("RETR /pub/a.txt"), "150 Opening ASCII mode data connection for \"/pub/a.txt\" (5 bytes).\r\n");
    EXPECT_EQ(data.ReadAll().value_or("<no end of data>"), "alpha");
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), "226 Transfer complete.\r\n");

    // EPRT to a port of the client's own address: an active download.
    harness::ActiveListener listener;
    ASSERT_TRUE(listener.IsOpen());
    const std::string activePort = std::to_string(listener.Port());
    Walk({
        {"EPRT |1|127.0.0.1|" + activePort + "|", "200 EPRT command successful.\r\n"},
    });
    // The 150 can arrive before Accept is called, because the system completes connections to a
    // listening socket by itself and queues them.
    EXPECT_EQ(Say("RETR /pub/a.txt"), "150 Opening ASCII mode data connection for \"/pub/a.txt\" (5 bytes).\r\n");
    DataConnection active = listener.Accept();
    EXPECT_EQ(active.ReadAll().value_or("<no end of data>"), "alpha");
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), "226 Transfer complete.\r\n");

    // EPSV ALL has to come after the other refusals, since it lasts for the rest of the session
    // and would turn every later EPRT into a 503. In "127,0,0,1,4,1" the port is 4 * 256 + 1 =
    // 1025, which PORT could use, but EPRT does not take that form.
    Walk({
        // Another host, a system port, IPv6 on this IPv4 connection, no EPRT form at all.
        {"EPRT |1|127.0.0.2|" + activePort + "|", "501 Syntax error in parameters or arguments.\r\n"},
        {"EPRT |1|127.0.0.1|21|", "501 Syntax error in parameters or arguments.\r\n"},
        {"EPRT |2|::1|" + activePort + "|", "522 Network protocol not supported, use (1)\r\n"},
        {"EPRT 127,0,0,1,4,1", "501 Syntax error in parameters or arguments.\r\n"},
        {"EPSV 2", "522 Network protocol not supported, use (1)\r\n"},
        // After EPSV ALL only EPSV sets up data connections.
        {"EPSV ALL", "200 EPSV ALL command successful.\r\n"},
        {"PASV", "503 Only EPSV after EPSV ALL.\r\n"},
        {"PORT 127,0,0,1,4,1", "503 Only EPSV after EPSV ALL.\r\n"},
        {"EPRT |1|127.0.0.1|" + activePort + "|", "503 Only EPSV after EPSV ALL.\r\n"},
    });
    // EPSV itself must go on working after EPSV ALL.
    EXPECT_TRUE(Say("EPSV").starts_with("229 "));
}

TEST_F(ExtensionsTest, ExtendedPortArguments)
{
    struct Case
    {
        const char* Text;
        int Family; // 0: refused
        const char* Address;
        int Port;
    };
    // The first character sets the delimiter, so "!" works like "|", and the text must end right
    // after the fourth one. Ports run from 1 to 65535. The address is handed back as written, with
    // the capital C of "200C" kept.
    const Case cases[] = {
        {"|1|132.235.1.2|6275|", 1, "132.235.1.2", 6275},
        {"|2|1080::8:800:200C:417A|5282|", 2, "1080::8:800:200C:417A", 5282},
        {"!1!10.0.0.1!65535!", 1, "10.0.0.1", 65535},
        {"|1|10.0.0.1|65536|", 0, "", 0},
        {"|1|10.0.0.1|0|", 0, "", 0},
        {"|3|10.0.0.1|21|", 0, "", 0},
        {"|1|10.0.0.1|21", 0, "", 0},
        {"|1|10.0.0.1|21|x", 0, "", 0},
        {"|1||21|", 0, "", 0},
        {"1|10.0.0.1|21|1", 0, "", 0},
        {"|1|10.0.0.1|-21|", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const Case& c : cases)
    {
        const std::optional<TEprtArgument> parsed = ParseEprtArgument(c.Text);
        EXPECT_EQ(parsed.has_value(), c.Family != 0) << c.Text;
        // If a text that should be refused was parsed after all, the check above has already
        // reported it, and there are no expected fields to compare.
        if (parsed && c.Family != 0)
        {
            EXPECT_EQ(parsed->Family, c.Family) << c.Text;
            EXPECT_EQ(parsed->Address, c.Address) << c.Text;
            EXPECT_EQ(parsed->Port, c.Port) << c.Text;
        }
    }
    EXPECT_EQ(ParseIpv4Text("127.0.0.1"), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    // Refused are a part above 255, too few or too many parts, an empty part, a trailing space, a
    // sign and a part of four digits, even one worth only 1.
    for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "1..3.4", "1.2.3.4 ", "+1.2.3.4", "0001.2.3.4", ""})
        EXPECT_FALSE(ParseIpv4Text(bad).has_value()) << bad;
}

} // namespace
