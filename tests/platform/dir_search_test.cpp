// Directory search on a real directory mapped as a drive: patterns, attribute masks, order,
// "." and "..", dates and sizes.
#include "platform/dir_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "tests/harness/file_io.hpp"
#include "tests/harness/process.hpp"

namespace fs = std::filesystem;
using namespace plat;

namespace
{

using harness::WriteFile;

// Collects the names of one complete search in the order the search reports them, so the expected
// lists check sorting as well as selection. A search that is refused gives the same empty list as
// one that matches nothing.
std::vector<std::string> Names(std::string_view pattern, std::uint16_t mask)
{
    std::vector<std::string> out;
    TDirSearch search;
    TDirEntry entry;
    // First fills entry with the first match and Next overwrites it with the following one, so the
    // name is copied out before the loop advances.
    for (bool more = search.First(pattern, mask, entry); more; more = search.Next(entry))
        out.push_back(entry.Name.str());
    search.Close();
    return out;
}

using TNames = std::vector<std::string>;

/// A drive T: holding files of every kind; hidden and system ones need user xattrs.
class SearchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The directory is new for each test, so files one test adds never show up in another
        // test's listings.
        MapDrive('T', root_.Path().string());
        // Five bytes, which the size check in EntriesCarrySizeDateAndAttributes relies on.
        WriteFile(root_ / "b.txt", "12345");
        WriteFile(root_ / "A.txt", "1");
        WriteFile(root_ / "c", "");
        WriteFile(root_ / ".dot", "");
        fs::create_directories(root_ / "Sub" / "deeper");
        WriteFile(root_ / "Sub" / "in.dat", "");
        WriteFile(root_ / "h.txt", "");
        WriteFile(root_ / "s.sys", "");
        // 0x2 marks a file hidden and 0x4 marks it system. Skipping in SetUp keeps the test body
        // from running.
        if (!SetAttr("h.txt", "0x2") || !SetAttr("s.sys", "0x4"))
            GTEST_SKIP() << "the temporary file system keeps no user extended attributes";
    }
    // Runs even when SetUp has skipped, so the mapping of T: never outlives the test and its
    // directory.
    void TearDown() override { ResetDriveMap(); }
    bool SetAttr(const std::string& name, const std::string& value)
    {
        const auto path = root_ / name;
        return setxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) == 0;
    }

    // Destroyed after TearDown, so the drive is unmapped before its directory is removed.
    harness::TempDir root_;
};

} // namespace

TEST_F(SearchTest, PatternsAndMasks)
{
    constexpr std::uint16_t kAll = kFindHidden | kFindSystem | kFindDirectory;
    struct Case
    {
        std::string Pattern;
        std::uint16_t Mask;
        TNames Expected;
    };
    // Hidden, system and directory bits add kinds to the ordinary files, while
    // kFindMustBeDirectory leaves nothing but directories. A leading dot does not hide a name,
    // hence ".dot" under mask 0. With case ignored, "s.sys" sorts before "Sub" because "." comes
    // before "u". The last pattern is given its length, 5, because a plain literal would end at
    // the NUL and become "T:/".
    const Case cases[] = {
        // The drive root has no "." and "..", and only asked-for kinds come back; order ignores case.
        {"T:/*", 0, {".dot", "A.txt", "b.txt", "c"}},
        {"T:/*", kAll, {".dot", "A.txt", "b.txt", "c", "h.txt", "s.sys", "Sub"}},
        {"T:*", kFindDirectory, {".dot", "A.txt", "b.txt", "c", "Sub"}},
        {"T:/*", kFindHidden, {".dot", "A.txt", "b.txt", "c", "h.txt"}},
        {"T:/*", kFindSystem, {".dot", "A.txt", "b.txt", "c", "s.sys"}},
        {"T:/*", kFindMustBeDirectory, {"Sub"}},
        {"T:/*.*", 0, {".dot", "A.txt", "b.txt", "c"}}, // "*.*" also takes names without a dot
        {"T:/c.*", 0, {"c"}},
        {"T:/*.TXT", kFindHidden, {"A.txt", "b.txt", "h.txt"}},
        {"T:/?.txt", 0, {"A.txt", "b.txt"}},
        {"T:/??.txt", 0, {}},
        {"t:/SUB/*", 0, {"in.dat"}},
        {"T:/sub/*", kFindDirectory, {".", "..", "deeper", "in.dat"}},
        {"T:/sub/.*", kFindDirectory, {".", ".."}},
        {"T:/sub/*", kFindMustBeDirectory, {".", "..", "deeper"}},
        // Without wildcards: one name, found in any case and named as spelled on disk.
        {"T:/a.TXT", 0, {"A.txt"}},
        {"T:/H.TXT", 0, {}},
        {"T:/H.TXT", kFindHidden, {"h.txt"}},
        {"T:/sub", 0, {}},
        {"T:/sub", kFindDirectory, {"Sub"}},
        {"T:/sub/", kFindDirectory, {}},
        {"T:.", kFindMustBeDirectory, {"."}},
        {"T:/Sub/.", kFindMustBeDirectory, {"."}},
        {"T:/missing", kAll, {}},
        {"T:/missing/*", kAll, {}},
        {"T:/Sub/..", kAll, {}},
        {"T:/../*", kAll, {}},
        {"U:/*", kAll, {}},
        {std::string("T:/\0*", 5), kAll, {}},
    };
    // Attributes read relative to the open directory, and by the whole path as on older kernels.
    for (const bool pathReads : {false, true})
    {
        // The table must give the same answers whichever way attributes are read. The checks
        // inside the loop do not abort the test, so the switch is put back below even after a
        // mismatch.
        UsePathAttributeReadsForTest(pathReads);
        for (const auto& c : cases)
            EXPECT_EQ(Names(c.Pattern, c.Mask), c.Expected)
                << c.Pattern << " mask " << c.Mask << (pathReads ? " by path" : "");
    }
    UsePathAttributeReadsForTest(false);
}

TEST_F(SearchTest, EntriesCarrySizeDateAndAttributes)
{
    // 5 March 2021, 09:07:11 local time.
    std::tm when{};
    // std::tm counts years from 1900 and months from 0, so March is 2 here and 3 in the entry.
    when.tm_year = 2021 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 9;
    when.tm_min = 7;
    when.tm_sec = 11;
    // -1 lets mktime work out whether daylight saving time applies, so the hour stays 9 in any
    // time zone.
    when.tm_isdst = -1;
    // The first element is the access time, left alone; the second is the modification time, which
    // the entry reports.
    const timespec times[2] = {{0, UTIME_OMIT}, {std::mktime(&when), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "b.txt").c_str(), times, 0), 0);
    // 0x21 is read-only (0x1) plus archived (0x20). Neither needs a mask bit, so the search below
    // finds the file with mask 0.
    SetAttr("b.txt", "0x21");

    TDirSearch search;
    TDirEntry e;
    ASSERT_TRUE(search.First("T:/B.TXT", 0, e));
    EXPECT_EQ(e.Name, "b.txt");
    EXPECT_EQ(e.Size, 5);
    EXPECT_EQ(e.Attr, faReadOnly | faArchived);
    EXPECT_EQ(e.Year, 2021);
    EXPECT_EQ(e.Month, 3);
    EXPECT_EQ(e.Day, 5);
    EXPECT_EQ(e.Hour, 9);
    EXPECT_EQ(e.Minute, 7);
    EXPECT_EQ(e.Second, 11);
    EXPECT_FALSE(search.Next(e));

    // Dates before 1980 show the year 1980; directories report no size of their own.
    const timespec old[2] = {{0, UTIME_OMIT}, {86400 * 365, 0}};
    // 365 days after the epoch is the start of 1971 in UTC, well before 1980 in every time zone.
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "Sub").c_str(), old, 0), 0);
    // The same object begins a second search here with no Close in between.
    ASSERT_TRUE(search.First("T:/sub", kFindDirectory, e));
    EXPECT_EQ(e.Year, 1980);
    EXPECT_EQ(e.Size, 0);
    EXPECT_EQ(e.Attr, faDirectory);
    search.Close();
    // After Close, Next has to report the end and not resume the old search.
    EXPECT_FALSE(search.Next(e));
}

TEST_F(SearchTest, LinksAreFollowedAndDanglingOnesSkipped)
{
    // A link takes the kind of its target, so this one is listed when directories are asked for
    // and left out under mask 0.
    fs::create_symlink(root_ / "Sub", root_ / "link");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    EXPECT_EQ(Names("T:/l*", kFindDirectory), TNames{"link"});
    EXPECT_EQ(Names("T:/l*", 0), TNames{});
    EXPECT_EQ(Names("T:/link/*", 0), TNames{"in.dat"});
    // No other name in the root starts with "d", so the empty list shows that the dangling link
    // was skipped.
    EXPECT_EQ(Names("T:/d*", kFindDirectory | kFindHidden | kFindSystem), TNames{});
}

TEST_F(SearchTest, ManyStarsAgainstLongNamesGiveTheRightAnswer)
{
    // 255 bytes is the longest name usual Linux file systems accept. A matcher that retries every
    // split between 60 stars would practically never finish on the failing pattern.
    const std::string longName(255, 'a');
    WriteFile(root_ / longName, "");
    std::string noMatch;
    for (int i = 0; i < 60; ++i)
        noMatch += "*a";
    // The name has no "b", so the pattern fails only after every "*a" has found a place.
    noMatch += "*b";
    std::string match;
    for (int i = 0; i < 60; ++i)
        match += "*a";
    // The second pattern needs 60 letters "a", the last of them at the end of the name, and the
    // name has 255.
    EXPECT_EQ(Names("T:/" + noMatch, 0), TNames{});
    EXPECT_EQ(Names("T:/" + match, 0), TNames{longName});
}

TEST(SearchHostTest, HostNamesAreSearchedAsTheyAre)
{
    harness::TempDir dir;
    WriteFile(dir / "vuskd.usr", "");
    // An absolute path without a drive letter, so the drive map plays no part and no drive has to
    // be mapped.
    const std::string base = dir.Path().string();
    EXPECT_EQ(Names(base + "/vuskd.usr", 0), TNames{"vuskd.usr"});
    EXPECT_EQ(Names(base + "/VUSKD.USR", 0), TNames{}); // host names are not looked up by case
    EXPECT_EQ(Names(base + "/*.usr", 0), TNames{"vuskd.usr"});
}
