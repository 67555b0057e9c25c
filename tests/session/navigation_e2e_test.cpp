// CWD, CDUP and PWD against the running daemon on a drive of the test's own: shares granting
// r, v or nothing, letter case, paths that cannot leave the drive, and the .vuskd.dirinfo lines.
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"

namespace
{

using harness::Daemon;
using harness::DaemonOptions;
using harness::FtpClient;

const std::string kDirInfo = "250-First line\r\n250-Second line\r\n";

std::string Success(const std::string& dir)
{
    return "250 CWD command successful, \"" + dir + "\" is current directory.\r\n";
}

std::string Failure(const std::string& dir)
{
    return "550 CWD command failed, \"" + dir + "\" not found or no access.\r\n";
}

std::string Current(const std::string& dir)
{
    return "257 \"" + dir + "\" is current directory.\r\n";
}

struct Step
{
    std::string Line;
    std::string Reply;
};

/// Drive C: is a directory of the test's own holding ftp/pub (with sub, file.txt and a
/// two-line .vuskd.dirinfo), ftp/private, ftpdata, view and closed; demo (id 0) logs in.
class NavigationTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1); }

    void SetUp() override
    {
        for (const char* dir : {"ftp/pub/sub", "ftp/private", "ftpdata", "view", "closed"})
            std::filesystem::create_directories(drive_ / dir);
        WriteFile(drive_ / "ftp/pub/file.txt", "data\r\n");
        WriteFile(drive_ / "ftp/pub/.vuskd.dirinfo", "First line\r\nSecond line\n");
        DaemonOptions options;
        options.ExtraConfig = "[drives]\r\nC: " + drive_.Path().string() + "\r\n";
        daemon_ = std::make_unique<Daemon>(options);
        Acct({"-au", "demo", "secret"});
    }

    static void WriteFile(const std::filesystem::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    void Acct(const std::vector<std::string>& args)
    {
        const harness::RunResult result = harness::RunAcct(daemon_->Dir().Path(), args);
        ASSERT_EQ(result.ExitCode, 0) << result.Out;
    }

    /// A share for everybody with the given five access letters.
    void Share(const std::string& localPath, const std::string& everybody)
    {
        Acct({"-as", localPath, "x", ".........." + everybody, "0", "0"});
    }

    /// Starts the daemon and logs demo in.
    void StartAndLogIn()
    {
        ASSERT_TRUE(daemon_->Start());
        ASSERT_TRUE(daemon_->Connect(client_));
        ASSERT_EQ(Say("USER demo"), "331 Password required for demo.\r\n");
        ASSERT_EQ(Say("PASS secret"), "230 User demo logged in.\r\n");
    }

    std::string Say(const std::string& line)
    {
        EXPECT_TRUE(client_.SendLine(line));
        return client_.ReadReply().value_or("<no reply>");
    }

    void Walk(const std::vector<Step>& steps)
    {
        for (const Step& step : steps)
            EXPECT_EQ(Say(step.Line), step.Reply) << step.Line;
    }

    harness::TempDir drive_;
    std::unique_ptr<Daemon> daemon_;
    FtpClient client_;
};

TEST_F(NavigationTest, ReadOrListRightOpensADirectory)
{
    Share("C:/ftp/pub", "r----");
    Share("C:/view", "---v-");
    Share("C:/closed", "-w-.n");
    StartAndLogIn();
    Walk({
        {"PWD", Current("/ftp/pub/")},
        {"CWD sub", Success("/ftp/pub/sub/")},
        {"PWD", Current("/ftp/pub/sub/")},
        {"CWD ..", kDirInfo + Success("/ftp/pub/")},
        // CDUP tests the right alone; no share covers /ftp.
        {"CDUP", Failure("/ftp/")},
        {"PWD", Current("/ftp/pub/")},
        {"CWD /view", Success("/view/")},
        {"CWD /closed", Failure("/closed/")},
        {"CWD /missing", Failure("/missing/")},
        {"CWD /ftp/pub/file.txt", Failure("/ftp/pub/file.txt/")},
        {"PWD", Current("/view/")},
        // Nothing leads above the root, and nothing grants the root.
        {"CWD ../../..", Failure("/")},
        {"CWD /", Failure("/")},
        {"CDUP", Failure("/")},
        {"PWD", Current("/view/")},
    });
}

TEST_F(NavigationTest, PathFormsComeToTheSameDirectory)
{
    Share("C:/ftp/pub", "r----");
    StartAndLogIn();
    Walk({
        {"CWD /ftp//pub\\sub", Success("/ftp/pub/sub/")},
        {"CWD", Success("/ftp/pub/sub/")},
        {"CWD /ftp/pub/./sub/.", Success("/ftp/pub/sub/")},
        {"CWD ./../sub/../", kDirInfo + Success("/ftp/pub/")},
        {"CWD ../pub/sub/../../../../ftp/pub", kDirInfo + Success("/ftp/pub/")},
    });
}

TEST_F(NavigationTest, LetterCaseIsTheClients)
{
    Share("C:/ftp/pub", "r----");
    StartAndLogIn();
    Walk({
        {"CWD /FTP/PUB", kDirInfo + Success("/FTP/PUB/")},
        {"PWD", Current("/FTP/PUB/")},
        {"CWD Sub", Success("/FTP/PUB/Sub/")},
        {"CDUP", kDirInfo + Success("/FTP/PUB/")},
    });
}

// case/Pub is shared, its twin case/pub beside it is not: no spelling and no ".." route gets
// into the twin, and every spelling of the shared one gets there.
TEST_F(NavigationTest, ShareNeverReachesACaseTwin)
{
    std::filesystem::create_directories(drive_ / "case/Pub");
    std::filesystem::create_directories(drive_ / "case/pub");
    WriteFile(drive_ / "case/Pub/.vuskd.dirinfo", "shared\r\n");
    WriteFile(drive_ / "case/pub/.vuskd.dirinfo", "twin\r\n");
    Share("C:/case/Pub", "r----");
    StartAndLogIn();
    const std::string shared = "250-shared\r\n";
    Walk({
        {"PWD", Current("/case/Pub/")},
        {"CWD /case/pub", Failure("/case/pub/")},
        {"CWD ../pub", Failure("/case/pub/")},
        {"CWD /case/Pub/../pub", Failure("/case/pub/")},
        {"CWD /CASE/pub/", Failure("/CASE/pub/")},
        {"CWD /case/pub/../Pub", shared + Success("/case/Pub/")},
        {"CWD ../PUB", shared + Success("/case/PUB/")},
        {"CWD /Case/pUB", shared + Success("/Case/pUB/")},
        {"CDUP", Failure("/Case/")},
        {"PWD", Current("/Case/pUB/")},
    });
}

TEST_F(NavigationTest, ShareCoversEveryPathItIsAPrefixOf)
{
    Share("C:/ftp", "r----");
    std::filesystem::create_directories(drive_ / "ftp/q?");
    StartAndLogIn();
    Walk({
        {"PWD", Current("/ftp/")},
        {"CWD /ftpdata", Success("/ftpdata/")},
        {"CWD /ftp/private", Success("/ftp/private/")},
        // A pattern is not a directory name: p* matches pub but names nothing.
        {"CWD /ftp/p*", Failure("/ftp/p*/")},
        {"CWD /ftp/pu?", Failure("/ftp/pu?/")},
        // A directory whose name holds a wildcard character is found by that name.
        {"CWD /ftp/q?", Success("/ftp/q?/")},
        {"PWD", Current("/ftp/q?/")},
    });
}

TEST_F(NavigationTest, RootShareReachesTheWholeDrive)
{
    Share("C:", "r----");
    StartAndLogIn();
    Walk({
        {"PWD", Current("/")},
        {"CDUP", Success("/")},
        {"CWD ftp/pub", kDirInfo + Success("/ftp/pub/")},
        {"CWD ../../..", Success("/")},
        {"CWD /ftp/pub/sub", Success("/ftp/pub/sub/")},
        {"CWD /", Success("/")},
    });
}

TEST_F(NavigationTest, BackslashShareGivesOnlyTheStartDirectory)
{
    Share("C:\\ftp\\pub", "r----");
    StartAndLogIn();
    // Later checks use "/" paths, which the share's text does not begin.
    Walk({
        {"PWD", Current("/ftp/pub/")},
        {"CWD .", Failure("/ftp/pub/")},
        {"CWD sub", Failure("/ftp/pub/sub/")},
        {"PWD", Current("/ftp/pub/")},
    });
}

TEST_F(NavigationTest, SharesAreReadAfreshAtEveryCommand)
{
    Share("C:/ftp/pub", "r----");
    Share("C:/view", "---v-");
    StartAndLogIn();
    EXPECT_EQ(Say("CWD /view"), Success("/view/"));
    Acct({"-ds", "1"});
    EXPECT_EQ(Say("CWD /view"), Failure("/view/"));
    EXPECT_EQ(Say("PWD"), Current("/view/"));
}

TEST_F(NavigationTest, HiddenDirInfoIsShownAndAnEmptyOneAddsNothing)
{
    Share("C:/ftp", "r----");
    const std::filesystem::path info = drive_ / "ftp/pub/.vuskd.dirinfo";
    if (setxattr(info.c_str(), "user.DOSATTRIB", "0x6", 3, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    WriteFile(drive_ / "ftp/private/.vuskd.dirinfo", "");
    StartAndLogIn();
    Walk({
        {"CWD pub", kDirInfo + Success("/ftp/pub/")},
        {"CWD ../private", Success("/ftp/private/")},
    });
}

TEST_F(NavigationTest, OverlongPathsNameNothing)
{
    Share("C:/ftp/pub", "r----");
    StartAndLogIn();
    // The refused path is shown as far as the reply line holds it, with its line end; the
    // directory stays as it was.
    ASSERT_TRUE(client_.SendLine("CWD " + std::string(300, 'a')));
    const std::string reply = client_.ReadReply().value_or("<no reply>");
    EXPECT_TRUE(reply.starts_with("550 CWD command failed, \"/ftp/pub/aaaa")) << reply;
    EXPECT_TRUE(reply.ends_with("aaa\r\n")) << reply;
    EXPECT_EQ(reply.size(), 255u);
    EXPECT_EQ(reply.find('\0'), std::string::npos);
    EXPECT_EQ(Say("PWD"), Current("/ftp/pub/"));
}

TEST_F(NavigationTest, DirInfoNameThatDoesNotFitIsSkipped)
{
    Share("C:/ftp/pub", "r----");
    // A directory 237 characters below the root, trailing "/" included: "C:/", the path and
    // ".vuskd.dirinfo" make 254 characters, one more level makes them too many.
    std::string deep = "ftp/pub/" + std::string(100, 'd') + "/" + std::string(127, 'e') + "/";
    ASSERT_EQ(deep.size(), 237u);
    std::filesystem::create_directories(drive_ / deep / "f");
    WriteFile(drive_ / deep / ".vuskd.dirinfo", "Deep line\r\n");
    WriteFile(drive_ / deep / "f/.vuskd.dirinfo", "Too deep\r\n");
    // What the name cut at 255 characters would name (the file object cuts one more).
    WriteFile(drive_ / deep / "f/.vuskd.dirinf", "Wrong file\r\n");
    WriteFile(drive_ / deep / "f/.vuskd.dirin", "Wrong file\r\n");
    StartAndLogIn();
    // The success lines are longer than a line holds: cut to 255 characters with their line ends.
    const auto cutSuccess = [](const std::string& dir) { return Success(dir).substr(0, 253) + "\r\n"; };
    ASSERT_TRUE(client_.SendLine("CWD /" + deep.substr(0, deep.size() - 1)));
    EXPECT_EQ(client_.ReadReply(), "250-Deep line\r\n" + cutSuccess("/" + deep));
    ASSERT_TRUE(client_.SendLine("CWD f"));
    EXPECT_EQ(client_.ReadReply(), cutSuccess("/" + deep + "f/"));
}

} // namespace
