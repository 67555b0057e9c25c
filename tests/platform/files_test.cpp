// The file layer on real files: drive map and case-insensitive lookup, DOS attributes,
// sharing modes between threads and processes, and what read-only, hidden and system forbid.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/harness/file_io.hpp"
#include "tests/harness/process.hpp"

namespace fs = std::filesystem;
using namespace plat;

namespace
{

// In these modes the low digit is the access, 0 for reading and 2 for reading and writing. The
// high digit is what others are denied: 1 everything, 2 writing, 4 nothing.
constexpr std::uint8_t kReadWriteDenyAll = 0x12;
constexpr std::uint8_t kReadDenyWrite = 0x20;
constexpr std::uint8_t kReadWriteDenyWrite = 0x22;
constexpr std::uint8_t kReadDenyNone = 0x40;

using harness::ReadFile;
using harness::WriteFile;

/// 0 when set, else the errno of setxattr.
int SetDosAttr(const fs::path& path, const std::string& value)
{
    return setxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) == 0 ? 0 : errno;
}

/// A temporary directory mapped as drive T: for the length of a test.
class DriveTest : public ::testing::Test
{
protected:
    // Tests name files as T:/... for the file layer and through Host() for the plain file system,
    // which lets them check what really happened on disk.
    void SetUp() override { MapDrive('T', root_.Path().string()); }
    void TearDown() override { ResetDriveMap(); }
    // Takes the spelling exactly as given, with no lookup by case, so Host("newdir") and
    // Host("NewDir") are different files.
    fs::path Host(const std::string& rel) const { return root_ / rel; }
    std::string Root() const { return root_.Path().string(); }
    /// False when the temporary file system keeps no user extended attributes.
    bool XattrSupported()
    {
        const auto probe = root_ / ".probe";
        WriteFile(probe, "");
        const int err = SetDosAttr(probe, "0x0");
        fs::remove(probe);
        // Only "not supported" counts as missing support. Any other error lets the test go on and
        // fail visibly in SetAttr.
        return err != ENOTSUP && err != EOPNOTSUPP;
    }
    // A failed assertion leaves this helper only; the calling test is marked as failed but carries
    // on.
    void SetAttr(const fs::path& path, const std::string& value) { ASSERT_EQ(SetDosAttr(path, value), 0); }

    harness::TempDir root_;
};

} // namespace

// ---- drive map and lookup ----

TEST(DriveMapTest, DefaultMapsCToHostRootAndNothingElse)
{
    // This test has no fixture, so it sets the default map itself before and after.
    ResetDriveMap();
    // value_or turns an unmapped drive into an empty string, which fails the comparison instead of
    // dereferencing an empty optional.
    EXPECT_EQ(DriveHostDir('C').value_or(""), "/");
    EXPECT_EQ(DriveHostDir('c').value_or(""), "/");
    EXPECT_FALSE(DriveHostDir('D').has_value());
    EXPECT_EQ(HostPathOf("C:/etc").value_or(""), "/etc");
    MapDrive('c', "/srv/x/");
    EXPECT_EQ(DriveHostDir('C').value_or(""), "/srv/x"); // replaced, trailing "/" dropped
    MapDrive('C', "");
    EXPECT_FALSE(DriveHostDir('C').has_value()) << "an empty directory must not map a drive to the host root";
    ResetDriveMap();
    EXPECT_EQ(DriveHostDir('C').value_or(""), "/");
}

TEST_F(DriveTest, NamesResolveThroughTheMapIgnoringCase)
{
    fs::create_directories(Host("Sub/Inner"));
    WriteFile(Host("Sub/File.TXT"), "x");
    struct Case
    {
        std::string Name;
        std::string Expected; // relative to the drive root
    };
    // Each existing component is matched on its own and replaced by its spelling on disk. For
    // "T:/SUB/./file.txt", "SUB" becomes "Sub", "." is dropped and "file.txt" becomes "File.TXT".
    // Repeated slashes count as one, and a missing slash after the colon still means the drive
    // root.
    const Case cases[] = {
        {"T:", ""},
        {"T:/", ""},
        {"t:/.", ""},
        {"T:/Sub/Inner", "/Sub/Inner"},
        {"T:/sub/INNER", "/Sub/Inner"},
        {"T:/SUB/./file.txt", "/Sub/File.TXT"},
        {"T://sub//file.txt", "/Sub/File.TXT"},
        {"T:sub/file.txt", "/Sub/File.TXT"},
        {"T:/sub/NewFile.Txt", "/Sub/NewFile.Txt"},   // a missing last component keeps its spelling
        {"T:/missing/Deeper/x", "/missing/Deeper/x"}, // so do the components below a missing one
        {"T:/sub/back\\slash", "/Sub/back\\slash"},   // "\" is a name byte, not a separator
    };
    for (const auto& c : cases)
    {
        // Starts as an error, so the check below proves that success writes feOk.
        TFileError err = feGeneral;
        const auto path = HostPathOf(c.Name, &err);
        ASSERT_TRUE(path.has_value()) << c.Name;
        EXPECT_EQ(err, feOk) << c.Name;
        EXPECT_EQ(*path, c.Expected.empty() ? Root() : Root() + c.Expected) << c.Name;
    }
}

TEST_F(DriveTest, NamesThatNameNothing)
{
    fs::create_directories(Host("Sub"));
    struct Case
    {
        std::string Name;
        TFileError Error;
    };
    // ".." is refused wherever it stands, even in "T:/Sub/../Sub", which would stay inside the
    // drive. The names with a NUL are given their full lengths, 10 and 13, since a plain literal
    // would end at the NUL; the second shows that host names are checked for it too.
    const Case cases[] = {
        {"T:/..", fePathNotFound},
        {"T:/Sub/../Sub", fePathNotFound},
        {"T:/Sub/..", fePathNotFound},
        {"U:/Sub", feInvalidDrive},
        {std::string("T:/Sub/a\0b", 10), feInvalidName},
        {std::string("relative\0name", 13), feInvalidName},
    };
    for (const auto& c : cases)
    {
        // Starts as success, so the failure has to write its own code.
        TFileError err = feOk;
        EXPECT_FALSE(HostPathOf(c.Name, &err).has_value()) << c.Name;
        EXPECT_EQ(err, c.Error) << c.Name;
    }
    TFileHandle file;
    EXPECT_EQ(file.Open("U:/x", TOpenAction::oaOpenOrCreate, kReadWriteDenyAll), feInvalidDrive);
    EXPECT_EQ(MakeDirectory("U:/x"), feInvalidDrive);
    // Built from the random name of the temporary directory, so it should not clash with anything
    // already in the parent directory.
    const std::string outside = root_.Path().filename().string() + ".escape";
    EXPECT_EQ(MakeDirectory("T:/../" + outside), fePathNotFound);
    // Had ".." been followed, the directory would have appeared here, beside the mapped one.
    EXPECT_FALSE(fs::exists(root_.Path().parent_path() / outside));
}

TEST_F(DriveTest, HostNamesAreUsedAsTheyAre)
{
    // Without a drive letter the name comes back byte for byte: relative names stay relative, ".."
    // is kept, and nothing needs to exist.
    EXPECT_EQ(HostPathOf("vuskd.usr").value_or(""), "vuskd.usr");
    EXPECT_EQ(HostPathOf("/srv/../etc/x").value_or(""), "/srv/../etc/x");
    EXPECT_EQ(HostPathOf(Root() + "/A/B").value_or(""), Root() + "/A/B");
}

TEST_F(DriveTest, ExactSpellingWinsOverOtherCase)
{
    // "dup" is created first but sorts last, because capitals come before small letters in byte
    // order. Getting "DUP" for "dUP" therefore does not depend on the order of creation.
    fs::create_directories(Host("dup"));
    fs::create_directories(Host("DUP"));
    fs::create_directories(Host("Dup"));
    EXPECT_EQ(HostPathOf("T:/dup").value_or(""), Root() + "/dup");
    EXPECT_EQ(HostPathOf("T:/Dup").value_or(""), Root() + "/Dup");
    EXPECT_EQ(HostPathOf("T:/dUP").value_or(""), Root() + "/DUP"); // first in byte order
}

// ---- attributes ----

TEST_F(DriveTest, AttributesComeFromStatAndDosAttrib)
{
    if (!XattrSupported())
        GTEST_SKIP() << "the temporary file system keeps no user extended attributes";
    struct Case
    {
        std::string Value; // empty: no attribute set
        std::uint8_t Expected;
    };
    // The value is read as hexadecimal digits after "0x" and ends at the first other character, so
    // the text after "0x4" and the NUL after "0x21" do no harm. Anything without that form counts
    // as no attributes. The value with a NUL is given its length, 11, to keep the bytes behind it.
    const Case cases[] = {
        {"", 0},
        {"0x2", faHidden},
        {"0x22", faHidden | faArchived},
        {"0x4 and some text", faSystem},
        {std::string("0x21\0binary", 11), faReadOnly | faArchived},
        {"0X2", 0}, // not the "0x" form
        {"junk", 0},
        {"0x10", 0}, // the directory bit comes from the file system only
        {"0x", 0},
    };
    int i = 0;
    for (const auto& c : cases)
    {
        // Each case gets a file of its own, f0, f1 and so on, so no attribute is left over from
        // the case before.
        std::string name = "f";
        name += std::to_string(i++);
        WriteFile(Host(name), "data");
        // An empty value leaves the file without the attribute, which is different from setting an
        // empty one.
        if (!c.Value.empty())
            SetAttr(Host(name), c.Value);
        // 0xFF equals none of the expected values, so a failed query cannot pass for "no
        // attributes".
        EXPECT_EQ(QueryAttributes("T:/" + name).value_or(0xFF), c.Expected) << c.Value;
    }
    fs::create_directories(Host("Dir"));
    EXPECT_EQ(QueryAttributes("T:/dir").value_or(0xFF), faDirectory);
    WriteFile(Host("ro"), "x");
    // Mode 0440: with no write permission the file counts as read-only although it has no DOS
    // attribute.
    fs::permissions(Host("ro"), fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(QueryAttributes("T:/RO").value_or(0xFF), faReadOnly);
    EXPECT_FALSE(QueryAttributes("T:/missing").has_value());
    fs::create_symlink(Host("Dir"), Host("link"));
    EXPECT_EQ(QueryAttributes("T:/link").value_or(0xFF), faDirectory); // links are followed
}

// ---- opening ----

TEST_F(DriveTest, OpenActionsCreateOpenAndReplace)
{
    // One handle serves all the opens below, so a refused open or a Close must leave it ready for
    // the next.
    TFileHandle file;
    // If only the last component is missing, the file is not found; if its directory is missing,
    // the path is not found, even for an action that may create.
    EXPECT_EQ(file.Open("T:/new.txt", TOpenAction::oaOpenExisting, kReadDenyWrite), feFileNotFound);
    EXPECT_EQ(file.Open("T:/nodir/new.txt", TOpenAction::oaOpenOrCreate, kReadWriteDenyAll), fePathNotFound);

    ASSERT_EQ(file.Open("T:/New.Txt", TOpenAction::oaOpenOrCreate, kReadWriteDenyAll), feOk);
    std::size_t put = 0;
    ASSERT_EQ(file.Write("hello", 5, put), feOk);
    EXPECT_EQ(put, 5u);
    EXPECT_EQ(file.Close(), feOk);
    // A second Close reports an error, because the handle no longer holds a file.
    EXPECT_EQ(file.Close(), feInvalidHandle);
    EXPECT_TRUE(fs::exists(Host("New.Txt")));
    // The umask can only be read by setting it, so it is put back at once. With a umask of 022 the
    // file must have mode 0644, with 077 mode 0600.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(Host("New.Txt")).permissions(), static_cast<fs::perms>(0644 & ~mask));

    // Open-or-create of an existing file (any case) keeps its contents.
    ASSERT_EQ(file.Open("T:/new.txt", TOpenAction::oaOpenOrCreate, kReadWriteDenyAll), feOk);
    std::int64_t length = 0;
    EXPECT_EQ(file.Length(length), feOk);
    EXPECT_EQ(length, 5);
    char buffer[8] = {};
    std::size_t got = 0;
    // From offset 1 of "hello" four bytes remain. Asking for eight gives those four and still
    // succeeds, and a read at the end succeeds with zero bytes.
    ASSERT_EQ(file.Seek(1), feOk);
    ASSERT_EQ(file.Read(buffer, sizeof buffer, got), feOk);
    EXPECT_EQ(std::string(buffer, got), "ello");
    ASSERT_EQ(file.Read(buffer, sizeof buffer, got), feOk);
    EXPECT_EQ(got, 0u);
    file.Close();

    // The other spelling finds the existing file and empties it. A second file named NEW.TXT
    // beside it would mean that the lookup was bypassed.
    ASSERT_EQ(file.Open("T:/NEW.TXT", TOpenAction::oaCreateOrReplace, kReadWriteDenyWrite), feOk);
    file.Close();
    EXPECT_EQ(fs::file_size(Host("New.Txt")), 0u);
    EXPECT_FALSE(fs::exists(Host("NEW.TXT")));

    fs::create_directories(Host("adir"));
    // The host's open() would accept a directory for reading, so this refusal has to come from the
    // file layer.
    EXPECT_EQ(file.Open("T:/adir", TOpenAction::oaOpenExisting, kReadDenyWrite), feAccessDenied);
    EXPECT_EQ(file.Open("T:/", TOpenAction::oaOpenExisting, kReadDenyWrite), feAccessDenied);
}

TEST_F(DriveTest, OpenActionsOnHostNamesThatAreMissingOrDangling)
{
    fs::create_symlink(Host("nowhere"), Host("dangling"));
    WriteFile(Host("there"), "keep");
    struct Case
    {
        std::string Name;
        TOpenAction Action;
        TFileError Expected;
    };
    // A plain open() with O_CREAT would follow the dangling link and create its target. Here
    // creating through it fails with feFileNotFound, while oaCreateNew reports that the name is
    // taken, since the link itself exists.
    const Case cases[] = {
        // A link to nothing is neither created through nor taken for a missing name.
        {"dangling", TOpenAction::oaOpenExisting, feFileNotFound},
        {"dangling", TOpenAction::oaOpenOrCreate, feFileNotFound},
        {"dangling", TOpenAction::oaCreateOrReplace, feFileNotFound},
        {"dangling", TOpenAction::oaCreateNew, feFileExists},
        {"nodir/new", TOpenAction::oaOpenOrCreate, fePathNotFound},
        {"nodir/new", TOpenAction::oaCreateOrReplace, fePathNotFound},
        {"there", TOpenAction::oaCreateNew, feFileExists},
        {"there", TOpenAction::oaOpenOrCreate, feOk},
    };
    for (const auto& c : cases)
    {
        TFileHandle file;
        EXPECT_EQ(file.Open(Host(c.Name).string(), c.Action, kReadWriteDenyAll), c.Expected) << c.Name;
    }
    // Checks on disk that none of the actions created the link's target.
    EXPECT_FALSE(fs::exists(Host("nowhere")));
    EXPECT_EQ(ReadFile(Host("there")), "keep");
    TFileHandle file;
    ASSERT_EQ(file.Open(Host("made").string(), TOpenAction::oaOpenOrCreate, kReadWriteDenyAll), feOk);
    std::size_t put = 0;
    // One byte is written so that the size of 0 below proves the replacing open emptied the file.
    ASSERT_EQ(file.Write("x", 1, put), feOk);
    file.Close();
    ASSERT_EQ(file.Open(Host("made").string(), TOpenAction::oaCreateOrReplace, kReadWriteDenyAll), feOk);
    file.Close();
    EXPECT_EQ(fs::file_size(Host("made")), 0u);
}

TEST_F(DriveTest, DescriptorsAreCloseOnExec)
{
    WriteFile(Host("f"), "x");
    TFileHandle file;
    ASSERT_EQ(file.Open("T:/f", TOpenAction::oaOpenExisting, kReadDenyNone), feOk);
    bool seen = false;
    // Linux lists the process's open descriptors here as links to their files, which finds the
    // handle's descriptor without asking the handle for it.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd"))
    {
        // The error code keeps an entry that cannot be read from throwing; its path comes back
        // empty and is passed over.
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec) != Host("f"))
            continue;
        seen = true;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        std::string key;
        std::string flags;
        // fdinfo holds pairs such as "pos: 0". The loop stops with the value that belongs to
        // "flags:" in flags.
        while (info >> key >> flags && key != "flags:")
        {
        }
        // The kernel prints the flags in octal, hence base 8.
        EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u);
    }
    // Without this the test would pass if the loop never met the file.
    EXPECT_TRUE(seen);
}

TEST_F(DriveTest, PositionsAndSizesAre64Bit)
{
    // 5,368,709,120 bytes, more than 32 bits can hold. Cut to 32 bits it would become
    // 1,073,741,824, so a narrow type anywhere shows up as a wrong length or position.
    const std::int64_t big = 5LL << 30;
    {
        std::ofstream(Host("big"), std::ios::binary);
    }
    // Extending an empty file this way leaves a hole, so the test does not need 5 GiB of disk
    // space. truncate does not create files, which is why one is made first.
    ASSERT_EQ(truncate(Host("big").c_str(), big), 0);
    TFileHandle file;
    ASSERT_EQ(file.Open("T:/big", TOpenAction::oaOpenExisting, kReadWriteDenyAll), feOk);
    std::int64_t length = 0;
    ASSERT_EQ(file.Length(length), feOk);
    EXPECT_EQ(length, big);
    // Three bytes written from here end exactly at the old length, so the position must equal big
    // afterwards.
    ASSERT_EQ(file.Seek(big - 3), feOk);
    std::size_t put = 0;
    ASSERT_EQ(file.Write("end", 3, put), feOk);
    std::int64_t at = 0;
    ASSERT_EQ(file.Position(at), feOk);
    EXPECT_EQ(at, big);
    ASSERT_EQ(file.Resize(big + 10), feOk);
    ASSERT_EQ(file.Length(length), feOk);
    EXPECT_EQ(length, big + 10);
}

TEST_F(DriveTest, SharingModesBetweenTwoOpens)
{
    WriteFile(Host("shared"), "contents");
    struct Case
    {
        std::uint8_t First;
        std::uint8_t Second;
        TFileError Expected;
    };
    // The modes act like a shared and an exclusive lock: reading with deny-write shares with its
    // like, while both read-write modes exclude it. Conflicts are listed in both orders, because
    // the second open must be refused whichever side is stricter.
    const Case cases[] = {
        {kReadDenyWrite, kReadDenyWrite, feOk}, // readers share
        {kReadDenyWrite, kReadDenyNone, feOk},
        {kReadDenyNone, kReadWriteDenyAll, feOk}, // deny-none takes no lock
        {kReadDenyWrite, kReadWriteDenyAll, feSharingViolation},
        {kReadDenyWrite, kReadWriteDenyWrite, feSharingViolation},
        {kReadWriteDenyAll, kReadDenyWrite, feSharingViolation},
        {kReadWriteDenyAll, kReadWriteDenyAll, feSharingViolation},
        {kReadWriteDenyWrite, kReadDenyWrite, feSharingViolation},
    };
    for (const auto& c : cases)
    {
        // Both handles are local to the round, so the locks of one case are gone before the next
        // begins.
        TFileHandle first;
        TFileHandle second;
        ASSERT_EQ(first.Open("T:/shared", TOpenAction::oaOpenExisting, c.First), feOk);
        // The second open uses another spelling, so the conflict is found on the file and not on
        // the name. The casts below make the modes print as numbers, since std::uint8_t would
        // print as a character.
        EXPECT_EQ(second.Open("T:/SHARED", TOpenAction::oaOpenExisting, c.Second), c.Expected)
            << std::hex << int(c.First) << " then " << int(c.Second);
    }
    // A refused open leaves nothing behind: once the holder is gone the file opens.
    TFileHandle again;
    // The strictest mode is used because it would fail if any earlier open had left a lock.
    EXPECT_EQ(again.Open("T:/shared", TOpenAction::oaOpenExisting, kReadWriteDenyAll), feOk);
}

TEST_F(DriveTest, ReplaceOfAHeldFileLeavesItIntact)
{
    WriteFile(Host("held"), "still here");
    TFileHandle reader;
    ASSERT_EQ(reader.Open("T:/held", TOpenAction::oaOpenExisting, kReadDenyWrite), feOk);
    TFileHandle writer;
    // The file may be emptied only once the lock is held. Truncating as part of the open would
    // destroy the contents even though the open is then refused.
    EXPECT_EQ(writer.Open("T:/held", TOpenAction::oaCreateOrReplace, kReadWriteDenyWrite),
              feSharingViolation);
    EXPECT_EQ(ReadFile(Host("held")), "still here");
    reader.Close();
    EXPECT_EQ(writer.Open("T:/held", TOpenAction::oaCreateOrReplace, kReadWriteDenyWrite), feOk);
    EXPECT_EQ(ReadFile(Host("held")), "");
}

// Another holder that writes to an empty file after our open and before our lock: what it
// wrote must not survive behind what the replacing open writes.
TEST_F(DriveTest, ReplaceEmptiesWhatWasWrittenBeforeTheLock)
{
    WriteFile(Host("late"), "");
    // Static, so the lambda below can use it without a capture.
    static fs::path target;
    target = Host("late");
    // Called inside Open, after the file is opened and before it is locked, to play the part of
    // the other holder at just that moment.
    SetOpenSeamForTest([](const std::string&) { WriteFile(target, "written by the other holder"); });
    TFileHandle file;
    const TFileError err = file.Open("T:/late", TOpenAction::oaCreateOrReplace, kReadWriteDenyWrite);
    // Removed before the result is asserted, so a failure here cannot leave the hook in place for
    // later tests.
    SetOpenSeamForTest(nullptr);
    ASSERT_EQ(err, feOk);
    std::size_t put = 0;
    // If the late text survived, the file would end up as "newtten by the other holder".
    ASSERT_EQ(file.Write("new", 3, put), feOk);
    file.Close();
    EXPECT_EQ(ReadFile(Host("late")), "new");
}

TEST_F(DriveTest, SharingHoldsAcrossProcesses)
{
    WriteFile(Host("across"), "abc");
    // Opened only in the forked process, where hold runs; this process's copy stays closed, so the
    // lock belongs to the other process alone.
    TFileHandle held;
    harness::HoldingProcess holder(
        [&] { return held.Open("T:/across", TOpenAction::oaOpenExisting, kReadWriteDenyAll) == feOk; });
    // The constructor waits for the other process to report, so the file is already held when the
    // opens below are tried.
    ASSERT_TRUE(holder.Holding());
    TFileHandle file;
    EXPECT_EQ(file.Open("T:/across", TOpenAction::oaOpenExisting, kReadDenyWrite), feSharingViolation);
    EXPECT_EQ(file.Open("T:/across", TOpenAction::oaCreateOrReplace, kReadWriteDenyWrite),
              feSharingViolation);
    EXPECT_EQ(ReadFile(Host("across")), "abc");
    // Deny-none takes no lock and therefore gets past even a deny-all holder.
    EXPECT_EQ(file.Open("T:/across", TOpenAction::oaOpenExisting, kReadDenyNone), feOk);
    file.Close();
    // Release returns once the other process has ended and its descriptors are closed, so the next
    // open needs no retry.
    holder.Release();
    EXPECT_EQ(file.Open("T:/across", TOpenAction::oaOpenExisting, kReadWriteDenyAll), feOk);
}

// ---- read-only, hidden and system files ----

TEST_F(DriveTest, ReadOnlyFilesAreNeitherWrittenNorDeleted)
{
    if (!XattrSupported())
        GTEST_SKIP() << "the temporary file system keeps no user extended attributes";
    WriteFile(Host("byattr"), "keep");
    // Read-only by the DOS attribute alone; the file mode still allows writing.
    SetAttr(Host("byattr"), "0x1");
    WriteFile(Host("bymode"), "keep");
    // Read-only by mode alone, 0400. Root could still write to such a file as far as the kernel is
    // concerned, so the refusals expected below must not depend on the kernel's permission check.
    fs::permissions(Host("bymode"), fs::perms::owner_read);
    for (const std::string name : {"T:/byattr", "T:/bymode"})
    {
        TFileHandle file;
        EXPECT_EQ(file.Open(name, TOpenAction::oaOpenExisting, kReadWriteDenyAll), feAccessDenied) << name;
        EXPECT_EQ(file.Open(name, TOpenAction::oaOpenOrCreate, kReadWriteDenyWrite), feAccessDenied) << name;
        EXPECT_EQ(file.Open(name, TOpenAction::oaCreateOrReplace, kReadWriteDenyAll), feAccessDenied) << name;
        // On Unix, deleting depends on the directory's permissions and not on the file's, so this
        // refusal also comes from the file layer.
        EXPECT_EQ(DeleteFileByName(name), feAccessDenied) << name;
        // Reading stays possible, and the refused opens before it have left no lock behind.
        EXPECT_EQ(file.Open(name, TOpenAction::oaOpenExisting, kReadDenyWrite), feOk) << name;
    }
    // The contents show that the refused replacing open did not empty the file first.
    EXPECT_EQ(ReadFile(Host("byattr")), "keep");
    EXPECT_EQ(ReadFile(Host("bymode")), "keep");
}

TEST_F(DriveTest, HiddenAndSystemFilesAreNotReplaced)
{
    if (!XattrSupported())
        GTEST_SKIP() << "the temporary file system keeps no user extended attributes";
    for (const std::string value : {"0x2", "0x4"})
    {
        // Made anew in each round because the round ends by deleting it; the new file carries no
        // attribute from the one before.
        WriteFile(Host("special"), "keep");
        SetAttr(Host("special"), value);
        TFileHandle file;
        EXPECT_EQ(file.Open("T:/special", TOpenAction::oaCreateOrReplace, kReadWriteDenyWrite),
                  feAccessDenied);
        // Refused before anything was emptied.
        EXPECT_EQ(ReadFile(Host("special")), "keep");
        // They may be opened, written and deleted otherwise.
        EXPECT_EQ(file.Open("T:/special", TOpenAction::oaOpenOrCreate, kReadWriteDenyAll), feOk);
        file.Close();
        EXPECT_EQ(DeleteFileByName("T:/special"), feOk);
        EXPECT_FALSE(fs::exists(Host("special")));
    }
}

// ---- whole-file operations ----

TEST_F(DriveTest, DeleteFileByName)
{
    WriteFile(Host("Gone.txt"), "x");
    EXPECT_EQ(DeleteFileByName("T:/gone.TXT"), feOk);
    EXPECT_FALSE(fs::exists(Host("Gone.txt")));
    // The first call really removed the file, so the same name is now missing in any spelling.
    EXPECT_EQ(DeleteFileByName("T:/gone.txt"), feFileNotFound);
    fs::create_directories(Host("d"));
    // A directory is refused and left in place; RemoveDirectory is the call for those.
    EXPECT_EQ(DeleteFileByName("T:/d"), feAccessDenied);
    EXPECT_TRUE(fs::exists(Host("d")));
}

TEST_F(DriveTest, MakeAndRemoveDirectory)
{
    EXPECT_EQ(MakeDirectory("T:/NewDir"), feOk);
    ASSERT_TRUE(fs::is_directory(Host("NewDir")));
    const mode_t mask = umask(0);
    umask(mask);
    // With a umask of 027, for example, the directory must have mode 0750.
    EXPECT_EQ(fs::status(Host("NewDir")).permissions(), static_cast<fs::perms>(0755 & ~mask));
    EXPECT_EQ(MakeDirectory("T:/NewDir"), feFileExists);
    EXPECT_EQ(MakeDirectory("T:/newdir"), feFileExists); // exists in another case
    // The host tells the two spellings apart, so a plain mkdir would have made a second directory
    // here.
    EXPECT_FALSE(fs::exists(Host("newdir")));
    WriteFile(Host("File"), "x");
    // A file in the way gives the same error as a directory, and so does the drive root, which has
    // no last component to create.
    EXPECT_EQ(MakeDirectory("T:/FILE"), feFileExists);
    EXPECT_EQ(MakeDirectory("T:/"), feFileExists);
    // Missing parent directories are not created along the way.
    EXPECT_EQ(MakeDirectory("T:/no/such"), fePathNotFound);

    WriteFile(Host("NewDir/inside"), "x");
    EXPECT_EQ(RemoveDirectory("T:/newdir"), feDirNotEmpty);
    fs::remove(Host("NewDir/inside"));
    EXPECT_EQ(RemoveDirectory("T:/newdir"), feOk);
    EXPECT_FALSE(fs::exists(Host("NewDir")));
    // The root still contains "File", so a plain attempt to remove it would report a directory
    // that is not empty. feAccessDenied shows that the root is refused as such, with or without
    // the slash.
    EXPECT_EQ(RemoveDirectory("T:/"), feAccessDenied);
    EXPECT_EQ(RemoveDirectory("T:"), feAccessDenied);
    EXPECT_TRUE(fs::exists(root_.Path()));
}

TEST_F(DriveTest, RenameNeverReplaces)
{
    WriteFile(Host("a"), "A");
    WriteFile(Host("b"), "B");
    // The host's rename() would silently replace the target, so the file layer has to refuse it;
    // "b" must keep its own contents.
    EXPECT_EQ(RenamePath("T:/a", "T:/b"), feFileExists);
    EXPECT_EQ(ReadFile(Host("b")), "B");
    // The source is found in any case, while the new name, which does not exist yet, is used as
    // spelled.
    EXPECT_EQ(RenamePath("T:/A", "T:/c"), feOk);
    EXPECT_EQ(ReadFile(Host("c")), "A");
    EXPECT_FALSE(fs::exists(Host("a")));
}
