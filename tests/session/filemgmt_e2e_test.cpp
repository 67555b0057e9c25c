// DELE, MKD, RMD, RNFR and RNTO against the running daemon: every outcome's reply and usage-log
// line, what happened on disk, and the w and n rights of the covering shares.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/session/file_drive.hpp"

namespace
{

using filedrive::FileDriveTest;
using filedrive::DeleFailed;
using filedrive::MkdFailed;
using filedrive::RmdFailed;


struct FileCase
{
    std::string Line;
    std::string Reply;
    std::string LogMessage;
    std::string Path;  // drive-relative path whose existence the command decides
    bool ExistsAfter;  // whether it exists once the command has run
};

std::ostream& operator<<(std::ostream& out, const FileCase& c)
{
    return out << c.Line;
}

/// Drive C: holds ftp/pub (rw for everybody; ftp/pub/keep adds n) and ro (r only).
class FileManagementTest : public FileDriveTest, public ::testing::WithParamInterface<FileCase>
{
protected:
    void SetUp() override
    {
        WriteFile(drive_ / "ftp/pub/file.txt", "data\r\n");
        WriteFile(drive_ / "ftp/pub/sub/file.txt", "sub data\r\n");
        WriteFile(drive_ / "ftp/pub/ro.txt", "read-only\r\n");
        MakeReadOnly(drive_ / "ftp/pub/ro.txt");
        WriteFile(drive_ / "ftp/pub/keep/kept.txt", "kept\r\n");
        std::filesystem::create_directories(drive_ / "ftp/pub/keep/empty");
        std::filesystem::create_directories(drive_ / "ftp/pub/empty");
        WriteFile(drive_ / "ro/file.txt", "data\r\n");
        std::filesystem::create_directories(drive_ / "ro/empty");
        MakeDaemon();
        Share("C:/ftp/pub", "rw---");
        Share("C:/ftp/pub/keep", "----n");
        Share("C:/ro", "r----");
    }
};


TEST_P(FileManagementTest, AnswersLogsAndActs)
{
    const FileCase& c = GetParam();
    StartAndLogIn();
    EXPECT_EQ(Say(c.Line), c.Reply);
    EXPECT_EQ(LastLogMessage(c.LogMessage), c.LogMessage);
    EXPECT_EQ(std::filesystem::exists(drive_ / c.Path), c.ExistsAfter) << c.Path;
}

INSTANTIATE_TEST_SUITE_P(
    Dele, FileManagementTest,
    ::testing::Values(
        // The success reply names the resolved path, the log line the argument as sent.
        FileCase{"DELE sub/file.txt",
                 "250 DELE command successful, \"/ftp/pub/sub/file.txt\" is no longer with us.\r\n",
                 "Deleted file: \"sub/file.txt\"", "ftp/pub/sub/file.txt", false},
        FileCase{"DELE /FTP/PUB/FILE.TXT",
                 "250 DELE command successful, \"/FTP/PUB/FILE.TXT\" is no longer with us.\r\n",
                 "Deleted file: \"/FTP/PUB/FILE.TXT\"", "ftp/pub/file.txt", false},
        // A read-only file is not deleted, and the client is told so.
        FileCase{"DELE ro.txt", DeleFailed("ro.txt"), "Unable to delete file: \"ro.txt\"", "ftp/pub/ro.txt", true},
        FileCase{"DELE sub", DeleFailed("sub"), "Unable to delete file: \"sub\"", "ftp/pub/sub", true},
        FileCase{"DELE missing.txt", DeleFailed("missing.txt"), "Unable to delete file: \"missing.txt\"",
                 "ftp/pub/missing.txt", false},
        // w and n together: no deletion.
        FileCase{"DELE keep/kept.txt", DeleFailed("keep/kept.txt"), "Unable to delete file: \"keep/kept.txt\"",
                 "ftp/pub/keep/kept.txt", true},
        FileCase{"DELE /ro/file.txt", DeleFailed("/ro/file.txt"), "Unable to delete file: \"/ro/file.txt\"",
                 "ro/file.txt", true},
        // A pattern matches in the existence test but deletes only a file of that very name.
        FileCase{"DELE *.txt", DeleFailed("*.txt"), "Unable to delete file: \"*.txt\"", "ftp/pub/file.txt", true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    Mkd, FileManagementTest,
    ::testing::Values(
        FileCase{"MKD new", "257 MKD command successful, \"new\" created.\r\n", "Directory \"new\" created",
                 "ftp/pub/new", true},
        FileCase{"MKD sub/new", "257 MKD command successful, \"sub/new\" created.\r\n",
                 "Directory \"sub/new\" created", "ftp/pub/sub/new", true},
        // n does not concern MKD.
        FileCase{"MKD keep/new", "257 MKD command successful, \"keep/new\" created.\r\n",
                 "Directory \"keep/new\" created", "ftp/pub/keep/new", true},
        FileCase{"MKD sub", MkdFailed("sub"), "Directory \"sub\" not created, unable", "ftp/pub/sub", true},
        FileCase{"MKD SUB", MkdFailed("SUB"), "Directory \"SUB\" not created, unable", "ftp/pub/SUB", false},
        FileCase{"MKD file.txt", MkdFailed("file.txt"), "Directory \"file.txt\" not created, unable",
                 "ftp/pub/file.txt", true},
        FileCase{"MKD gone/new", MkdFailed("gone/new"), "Directory \"gone/new\" not created, unable",
                 "ftp/pub/gone", false},
        FileCase{"MKD /ro/new", MkdFailed("/ro/new"), "Directory \"/ro/new\" not created, no access", "ro/new",
                 false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    Rmd, FileManagementTest,
    ::testing::Values(
        // The success log line ends with a full stop, the others do not.
        FileCase{"RMD empty", "250 RMD command successful, \"empty\" removed.\r\n", "Directory \"empty\" removed.",
                 "ftp/pub/empty", false},
        FileCase{"RMD sub", RmdFailed("sub"), "Directory \"sub\" not removed, unable", "ftp/pub/sub", true},
        FileCase{"RMD file.txt", RmdFailed("file.txt"), "Directory \"file.txt\" not removed, unable",
                 "ftp/pub/file.txt", true},
        FileCase{"RMD gone", RmdFailed("gone"), "Directory \"gone\" not removed, unable", "ftp/pub/gone", false},
        FileCase{"RMD keep/empty", RmdFailed("keep/empty"), "Directory \"keep/empty\" not removed, no access",
                 "ftp/pub/keep/empty", true},
        FileCase{"RMD /ro/empty", RmdFailed("/ro/empty"), "Directory \"/ro/empty\" not removed, no access",
                 "ro/empty", true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

class FileCommandTest : public FileManagementTest
{
};

TEST_F(FileCommandTest, HiddenAndSystemFilesAreDeletedReadOnlyAttributeIsNot)
{
    for (const char* name : {"hidden.txt", "system.txt", "attr-ro.txt"})
        WriteFile(drive_ / "ftp/pub" / name, "x");
    if (!SetAttributes(drive_ / "ftp/pub/hidden.txt", "0x2"))
        GTEST_SKIP() << "no user extended attributes here";
    ASSERT_TRUE(SetAttributes(drive_ / "ftp/pub/system.txt", "0x4"));
    ASSERT_TRUE(SetAttributes(drive_ / "ftp/pub/attr-ro.txt", "0x21"));
    StartAndLogIn();
    Walk({
        {"DELE hidden.txt", "250 DELE command successful, \"/ftp/pub/hidden.txt\" is no longer with us.\r\n"},
        {"DELE system.txt", "250 DELE command successful, \"/ftp/pub/system.txt\" is no longer with us.\r\n"},
        {"DELE attr-ro.txt", DeleFailed("attr-ro.txt")},
    });
    EXPECT_EQ(LastLogMessage("attr-ro"), "Unable to delete file: \"attr-ro.txt\"");
    EXPECT_FALSE(std::filesystem::exists(drive_ / "ftp/pub/hidden.txt"));
    EXPECT_FALSE(std::filesystem::exists(drive_ / "ftp/pub/system.txt"));
    EXPECT_TRUE(std::filesystem::exists(drive_ / "ftp/pub/attr-ro.txt"));
}

TEST_F(FileCommandTest, RenamingIsAgreedToAndThenRefused)
{
    StartAndLogIn();
    Walk({
        {"RNFR file.txt", "350 File ok to rename, waiting for RNTO.\r\n"},
        {"RNTO other.txt", "550 Unable to rename file (Not implemented).\r\n"},
        {"RNTO other.txt", "550 Unable to rename file (Not implemented).\r\n"},
        {"RNFR", "350 File ok to rename, waiting for RNTO.\r\n"},
        {"NOOP", "220 Ok.\r\n"},
    });
    // The NOOP answered after them: had they logged anything, it would be in the log by now.
    EXPECT_EQ(LogMessages().back(), "Successful login by demo");
    EXPECT_TRUE(std::filesystem::exists(drive_ / "ftp/pub/file.txt"));
    EXPECT_FALSE(std::filesystem::exists(drive_ / "ftp/pub/other.txt"));
}

} // namespace
