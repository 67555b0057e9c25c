// Share rights on real directories: a share covers the directories it names however the path
// is spelt, never a sibling whose name differs only in letter case, and parts that do not exist
// yet compare ignoring case.
#include "accounts/share_access.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "accounts/account_files.hpp"
#include "platform/files.hpp"
#include "tests/harness/process.hpp"

namespace
{

constexpr std::uint8_t R = abRead, W = abWrite, V = abView;

/// Drive T: holds case/Pub and its twin case/pub, and up/Sub; the account files live in a
/// directory of their own.
class ShareAccessTest : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* dir : {"case/Pub/inner", "case/pub", "up/Sub"})
            std::filesystem::create_directories(drive_ / dir);
        plat::MapDrive('T', drive_.Path().string());
        saved_ = {UsersFileName, GroupsFileName, SharesFileName, MembersFileName};
        UsersFileName = ShortString((files_ / "vuskd.usr").string());
        GroupsFileName = ShortString((files_ / "vuskd.grp").string());
        SharesFileName = ShortString((files_ / "vuskd.sha").string());
        MembersFileName = ShortString((files_ / "vuskd.mem").string());
        GroupRecord staff;
        staff.GroupName = ShortString("staff");
        staff.Id = kAppendId;
        ASSERT_TRUE(WriteGroup(staff));
    }
    void TearDown() override
    {
        plat::ResetDriveMap();
        UsersFileName = saved_[0];
        GroupsFileName = saved_[1];
        SharesFileName = saved_[2];
        MembersFileName = saved_[3];
    }
    /// A share for everybody (and for group 0 with groupBits).
    void Share(const std::string& localPath, std::uint8_t everybody, std::uint8_t groupBits = 0)
    {
        ShareRecord s;
        s.LocalPath = ShortString(localPath);
        s.OwnerUserId = 99;
        s.GroupId = 0;
        s.GroupAccess = groupBits;
        s.EveryoneAccess = everybody;
        s.Id = kAppendId;
        ASSERT_TRUE(WriteShare(s));
    }
    static UserRecord User()
    {
        UserRecord u;
        u.Id = 5;
        return u;
    }

    harness::TempDir drive_;
    harness::TempDir files_;
    std::array<ShortString, 4> saved_;
};

struct TPathCase
{
    const char* Path;
    std::uint8_t Expected;
};

TEST_F(ShareAccessTest, AShareCoversItsDirectoryAndNeverItsCaseTwin)
{
    Share("T:/case/Pub", R | V);
    const TPathCase cases[] = {
        {"T:/case/Pub", R | V},         // the shared directory as it is spelt on disk
        {"T:/case/Pub/", R | V},        // as CWD forms it
        {"T:/case/Pub/inner/x", R | V}, // below it, existing or not
        {"t:/case/Pub/new.txt", R | V}, // drive letter in either case
        {"T:/CASE/Pub/", R | V},        // CASE is found as case
        {"T:/case/PUB/", R | V},        // PUB is found as Pub, the first in sorted order
        {"T:/case/pub", 0},             // the unshared twin
        {"T:/case/pub/", 0},
        {"T:/case/pub/new.txt", 0}, // a file to be made inside the twin
        {"T:/Case/pub/", 0},        // the twin reached through another spelling of its parent
        {"T:/case/Publish", R | V}, // no separator boundary: a name that does not exist
    };
    for (const auto& c : cases)
        EXPECT_EQ(UserShareAccess(c.Path, User()), c.Expected) << c.Path;
    EXPECT_TRUE(HasReadAccess("T:/case/Pub/", User()));
    EXPECT_FALSE(HasReadAccess("T:/case/pub/", User()));
    EXPECT_FALSE(HasListAccess("T:/case/pub/", User()));
}

TEST_F(ShareAccessTest, AShareWrittenInAnotherCaseCoversWhatItFindsOnDisk)
{
    // "T:/CASE/pub" finds case/pub: exactly the twin, not case/Pub.
    Share("T:/CASE/pub", W);
    EXPECT_EQ(UserShareAccess("T:/case/pub/", User()), W);
    EXPECT_EQ(UserShareAccess("T:/case/PUB/", User()), 0); // PUB is found as Pub
    EXPECT_EQ(UserShareAccess("T:/case/Pub/", User()), 0);
    // A share on a directory not made yet covers it in any spelling until it exists.
    Share("T:/up/New", R);
    EXPECT_EQ(UserShareAccess("T:/up/new/file", User()), R);
    EXPECT_EQ(UserShareAccess("T:/up/NEW", User()), R);
    std::filesystem::create_directory(drive_ / "up/new");
    std::filesystem::create_directory(drive_ / "up/New");
    EXPECT_EQ(UserShareAccess("T:/up/new/file", User()), 0);
    EXPECT_EQ(UserShareAccess("T:/up/NEW", User()), R);
}

TEST_F(ShareAccessTest, GroupRightsUseTheSameMatching)
{
    Share("T:/case/Pub", 0, W);
    GroupRecord staff;
    ASSERT_TRUE(ReadGroup(0, staff));
    EXPECT_EQ(GroupShareAccess("T:/case/Pub/x", staff), W);
    EXPECT_EQ(GroupShareAccess("T:/case/pub/x", staff), 0);
}

TEST_F(ShareAccessTest, BackslashSharesStillMatchOnlyThemselves)
{
    Share("T:\\case\\Pub", R);
    EXPECT_EQ(UserShareAccess("T:/case/Pub", User()), 0);
    // The login picks its start directory by testing the share's own text.
    EXPECT_EQ(UserShareAccess("T:\\case\\Pub", User()), R);
}

TEST(DiskSpellingTest, ExistingPartsAsOnDiskTheRestAsGiven)
{
    harness::TempDir drive;
    std::filesystem::create_directories(drive / "case/Pub");
    std::filesystem::create_directories(drive / "case/pub");
    std::filesystem::create_directories(drive / "case/2024");
    plat::MapDrive('T', drive.Path().string());
    struct TCase
    {
        const char* Name;
        const char* Path;
        std::size_t Existing;
    };
    const TCase cases[] = {
        {"t:/CASE/pub/", "T:/case/pub/", 11},
        {"T:/case/PUB/New/x", "T:/case/Pub/New/x", 11},
        {"T:/./case//Pub", "T:/./case//Pub", 14},
        {"T:/case/../case", "T:/case/../case", 7},
        {"T:/CASE/2024/*", "T:/case/2024/*", 12}, // names without letters: found or absent as spelt
        {"T:/case/*/2024", "T:/case/*/2024", 7},
        {"T:", "T:", 2},
        {"T:/", "T:/", 2},
        {"Q:/case", "Q:/case", 0}, // not mapped
        {"C:\\x", "C:\\x", 2},
        {"relative/name", "relative/name", 0},
    };
    for (const auto& c : cases)
    {
        const plat::TDiskSpelling got = plat::DiskSpellingOf(c.Name);
        EXPECT_EQ(got.Path, c.Path) << c.Name;
        EXPECT_EQ(got.Existing, c.Existing) << c.Name;
    }
    plat::ResetDriveMap();
}

} // namespace
