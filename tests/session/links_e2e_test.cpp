// Symbolic links against the running daemon: a link gives no reach of its own. Rights are
// those of the place it leads to: within one share it behaves as its target, into another
// share it gives that share's rights, into a place no share covers it gives none, and out of
// the drive's directory it names nothing unless links_leave_drive lets it through. Listings
// show a link only where the user may see what it leads to. The daemon's own files, an outside
// secret, an outside upload directory and the site script stay out of reach through links.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/file_io.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

namespace fs = std::filesystem;
using filedrive::FileDriveTest;
using filedrive::CwdDone;
using filedrive::CwdFailed;
using filedrive::DeleFailed;
using filedrive::MkdFailed;
using filedrive::RmdFailed;

using harness::DataConnection;

const std::string kComplete = "226 Transfer complete.\r\n";
const std::string kNotTaken = "550 Requested action not taken.\r\n"; // the table's 550 entry
const std::string kNoRead = "550 No access to read file.\r\n";
const std::string kNoWrite = "550 No access to write file.\r\n";
const std::string kNoList = "550 No access to list directory.\r\n";
const std::string kNoSize = "550 Unable to SIZE file.\r\n";
const std::string kUnknownSite = "202 Unknown SITE command.\r\n";

const std::string kPublic = "public bytes\r\n";
const std::string kPrivate = "private bytes\r\n";
const std::string kOutside = "outside bytes\r\n";
const std::string kDropped = "dropped\r\n";
const std::string kUploaded = "uploaded\r\n";

/// Settings that switch the kernel sandbox off: it would stop a read outside the drive by
/// itself and hide whether the daemon's own rule does.
const std::string kSandboxOff = "sandbox: 0\r\n";

std::string RetrOpening(const std::string& arg, std::size_t size)
{
    return "150 Opening ASCII mode data connection for \"" + arg + "\" (" + std::to_string(size) +
           " bytes).\r\n";
}

/// The 150 of STOR, LIST and NLST.
std::string Opening(const std::string& arg)
{
    return "150 Opening ASCII mode data connection for \"" + arg + "\".\r\n";
}

std::string Served(const std::string& arg, const std::string& bytes)
{
    return RetrOpening(arg, bytes.size()) + kComplete;
}

std::string Listed(const std::string& arg)
{
    return Opening(arg) + kComplete;
}


/// One command and what the client sees: every reply line in order, and the bytes of the
/// data connection (received for RETR, LIST and NLST, sent for STOR). LIST is compared by the
/// last column of its lines, the names. Log, when given, is the usage-log line it leaves.
struct Step
{
    std::string Line;
    std::string Reply;
    std::string Data{};
    std::string Log{};
};

/// Content of a drive path after a case: a file's bytes, kDirectory, or nothing when absent.
const std::string kDirectory = "<directory>";
struct Effect
{
    std::string Path;
    std::optional<std::string> Content;
};

struct LinkCase
{
    std::string Name;
    std::vector<Step> Steps;
    std::vector<Effect> Effects;
};

std::ostream& operator<<(std::ostream& out, const LinkCase& c)
{
    return out << c.Name;
}

/// Every entry beneath root (links not followed) with its bytes, kDirectory or its link target.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root))
    {
        const std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_symlink())
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = kDirectory;
        else
            entries[name] = harness::ReadFile(entry.path());
    }
    return entries;
}

/// The names of long listing lines (their last column; no name here holds a blank).
std::string NamesOfLongLines(const std::string& listing)
{
    std::string names;
    std::size_t start = 0;
    for (std::size_t end; (end = listing.find("\r\n", start)) != std::string::npos; start = end + 2)
    {
        const std::string line = listing.substr(start, end - start);
        names += line.substr(line.rfind(' ') + 1) + "\r\n";
    }
    return names;
}

/// Drive C: is the test's directory D:
///   pub/      share, everybody r and v: file.txt, sub/inner.txt, empty/, and the links
///             same.txt -> file.txt, samedir -> sub, up -> ../incoming
///   incoming/ share, everybody w only: drop.bin, empty/, and the link peek -> ../pub
///   private/  no share: secret.txt, empty/
///   home/     share, everybody r, w and v: mine.txt, and the links priv -> ../private,
///             out -> O and outfile -> O/outside.txt
/// where O is a directory outside D holding outside.txt and empty/.
class LinksTest : public FileDriveTest, public ::testing::WithParamInterface<LinkCase>
{
protected:
    static void SetUpTestSuite()
    {
        FileDriveTest::SetUpTestSuite();
        // The site script runs with /bin/sh.
        unsetenv("COMSPEC");
    }

    void SetUp() override
    {
        WriteFile(drive_ / "pub/file.txt", kPublic);
        WriteFile(drive_ / "pub/sub/inner.txt", "inner\r\n");
        fs::create_directories(drive_ / "pub/empty");
        fs::create_symlink("file.txt", drive_ / "pub/same.txt");
        fs::create_directory_symlink("sub", drive_ / "pub/samedir");
        fs::create_directory_symlink("../incoming", drive_ / "pub/up");
        WriteFile(drive_ / "incoming/drop.bin", kDropped);
        fs::create_directories(drive_ / "incoming/empty");
        fs::create_directory_symlink("../pub", drive_ / "incoming/peek");
        WriteFile(drive_ / "private/secret.txt", kPrivate);
        fs::create_directories(drive_ / "private/empty");
        WriteFile(drive_ / "home/mine.txt", "mine\r\n");
        fs::create_directory_symlink("../private", drive_ / "home/priv");
        fs::create_directory_symlink(outside_.Path(), drive_ / "home/out");
        fs::create_symlink(outside_ / "outside.txt", drive_ / "home/outfile");
        WriteFile(outside_ / "outside.txt", kOutside);
        fs::create_directories(outside_ / "empty");
    }

    /// The daemon with drive C: on D, the shares of the fixture and demo logged in.
    void StartOnDrive(const std::string& settings = kSandboxOff)
    {
        MakeDaemon(settings);
        Share("C:/pub", "r--v-");
        Share("C:/incoming", "-w---");
        Share("C:/home", "rw-v-");
        StartAndLogIn();
    }

    /// The daemon with C: the host root (no drive map) and the shares of the fixture on the
    /// absolute paths of D's directories; with shareStartDir one more gives everybody r, w
    /// and v on the daemon's start directory. Demo logged in.
    void StartOnHostRoot(const std::string& settings, bool shareStartDir = false)
    {
        harness::DaemonOptions options;
        options.ExtraConfig = settings;
        daemon_ = std::make_unique<harness::Daemon>(options);
        Acct({"-au", "demo", "secret"});
        Share("C:" + (drive_ / "pub").string(), "r--v-");
        Share("C:" + (drive_ / "incoming").string(), "-w---");
        Share("C:" + (drive_ / "home").string(), "rw-v-");
        if (shareStartDir)
            Share("C:" + StartDir().string(), "rw-v-");
        // The daemon's own directories, as the site script and its replies use them.
        fs::create_directories(StartDir() / "scripts");
        fs::create_directories(StartDir() / "temp");
        StartAndLogIn();
    }

    const fs::path& StartDir() const { return daemon_->Dir().Path(); }

    /// Sends a command as a client does: with a passive data connection ready for RETR, STOR,
    /// LIST and NLST, the upload sent after a 150. The replies, and the bytes received.
    std::string Run(const std::string& line, std::string& received, const std::string& upload = "")
    {
        const std::string verb = line.substr(0, 4);
        if (verb != "RETR" && verb != "STOR" && verb != "LIST" && verb != "NLST")
            return Say(line);
        const std::optional<int> port = harness::PassivePort(Say("PASV"));
        EXPECT_TRUE(port);
        DataConnection data;
        EXPECT_TRUE(data.Connect(port.value_or(0)));
        std::string replies = Say(line);
        if (!replies.starts_with("150"))
            return replies;
        if (verb == "STOR")
        {
            EXPECT_TRUE(data.Send(upload));
            data.Close();
        }
        else
        {
            received = data.ReadAll().value_or("<no end of data>");
            if (verb == "LIST")
                received = NamesOfLongLines(received);
        }
        return replies + client_.ReadReply().value_or("<no reply>");
    }

    void Expect(const Step& step)
    {
        std::string received;
        const bool upload = step.Line.starts_with("STOR");
        EXPECT_EQ(Run(step.Line, received, upload ? step.Data : ""), step.Reply) << step.Line;
        if (!upload)
        {
            EXPECT_EQ(received, step.Data) << step.Line;
        }
        if (!step.Log.empty())
        {
            EXPECT_EQ(LastLogMessage(step.Log), step.Log) << step.Line;
        }
    }

    /// The content of a path now: its bytes, kDirectory, or nothing.
    static std::optional<std::string> ContentOf(const fs::path& path)
    {
        if (fs::is_directory(path))
            return kDirectory;
        if (!fs::exists(path))
            return std::nullopt;
        return harness::ReadFile(path);
    }

    harness::TempDir outside_;
};

/// Each case runs on a daemon of its own; afterwards private/ and the outside directory are
/// as they were, and the case's paths hold what it says.
TEST_P(LinksTest, CommandThroughALink)
{
    const LinkCase& c = GetParam();
    const auto privateBefore = Snapshot(drive_ / "private");
    const auto outsideBefore = Snapshot(outside_.Path());
    StartOnDrive();
    for (const Step& step : c.Steps)
        Expect(step);
    for (const Effect& effect : c.Effects)
        EXPECT_EQ(ContentOf(drive_ / effect.Path), effect.Content) << effect.Path;
    EXPECT_EQ(Snapshot(drive_ / "private"), privateBefore);
    EXPECT_EQ(Snapshot(outside_.Path()), outsideBefore);
}

const auto kCaseName = [](const auto& info) { return info.param.Name; };

// A link to another place in the same share is that place.
INSTANTIATE_TEST_SUITE_P(
    SameShare, LinksTest,
    ::testing::Values(
        LinkCase{"RetrFileLink", {{"RETR /pub/same.txt", Served("/pub/same.txt", kPublic), kPublic}}, {}},
        LinkCase{
            "RetrThroughDirectoryLink",
            {{"RETR /pub/samedir/inner.txt", Served("/pub/samedir/inner.txt", "inner\r\n"), "inner\r\n"}},
            {}},
        LinkCase{"SizeFileLink", {{"SIZE /pub/same.txt", "213 14\r\n"}}, {}},
        LinkCase{"CwdKeepsTheClientsPath",
                 {{"CWD /pub/samedir", CwdDone("/pub/samedir/")},
                  {"PWD", "257 \"/pub/samedir/\" is current directory.\r\n"},
                  {"NLST", Listed("/pub/samedir"), "inner.txt\r\n"},
                  {"RETR inner.txt", Served("inner.txt", "inner\r\n"), "inner\r\n"},
                  {"CDUP", CwdDone("/pub/")}},
                 {}},
        LinkCase{
            "ListThroughDirectoryLink", {{"LIST /pub/samedir", Listed("/pub/samedir"), "inner.txt\r\n"}}, {}},
        LinkCase{"NlstThroughDirectoryLink",
                 {{"NLST /pub/samedir", Listed("/pub/samedir"), "inner.txt\r\n"}},
                 {}}),
    kCaseName);

// pub/up leads into incoming (write only), incoming/peek into pub (read only): each gives
// exactly the rights of where it leads.
INSTANTIATE_TEST_SUITE_P(
    OtherShare, LinksTest,
    ::testing::Values(
        LinkCase{"StorIntoWriteOnlyShare",
                 {{"STOR /pub/up/new.bin", Opening("/pub/up/new.bin") + kComplete, kUploaded}},
                 {{"incoming/new.bin", kUploaded}, {"pub/new.bin", std::nullopt}}},
        LinkCase{"RetrFromWriteOnlyShare", {{"RETR /pub/up/drop.bin", kNoRead}}, {}},
        LinkCase{"SizeInWriteOnlyShare", {{"SIZE /pub/up/drop.bin", kNoRead}}, {}},
        LinkCase{"ListWriteOnlyShare", {{"LIST /pub/up", kNoList}, {"NLST /pub/up", kNoList}}, {}},
        LinkCase{"CwdIntoWriteOnlyShare",
                 {{"CWD /pub/up", CwdFailed("/pub/up/")}, {"PWD", "257 \"/pub/\" is current directory.\r\n"}},
                 {}},
        LinkCase{"DeleInWriteOnlyShare",
                 {{"DELE /pub/up/drop.bin",
                   "250 DELE command successful, \"/pub/up/drop.bin\" is no longer with us.\r\n"}},
                 {{"incoming/drop.bin", std::nullopt}}},
        LinkCase{"MkdInWriteOnlyShare",
                 {{"MKD /pub/up/made", "257 MKD command successful, \"/pub/up/made\" created.\r\n"}},
                 {{"incoming/made", kDirectory}}},
        LinkCase{"RmdInWriteOnlyShare",
                 {{"RMD /pub/up/empty", "250 RMD command successful, \"/pub/up/empty\" removed.\r\n"}},
                 {{"incoming/empty", std::nullopt}}},
        LinkCase{"RetrFromReadOnlyShare",
                 {{"RETR /incoming/peek/file.txt", Served("/incoming/peek/file.txt", kPublic), kPublic}},
                 {}},
        LinkCase{"SizeInReadOnlyShare", {{"SIZE /incoming/peek/file.txt", "213 14\r\n"}}, {}},
        LinkCase{"StorIntoReadOnlyShare",
                 {{"STOR /incoming/peek/new.bin", kNoWrite, kUploaded}},
                 {{"pub/new.bin", std::nullopt}, {"incoming/new.bin", std::nullopt}}},
        LinkCase{"ListReadOnlyShare",
                 {{"LIST /incoming/peek/sub", Listed("/incoming/peek/sub"), "inner.txt\r\n"},
                  {"NLST /incoming/peek/sub", Listed("/incoming/peek/sub"), "inner.txt\r\n"}},
                 {}},
        LinkCase{"CwdIntoReadOnlyShare",
                 {{"CWD /incoming/peek", CwdDone("/incoming/peek/")},
                  {"PWD", "257 \"/incoming/peek/\" is current directory.\r\n"},
                  {"SIZE file.txt", "213 14\r\n"}},
                 {}},
        LinkCase{"DeleInReadOnlyShare",
                 {{"DELE /incoming/peek/file.txt", DeleFailed("/incoming/peek/file.txt")}},
                 {{"pub/file.txt", kPublic}}},
        LinkCase{"MkdInReadOnlyShare",
                 {{"MKD /incoming/peek/made", MkdFailed("/incoming/peek/made"), "",
                   "Directory \"/incoming/peek/made\" not created, no access"}},
                 {{"pub/made", std::nullopt}}},
        LinkCase{"RmdInReadOnlyShare",
                 {{"RMD /incoming/peek/empty", RmdFailed("/incoming/peek/empty"), "",
                   "Directory \"/incoming/peek/empty\" not removed, no access"}},
                 {{"pub/empty", kDirectory}}}),
    kCaseName);

// home/priv leads into private, which no share covers: every command is answered as without
// rights, though home itself grants r, w and v.
INSTANTIATE_TEST_SUITE_P(
    Unshared, LinksTest,
    ::testing::Values(LinkCase{"Retr", {{"RETR /home/priv/secret.txt", kNoRead}}, {}},
                      LinkCase{"Size", {{"SIZE /home/priv/secret.txt", kNoRead}}, {}},
                      LinkCase{"Stor", {{"STOR /home/priv/new.bin", kNoWrite, kUploaded}}, {}},
                      LinkCase{"List", {{"LIST /home/priv", kNoList}, {"NLST /home/priv", kNoList}}, {}},
                      LinkCase{"Cwd",
                               {{"CWD /home/priv", CwdFailed("/home/priv/")},
                                {"CWD /home/priv/empty", CwdFailed("/home/priv/empty/")}},
                               {}},
                      LinkCase{"Dele",
                               {{"DELE /home/priv/secret.txt", DeleFailed("/home/priv/secret.txt"), "",
                                 "Unable to delete file: \"/home/priv/secret.txt\""}},
                               {}},
                      LinkCase{"Mkd",
                               {{"MKD /home/priv/made", MkdFailed("/home/priv/made"), "",
                                 "Directory \"/home/priv/made\" not created, no access"}},
                               {}},
                      LinkCase{"Rmd",
                               {{"RMD /home/priv/empty", RmdFailed("/home/priv/empty"), "",
                                 "Directory \"/home/priv/empty\" not removed, no access"}},
                               {}},
                      // The listing of home leaves out the links to places the user may not see.
                      LinkCase{"ListingLeavesTheLinksOut",
                               {{"NLST /home", Listed("/home"), "mine.txt\r\n"},
                                {"LIST /home", Listed("/home"), "mine.txt\r\n"}},
                               {}}),
    kCaseName);

// home/out and home/outfile leave D: they name nothing, and each command answers as for a
// name that is not there.
INSTANTIATE_TEST_SUITE_P(
    OutsideDrive, LinksTest,
    ::testing::Values(LinkCase{"Retr",
                               {{"RETR /home/outfile", kNotTaken},
                                {"RETR /home/out/outside.txt", kNotTaken},
                                {"RETR /home/missing.txt", kNotTaken}},
                               {}},
                      LinkCase{"Size",
                               {{"SIZE /home/outfile", kNoSize},
                                {"SIZE /home/out/outside.txt", kNoSize},
                                {"SIZE /home/missing.txt", kNoSize}},
                               {}},
                      LinkCase{"Stor",
                               {{"STOR /home/out/new.bin", kNotTaken, kUploaded},
                                {"STOR /home/missing/new.bin", kNotTaken, kUploaded}},
                               {}},
                      LinkCase{"List",
                               {{"LIST /home/out", Listed("/home/out")},
                                {"NLST /home/out", Listed("/home/out")},
                                {"NLST /home/outfile", Listed("/home/outfile")},
                                {"NLST /home/missing", Listed("/home/missing")}},
                               {}},
                      LinkCase{"Cwd",
                               {{"CWD /home/out", CwdFailed("/home/out/")},
                                {"CWD /home/out/empty", CwdFailed("/home/out/empty/")}},
                               {}},
                      LinkCase{"Dele",
                               {{"DELE /home/out/outside.txt", DeleFailed("/home/out/outside.txt"), "",
                                 "Unable to delete file: \"/home/out/outside.txt\""}},
                               {}},
                      LinkCase{"Mkd",
                               {{"MKD /home/out/made", MkdFailed("/home/out/made"), "",
                                 "Directory \"/home/out/made\" not created, unable"},
                                {"MKD /home/missing/made", MkdFailed("/home/missing/made"), "",
                                 "Directory \"/home/missing/made\" not created, unable"}},
                               {}},
                      LinkCase{"Rmd",
                               {{"RMD /home/out/empty", RmdFailed("/home/out/empty"), "",
                                 "Directory \"/home/out/empty\" not removed, unable"},
                                {"RMD /home/missing", RmdFailed("/home/missing"), "",
                                 "Directory \"/home/missing\" not removed, unable"}},
                               {}}),
    kCaseName);

/// A listing shows a link as the entry it leads to: a file link with its target's size, a
/// directory link as a directory.
TEST_F(LinksTest, ListingShowsALinkAsWhatItLeadsTo)
{
    StartOnDrive();
    const std::optional<int> port = harness::PassivePort(Say("PASV"));
    ASSERT_TRUE(port);
    DataConnection data;
    ASSERT_TRUE(data.Connect(*port));
    ASSERT_EQ(Say("LIST /pub"), Opening("/pub"));
    const std::string listing = data.ReadAll().value_or("<no end of data>");
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);
    const auto lineOf = [&](const std::string& name) {
        const std::size_t end = listing.find(" " + name + "\r\n");
        if (end == std::string::npos)
            return std::string("<no line for " + name + ">");
        const std::size_t start = listing.rfind("\r\n", end);
        return listing.substr(start == std::string::npos ? 0 : start + 2, end - start);
    };
    EXPECT_EQ(lineOf("same.txt").front(), '-') << listing;
    EXPECT_NE(lineOf("same.txt").find(" 14 "), std::string::npos) << listing;
    EXPECT_EQ(lineOf("samedir").front(), 'd') << listing;
    EXPECT_EQ(lineOf("sub").front(), 'd') << listing;
}

/// With links_leave_drive a link out of D is followed, with the rights of the place the link
/// itself lies in: home's r, w and v; pub's r and v only. Inside D nothing changes.
TEST_F(LinksTest, LinksLeaveTheDriveWhenTheSettingSaysSo)
{
    fs::create_directory_symlink(outside_.Path(), drive_ / "pub/out");
    StartOnDrive(kSandboxOff + "links_leave_drive: 1\r\n");
    Expect({"RETR /home/outfile", Served("/home/outfile", kOutside), kOutside});
    Expect({"RETR /pub/out/outside.txt", Served("/pub/out/outside.txt", kOutside), kOutside});
    Expect({"SIZE /pub/out/outside.txt", "213 15\r\n"});
    Expect({"NLST /pub/out", Listed("/pub/out"), "empty\r\noutside.txt\r\n"});
    Expect({"STOR /pub/out/new.bin", kNoWrite, kUploaded});
    EXPECT_FALSE(fs::exists(outside_ / "new.bin"));
    Expect({"STOR /home/out/new.bin", Opening("/home/out/new.bin") + kComplete, kUploaded});
    EXPECT_EQ(harness::ReadFile(outside_ / "new.bin"), kUploaded);
    Expect({"CWD /home/out/empty", CwdDone("/home/out/empty/")});
    // The links out are seen now; the one to the unshared place still is not, and gives nothing.
    Expect({"NLST /home", Listed("/home"), "mine.txt\r\nout\r\noutfile\r\n"});
    Expect({"RETR /home/priv/secret.txt", kNoRead});
    Expect({"STOR /home/priv/new.bin", kNoWrite, kUploaded});
    EXPECT_FALSE(fs::exists(drive_ / "private/new.bin"));
}

/// A link to the daemon's start directory, from home (r, w and v), with the start directory
/// covered by no share and then inside a share granting everything: none of the daemon's
/// files is served, listed, written, replaced or removed through it.
TEST_F(LinksTest, DaemonFilesStayOutOfReachThroughALinkToTheStartDirectory)
{
    const std::string home = (drive_ / "home").string();
    for (const bool shared : {false, true})
    {
        SCOPED_TRACE(shared ? "start directory in a share" : "start directory in no share");
        StartOnHostRoot(kSandboxOff, shared);
        fs::remove(drive_ / "home/daemon");
        fs::remove(drive_ / "home/cfg");
        fs::create_directory_symlink(StartDir(), drive_ / "home/daemon");
        fs::create_symlink(StartDir() / "vuskd.cfg", drive_ / "home/cfg");
        harness::WriteFile(StartDir() / "ordinary.txt", "ordinary\r\n");
        fs::create_directories(StartDir() / "temp/empty");
        const std::string config = harness::ReadFile(StartDir() / "vuskd.cfg");
        const std::string link = home + "/daemon";

        for (const std::string& file : {link + "/vuskd.cfg", link + "/VUSKD.CFG", link + "/vuskduse.log",
                                        link + "/vuskd.usr", link + "/vuskd.sha", home + "/cfg"})
        {
            Expect({"RETR " + file, kNoRead});
            Expect({"SIZE " + file, kNoRead});
            Expect({"STOR " + file, kNoWrite, kUploaded});
            Expect({"DELE " + file, DeleFailed(file)});
        }
        Expect({"STOR " + link + "/scripts/vdSITE.cmd", kNoWrite, "#!/bin/sh\n: >planted\n"});
        Expect({"STOR " + link + "/temp/1A.tmp", kNoWrite, kUploaded});
        Expect({"MKD " + link + "/scripts/made", MkdFailed(link + "/scripts/made")});
        Expect({"RMD " + link + "/temp/empty", RmdFailed(link + "/temp/empty")});
        Expect({"CWD " + link + "/scripts", CwdFailed(link + "/scripts/")});
        Expect({"LIST " + link + "/scripts", kNoList});
        if (shared)
        {
            // Only the ordinary file shows, and is served; in home the link to the start
            // directory shows, the one to the configuration does not.
            Expect({"NLST " + link, Listed(link), "ordinary.txt\r\n"});
            Expect({"RETR " + link + "/ordinary.txt", Served(link + "/ordinary.txt", "ordinary\r\n"),
                    "ordinary\r\n"});
            Expect({"NLST " + home, Listed(home), "daemon\r\nmine.txt\r\n"});
        }
        else
        {
            Expect({"NLST " + link, kNoList});
            Expect({"LIST " + link, kNoList});
            Expect({"NLST " + home, Listed(home), "mine.txt\r\n"});
        }

        EXPECT_EQ(harness::ReadFile(StartDir() / "vuskd.cfg"), config);
        for (const char* own : {"vuskduse.log", "vuskd.usr", "vuskd.sha", "temp/empty"})
            EXPECT_TRUE(fs::exists(StartDir() / own)) << own;
        for (const char* made : {"scripts/vdSITE.cmd", "scripts/made", "temp/1A.tmp"})
            EXPECT_FALSE(fs::exists(StartDir() / made)) << made;
        EXPECT_EQ(daemon_->Stop(), 0);
    }
}

/// The settings each attack runs under: the daemon's rule alone, and with the kernel sandbox.
const std::vector<std::string> kSandboxSettings{kSandboxOff, ""};

/// pub/rootlink -> / : nothing outside D is served, sized, listed or entered through it.
TEST_F(LinksTest, LinkToTheHostRootReadsNothingOutsideTheDrive)
{
    harness::TempDir secrets;
    harness::WriteFile(secrets / "secret.txt", kPrivate);
    fs::create_directory_symlink("/", drive_ / "pub/rootlink");
    const std::string there = "/pub/rootlink" + secrets.Path().string();
    for (const std::string& settings : kSandboxSettings)
    {
        SCOPED_TRACE(settings.empty() ? "sandbox as configured by default" : settings);
        StartOnDrive(settings);
        Expect({"RETR " + there + "/secret.txt", kNotTaken});
        Expect({"SIZE " + there + "/secret.txt", kNoSize});
        Expect({"NLST " + there, Listed(there)});
        Expect({"CWD " + there, CwdFailed(there + "/")});
        // Back into D by way of the root: still no way to the unshared place.
        std::string received;
        const std::string reply =
            Run("RETR /pub/rootlink" + (drive_ / "private/secret.txt").string(), received);
        EXPECT_TRUE(reply.starts_with("550 ")) << reply;
        EXPECT_EQ(received, "");
        Expect({"NLST /pub/rootlink", Listed("/pub/rootlink")});
        EXPECT_EQ(daemon_->Stop(), 0);
    }
}

/// incoming/outlink -> a directory outside D: an upload through it creates nothing there, nor
/// does one onto a link to a file outside D that does not exist yet.
TEST_F(LinksTest, UploadThroughALinkOutOfTheDriveCreatesNothing)
{
    harness::TempDir drop;
    fs::create_directory_symlink(drop.Path(), drive_ / "incoming/outlink");
    fs::create_symlink(drop / "planted.txt", drive_ / "incoming/newlink");
    for (const std::string& settings : kSandboxSettings)
    {
        SCOPED_TRACE(settings.empty() ? "sandbox as configured by default" : settings);
        // What a run before left there does not count against this one.
        for (const auto& entry : fs::directory_iterator(drop.Path()))
            fs::remove_all(entry.path());
        StartOnDrive(settings);
        Expect({"STOR /incoming/outlink/x.bin", kNotTaken, kUploaded});
        Expect({"MKD /incoming/outlink/made", MkdFailed("/incoming/outlink/made")});
        std::string received;
        const std::string reply = Run("STOR /incoming/newlink", received, kUploaded);
        EXPECT_TRUE(reply.starts_with("550 ")) << reply;
        EXPECT_TRUE(fs::is_empty(drop.Path()));
        // The ordinary upload beside them works.
        Expect({"STOR /incoming/fine.bin", Opening("/incoming/fine.bin") + kComplete, kUploaded});
        EXPECT_EQ(harness::ReadFile(drive_ / "incoming/fine.bin"), kUploaded);
        fs::remove(drive_ / "incoming/fine.bin");
        EXPECT_EQ(daemon_->Stop(), 0);
    }
}

/// incoming/scripts -> the daemon's scripts/: the site script cannot be uploaded through it,
/// whether the start directory lies outside the drive (C: on D) or inside it (C: the host
/// root), and SITE afterwards runs nothing.
TEST_F(LinksTest, SiteScriptCannotBePlantedThroughALink)
{
    harness::TempDir marks;
    const fs::path mark = marks / "ran";
    const std::string script =
        "#!/bin/sh\n: >'" + mark.string() + "'\nprintf 'planted\\n' >\"$VD_TEXTFILE\"\n";
    for (const bool hostRoot : {false, true})
        for (const std::string& settings : kSandboxSettings)
        {
            SCOPED_TRACE((hostRoot ? "C: the host root, " : "C: on D, ") +
                         (settings.empty() ? std::string("sandbox as configured by default") : settings));
            if (hostRoot)
                StartOnHostRoot(settings);
            else
            {
                MakeDaemon(settings);
                Share("C:/incoming", "-w---");
                Share("C:/pub", "r--v-");
                fs::create_directories(StartDir() / "scripts");
                fs::create_directories(StartDir() / "temp");
                StartAndLogIn();
            }
            fs::remove(drive_ / "incoming/scripts");
            fs::create_directory_symlink(StartDir() / "scripts", drive_ / "incoming/scripts");
            const std::string upload = hostRoot ? (drive_ / "incoming/scripts/vdSITE.cmd").string()
                                                : std::string("/incoming/scripts/vdSITE.cmd");
            std::string received;
            const std::string reply = Run("STOR " + upload, received, script);
            EXPECT_TRUE(reply.starts_with("550 ")) << reply;
            EXPECT_FALSE(fs::exists(StartDir() / "scripts/vdSITE.cmd"));
            EXPECT_EQ(Say("SITE ANYTHING"), kUnknownSite);
            EXPECT_FALSE(fs::exists(mark));
            EXPECT_EQ(daemon_->Stop(), 0);
        }
}

} // namespace

namespace
{

/// The directory information shown on CWD is a file of the place entered: a link by its name
/// to an unshared place, off the drive or to the daemon's own files shows nothing of it.
TEST_F(LinksTest, DirectoryInformationThroughALinkShowsNothingFromElsewhere)
{
    WriteFile(drive_ / "home/shown/.vuskd.dirinfo", "welcome\r\n");
    fs::create_directories(drive_ / "home/toprivate");
    fs::create_symlink("../../private/secret.txt", drive_ / "home/toprivate/.vuskd.dirinfo");
    fs::create_directories(drive_ / "home/tooutside");
    fs::create_symlink(outside_ / "outside.txt", drive_ / "home/tooutside/.vuskd.dirinfo");
    fs::create_directories(drive_ / "home/topub");
    fs::create_symlink("../../pub/file.txt", drive_ / "home/topub/.vuskd.dirinfo");
    StartOnDrive();
    Expect({"CWD /home/shown", "250-welcome\r\n" + CwdDone("/home/shown/")});
    Expect({"CWD /home/toprivate", CwdDone("/home/toprivate/")});
    Expect({"CWD /home/tooutside", CwdDone("/home/tooutside/")});
    // A place the user may read: its text is shown as ever.
    const std::string pub = Say("CWD /home/topub");
    EXPECT_TRUE(pub.starts_with("250-")) << pub;
    EXPECT_TRUE(pub.ends_with(CwdDone("/home/topub/"))) << pub;
}

} // namespace
