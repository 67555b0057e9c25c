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
#include "tests/session/file_drive.hpp"

namespace
{

namespace fs = std::filesystem;
using filedrive::FileDriveTest;
using filedrive::Step;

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
        SetTime(drive_ / "pub/a.txt", 1700000000); // 2023-11-14 22:13:20 UTC
        MakeDaemon(extensions ? "[vuskd]\r\nextensions: 1\r\n" : "");
        Share("C:/pub", "rw-v-");
        Share("C:/pub/keep", "----n");
        Share("C:/ro", "r--v-");
        StartAndLogIn();
    }

    static void SetTime(const fs::path& path, std::time_t seconds)
    {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static std::time_t TimeOf(const fs::path& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
    }
};

TEST_F(ExtensionsTest, OffEverythingAnswersAsTheClassicServer)
{
    Start(false);
    Walk({
        {"SYST", "215 UNIX No, OS/2 is the current server type.\r\n"},
        {"FEAT", kUnknown},
        {"OPTS UTF8 ON", kUnknown},
        {"MDTM /pub/a.txt", kUnknown},
        {"MFMT 20200101000000 /pub/a.txt", kUnknown},
        {"MKD /pub/new", "257 MKD command successful, \"/pub/new\" created.\r\n"},
        {"RNFR /pub/a.txt", "350 File ok to rename, waiting for RNTO.\r\n"},
        {"RNTO /pub/b.txt", "550 Unable to rename file (Not implemented).\r\n"},
    });
    EXPECT_TRUE(fs::exists(drive_ / "pub/a.txt"));
    EXPECT_EQ(TimeOf(drive_ / "pub/a.txt"), 1700000000);
}

TEST_F(ExtensionsTest, SystemTypeFeaturesAndOptions)
{
    Start(true);
    Walk({
        {"SYST", "215 UNIX Type: L8\r\n"},
        {"FEAT", "211-Features:\r\n MDTM\r\n MFMT\r\n REST STREAM\r\n SIZE\r\n UTF8\r\n211 End\r\n"},
        {"OPTS UTF8 ON", "200 UTF8 set to on\r\n"},
        {"OPTS MODE Z", "501 Option not understood.\r\n"},
        // The created directory's absolute path, quotes in it doubled.
        {"MKD /pub/new", "257 \"/pub/new\" created.\r\n"},
        {"MKD dir2", "257 \"/pub/dir2\" created.\r\n"},
        {"MKD /pub/say \"hi\"", "257 \"/pub/say \"\"hi\"\"\" created.\r\n"},
        {"MKD /ro/new", "550 MKD command failed, cannot create \"/ro/new\" or no access.\r\n"},
    });
    EXPECT_TRUE(fs::is_directory(drive_ / "pub/say \"hi\""));
}

TEST_F(ExtensionsTest, FileDatesReadAndSetUnderTheRights)
{
    Start(true);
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
    EXPECT_EQ(TimeOf(drive_ / "pub/a.txt"), 1609459200);
}

TEST_F(ExtensionsTest, TimeStampsAsMfmtReadsThem)
{
    struct Case
    {
        const char* Text;
        std::optional<std::int64_t> Seconds;
    };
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
    EXPECT_EQ(LastLogMessage("Unable to rename"), "Unable to rename \"C:/pub/moved/b.txt\" to \"C:/ro/b.txt\"");
    EXPECT_TRUE(fs::exists(drive_ / "pub/moved/b.txt"));
    EXPECT_FALSE(fs::exists(drive_ / "ro/b.txt"));
    EXPECT_TRUE(fs::is_directory(drive_ / "pub/keep"));
    EXPECT_FALSE(fs::exists(drive_ / "pub/a.txt"));
    const std::vector<std::string> log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), "Renamed \"C:/pub/a.txt\" to \"C:/pub/dir/b.txt\""), log.end());
}

} // namespace
