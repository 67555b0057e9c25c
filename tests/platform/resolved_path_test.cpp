// Paths resolved once per command: where a path really lies (links followed, letter case as
// on disk), what names nothing, and acts that reach the checked entry even when a link is
// swapped in between the resolution and the act.
#include "platform/resolved_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/dir_search.hpp"
#include "platform/files.hpp"
#include "support/record_file.hpp"
#include "tests/harness/file_io.hpp"
#include "tests/harness/process.hpp"

namespace fs = std::filesystem;
using namespace plat;

namespace
{

using harness::ReadFile;
using harness::WriteFile;

/// What the seam does between a resolution and the act on it (one test at a time).
std::function<void()>& SwapAction()
{
    static std::function<void()> action;
    return action;
}

/// Drive S: is a scratch tree; "outside" lies beside it, off the drive.
class ResolvedPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(drive_ / "pub/Sub");
        fs::create_directories(drive_ / "private");
        fs::create_directories(outside_ / "dir");
        WriteFile(drive_ / "pub/Sub/a.txt", "inside");
        WriteFile(drive_ / "private/p.txt", "private");
        WriteFile(outside_ / "secret.txt", "secret");
        WriteFile(outside_ / "dir/a.txt", "outside");
        MapDrive('S', drive_.Path().string());
        real_ = fs::canonical(drive_.Path()).string();
    }
    void TearDown() override
    {
        SetResolveSeamForTest(nullptr);
        SwapAction() = nullptr;
        SetLinkReach(lrStayOnDrive);
        ResetDriveMap();
    }
    /// Runs action after the next resolutions and before their acts.
    static void SwapBeforeTheAct(std::function<void()> action)
    {
        SwapAction() = std::move(action);
        SetResolveSeamForTest([](const TResolvedPath&) {
            if (auto act = std::exchange(SwapAction(), nullptr))
                act();
        });
    }

    harness::TempDir drive_;
    harness::TempDir outside_;
    std::string real_;
};

TEST_F(ResolvedPathTest, RealLocationSpeltAsOnDisk)
{
    fs::create_directory_symlink("pub/Sub", drive_ / "alias");
    fs::create_symlink("../private/p.txt", drive_ / "pub/plink");
    struct Case
    {
        const char* Path;
        const char* Local;
        bool Exists;
        bool Link;
    };
    const Case cases[] = {
        {"s:/pub/sub/A.TXT", "S:/pub/Sub/a.txt", true, false},
        {"S:/pub//./Sub/new.txt", "S:/pub/Sub/new.txt", false, false},
        {"S:/alias/a.txt", "S:/pub/Sub/a.txt", true, true},
        {"S:/ALIAS/new.txt", "S:/pub/Sub/new.txt", false, true},
        {"S:/pub/plink", "S:/private/p.txt", true, true},
        {"S:/", "S:/", true, false},
    };
    for (const Case& c : cases)
    {
        const TResolvedPath path = ResolvePath(c.Path);
        EXPECT_TRUE(path.Named()) << c.Path;
        EXPECT_EQ(path.Local().Path, c.Local) << c.Path;
        EXPECT_EQ(path.Exists(), c.Exists) << c.Path;
        EXPECT_EQ(path.CrossedLink(), c.Link) << c.Path;
    }
    const TResolvedPath file = ResolvePath("S:/alias/a.txt");
    EXPECT_EQ(file.HostDir(), real_ + "/pub/Sub");
    EXPECT_EQ(file.Leaf(), "a.txt");
    EXPECT_EQ(file.Info().Size, 6);
}

TEST_F(ResolvedPathTest, WhatNamesNothing)
{
    fs::create_symlink(outside_ / "secret.txt", drive_ / "pub/out.txt");
    fs::create_directory_symlink(outside_ / "dir", drive_ / "pub/outdir");
    fs::create_directory_symlink("/", drive_ / "pub/root");
    fs::create_symlink("missing.txt", drive_ / "pub/dangling");
    fs::create_symlink("loop", drive_ / "pub/loop");
    for (const char* name : {"S:/pub/out.txt", "S:/pub/outdir/a.txt", "S:/pub/outdir/new.txt", "S:/pub/root/etc/passwd",
                             "S:/pub/dangling", "S:/pub/loop", "S:/pub/../private/p.txt", "S:/nodir/x", "Q:/x",
                             "S:/pub/Sub/a.txt/x"})
    {
        const TResolvedPath path = ResolvePath(name);
        EXPECT_FALSE(path.Named()) << name;
        EXPECT_FALSE(path.Exists()) << name;
        TFileHandle file;
        EXPECT_NE(file.Open(path, TOpenAction::oaOpenOrCreate, kOpenReadWriteDenyWrite), feOk) << name;
        EXPECT_NE(MakeDirectory(path), feOk) << name;
    }
    EXPECT_FALSE(fs::exists(outside_ / "dir/new.txt"));
    EXPECT_FALSE(fs::exists(drive_ / "pub/missing.txt"));
    // Rights of a path that names nothing are still asked where it would be.
    EXPECT_EQ(ResolvePath("S:/pub/outdir/a.txt").Local().Path, "S:/pub/outdir/a.txt");
}

TEST_F(ResolvedPathTest, LinksLeaveTheDriveOnlyWhenAllowed)
{
    fs::create_directory_symlink(outside_ / "dir", drive_ / "pub/outdir");
    SetLinkReach(lrLeaveDrive);
    const TResolvedPath path = ResolvePath("S:/pub/outdir/A.txt");
    ASSERT_TRUE(path.Named());
    EXPECT_TRUE(path.Exists());
    // Rights past the link are those of the link's own location.
    EXPECT_EQ(path.Local().Path, "S:/pub/outdir/A.txt");
    EXPECT_EQ(path.HostDir(), fs::canonical(outside_ / "dir").string());
    TFileHandle file;
    ASSERT_EQ(file.Open(path, TOpenAction::oaOpenExisting, kOpenReadDenyWrite), feOk);
    char bytes[16] = {};
    std::size_t got = 0;
    ASSERT_EQ(file.Read(bytes, sizeof bytes, got), feOk);
    EXPECT_EQ(std::string(bytes, got), "outside");
}

/// Each act is done on the entry that was resolved: a directory on the way replaced by a link
/// to elsewhere after the check changes nothing of where it acts.
TEST_F(ResolvedPathTest, ADirectorySwappedForALinkAfterTheCheckIsNotFollowed)
{
    struct Act
    {
        const char* Name;
        const char* Path;
        std::function<bool(const TResolvedPath&)> Run;
    };
    const Act acts[] = {
        {"read", "S:/pub/Sub/a.txt",
         [](const TResolvedPath& p) {
             TFileHandle file;
             if (file.Open(p, TOpenAction::oaOpenExisting, kOpenReadDenyWrite) != feOk)
                 return false;
             char bytes[16] = {};
             std::size_t got = 0;
             return file.Read(bytes, sizeof bytes, got) == feOk && std::string(bytes, got) == "inside";
         }},
        {"create", "S:/pub/Sub/new.txt",
         [](const TResolvedPath& p) {
             TFileHandle file;
             return file.Open(p, TOpenAction::oaCreateNew, kOpenReadWriteDenyWrite) == feOk;
         }},
        {"mkdir", "S:/pub/Sub/newdir", [](const TResolvedPath& p) { return MakeDirectory(p) == feOk; }},
        {"delete", "S:/pub/Sub/a.txt", [](const TResolvedPath& p) { return DeleteFile(p) == feOk; }},
        {"list", "S:/pub/Sub",
         [](const TResolvedPath& p) {
             TDirSearch search;
             TDirEntry entry;
             // The swapped-in link at the listed name itself is never read through.
             for (bool found = search.First(p, "*", kFindDirectory, entry); found; found = search.Next(entry))
                 if (entry.Name.view() == "only-outside.txt")
                     return false;
             return true;
         }},
    };
    for (const Act& act : acts)
    {
        SCOPED_TRACE(act.Name);
        fs::remove_all(drive_ / "moved");
        fs::remove_all(drive_ / "pub/Sub");
        fs::create_directories(drive_ / "pub/Sub");
        WriteFile(drive_ / "pub/Sub/a.txt", "inside");
        fs::remove_all(outside_ / "dir");
        fs::create_directories(outside_ / "dir");
        WriteFile(outside_ / "dir/a.txt", "outside");
        WriteFile(outside_ / "dir/only-outside.txt", "outside");

        const TResolvedPath path = ResolvePath(act.Path);
        ASSERT_TRUE(path.Named());
        SwapBeforeTheAct([&] {
            fs::rename(drive_ / "pub/Sub", drive_ / "moved");
            fs::create_directory_symlink(outside_ / "dir", drive_ / "pub/Sub");
        });
        EXPECT_TRUE(act.Run(path));
        // Outside is untouched; what was done happened in the directory that was checked.
        EXPECT_EQ(ReadFile(outside_ / "dir/a.txt"), "outside");
        EXPECT_FALSE(fs::exists(outside_ / "dir/new.txt"));
        EXPECT_FALSE(fs::exists(outside_ / "dir/newdir"));
        fs::remove(drive_ / "pub/Sub");
    }
}

TEST_F(ResolvedPathTest, AFileSwappedForALinkAfterTheCheckIsNotFollowed)
{
    const TResolvedPath path = ResolvePath("S:/pub/Sub/a.txt");
    ASSERT_TRUE(path.Exists());
    SwapBeforeTheAct([&] {
        fs::remove(drive_ / "pub/Sub/a.txt");
        fs::create_symlink(outside_ / "secret.txt", drive_ / "pub/Sub/a.txt");
    });
    TFileHandle file;
    EXPECT_NE(file.Open(path, TOpenAction::oaOpenExisting, kOpenReadDenyWrite), feOk);
    EXPECT_FALSE(file.IsOpen());

    // A delete removes the link put in the file's place, never what it leads to.
    SwapBeforeTheAct([] {});
    EXPECT_EQ(DeleteFile(path), feOk);
    EXPECT_FALSE(fs::is_symlink(drive_ / "pub/Sub/a.txt"));
    EXPECT_EQ(ReadFile(outside_ / "secret.txt"), "secret");
}

TEST_F(ResolvedPathTest, ARecordFileOpensTheCheckedEntryOrNothing)
{
    // The text file a reply shows is read from the entry that was checked.
    const TResolvedPath path = ResolvePath("S:/pub/Sub/a.txt");
    ASSERT_TRUE(path.Exists());
    TRecordFile shown;
    shown.Init(ShortString(), kOpenReadDenyNone, 1, 0);
    ASSERT_TRUE(shown.OpenExisting(path));
    ShortString line;
    ASSERT_TRUE(shown.ReadLine(line));
    EXPECT_EQ(line, "inside");
    shown.Close();

    // A link put in its place after the check shows nothing, not what the link leads to
    // (here a file of the same drive that the check never saw).
    SwapBeforeTheAct([&] {
        fs::remove(drive_ / "pub/Sub/a.txt");
        fs::create_symlink(drive_ / "private/p.txt", drive_ / "pub/Sub/a.txt");
    });
    const TResolvedPath swapped = ResolvePath("S:/pub/Sub/a.txt");
    TRecordFile file;
    file.Init(ShortString(), kOpenReadDenyNone, 1, 0);
    EXPECT_FALSE(file.OpenExisting(swapped));
    EXPECT_FALSE(file.IsOpen);
}

} // namespace
