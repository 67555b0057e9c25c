// Existence tests, deletion and creation by name, on a temporary directory mapped as a drive.
#include "support/file_helpers.hpp"

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "tests/harness/process.hpp"

namespace fs = std::filesystem;

// Checks the name-based file helpers against real files in a temporary directory reached through
// the mapped drive T:. SetUp builds the same small tree for each test and stores DOS attributes as
// extended attributes, skipping the test where the file system refuses them. The deletion and
// creation tests act through drive names and then look at the host path under root_, so the effect
// is confirmed without going through the mapping again. TearDown resets the drive map, which lives
// outside the fixture and would otherwise carry over into the next test.
class FileHelpersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        plat::MapDrive('T', root_.Path().string());
        Write("plain.txt", "x");
        Write("hidden.txt", "x");
        Write("system.txt", "x");
        Write("readonly.txt", "x");
        fs::create_directories(root_ / "Dir");
        const std::pair<const char*, const char*> attrs[] = {
            {"hidden.txt", "0x2"}, {"system.txt", "0x4"}, {"readonly.txt", "0x21"}};
        for (const auto& [name, value] : attrs)
        {
            const auto path = root_ / name;
            // The value is stored as text without its terminating null, so "0x2" takes three
            // bytes. A skip here leaves SetUp at once: the test body does not run, but TearDown
            // still does.
            if (setxattr(path.c_str(), "user.DOSATTRIB", value, std::string(value).size(), 0) != 0)
                GTEST_SKIP() << "the temporary file system keeps no user extended attributes";
        }
    }
    void TearDown() override { plat::ResetDriveMap(); }
    void Write(const std::string& name, const std::string& text)
    {
        std::ofstream(root_ / name, std::ios::binary) << text;
    }
    harness::TempDir root_;
};

TEST_F(FileHelpersTest, ExistenceTests)
{
    struct Case
    {
        std::string Name;
        bool File;
        bool Normal;
        bool Dir;
    };
    // Hidden and system files exist but are not normal, while a read-only file still is. A
    // wildcard follows its matches: h*.txt finds only hidden.txt, so it exists without being
    // normal, whereas *.txt also finds plain.txt.
    const Case cases[] = {
        {"T:/plain.txt", true, true, false},
        {"T:/PLAIN.TXT", true, true, false},
        {"T:/hidden.txt", true, false, false},
        {"T:/system.txt", true, false, false},
        {"T:/readonly.txt", true, true, false},
        {"T:/missing", false, false, false},
        {"T:/Dir", false, false, true},
        {"T:/dir/", false, false, true},
        {"T:/dir\\", false, false, true},
        {"T:/dir//", false, false, false}, // only one trailing separator is ignored
        {"T:/*.txt", true, true, false},   // wildcards are honoured
        {"T:/h*.txt", true, false, false},
        {"T:/D?r", false, false, true},
        {"T:", false, false, true}, // a bare drive is its root
        {"T:/", false, false, true},
        {"T:\\", false, false, true},
        {"U:/", false, false, false}, // an unmapped drive does not exist
        {"/", false, false, false},   // nothing is left once the separator is gone
        {"\\", false, false, false},
        {"", false, false, false},
        {"T:/../plain.txt", false, false, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(FileExists(c.Name), c.File) << c.Name;
        EXPECT_EQ(NormalFileExists(c.Name), c.Normal) << c.Name;
        EXPECT_EQ(DirExists(c.Name), c.Dir) << c.Name;
    }
}

TEST_F(FileHelpersTest, HostNamesWork)
{
    const std::string base = root_.Path().string();
    EXPECT_TRUE(FileExists(base + "/plain.txt"));
    EXPECT_TRUE(DirExists(base + "/Dir/"));
    EXPECT_FALSE(FileExists(base + "/Dir"));
}

TEST_F(FileHelpersTest, DeleteFileIsSilent)
{
    // The name differs in case from the file on disk and must still find it.
    DeleteFile("T:/Plain.txt");
    EXPECT_FALSE(fs::exists(root_ / "plain.txt"));
    DeleteFile("T:/plain.txt"); // missing: nothing happens, nothing is reported
    // Only the attribute protects this file, since its host permissions are left as created; the
    // refusal is as silent as a missing name.
    DeleteFile("T:/readonly.txt");
    EXPECT_TRUE(fs::exists(root_ / "readonly.txt"));
    EXPECT_TRUE(FileExists("T:/readonly.txt"));
}

TEST_F(FileHelpersTest, CreateEmptyFile)
{
    Write("full", std::string(100, 'x'));
    // An existing ordinary file is emptied, from 100 bytes to 0, and that counts as success.
    EXPECT_TRUE(CreateEmptyFile("T:/full"));
    EXPECT_EQ(fs::file_size(root_ / "full"), 0u);
    EXPECT_TRUE(CreateEmptyFile("T:/VUSKDOWN"));
    EXPECT_TRUE(fs::exists(root_ / "VUSKDOWN"));
    // The missing parent directory makes creation fail.
    EXPECT_FALSE(CreateEmptyFile("T:/nodir/x"));
    EXPECT_FALSE(CreateEmptyFile("T:/hidden.txt")); // never replaced
    // The one byte from SetUp proves the refused call did not truncate the file first.
    EXPECT_EQ(fs::file_size(root_ / "hidden.txt"), 1u);
    EXPECT_FALSE(CreateEmptyFile("T:/Dir"));
}
