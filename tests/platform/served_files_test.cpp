// Opens and deletes of served files: only regular files open on a drive, and never block;
// a delete takes the file's sharing lock first; and a thread never waits for a lock that it
// holds itself.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/record_file.hpp"
#include "tests/harness/file_io.hpp"
#include "tests/harness/process.hpp"

namespace fs = std::filesystem;
using namespace plat;

namespace
{

using harness::ReadFile;
using harness::WriteFile;

/// A temporary directory mapped as drive S: for the length of a test.
class ServedFileTest : public ::testing::Test
{
protected:
    void SetUp() override { MapDrive('S', root_.Path().string()); }
    void TearDown() override { ResetDriveMap(); }
    fs::path Host(const std::string& rel) const { return root_ / rel; }

    harness::TempDir root_;
};

/// Keeps both ends of a FIFO open, so that an open of it never blocks even where the file
/// layer would let it.
class FifoPeer
{
public:
    explicit FifoPeer(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~FifoPeer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FifoPeer(const FifoPeer&) = delete;
    FifoPeer& operator=(const FifoPeer&) = delete;
    bool Open() const { return fd_ >= 0; }

private:
    int fd_;
};

TEST_F(ServedFileTest, OnlyRegularFilesOpenOnADrive)
{
    WriteFile(Host("plain"), "bytes");
    ASSERT_EQ(::mkfifo(Host("fifo").c_str(), 0644), 0);
    const FifoPeer peer(Host("fifo"));
    ASSERT_TRUE(peer.Open());
    ASSERT_TRUE(harness::MakeSocketFile(Host("socket")));
    // A link is opened as what it leads to: here the FIFO on the same drive.
    fs::create_symlink("fifo", Host("fifo-link"));
    fs::create_directory(Host("dir"));
    std::vector<std::string> refused{"fifo", "socket", "fifo-link", "dir"};
    if (::mknod(Host("device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        refused.push_back("device");

    struct TOpen
    {
        TOpenAction Action;
        std::uint8_t Mode;
    };
    const TOpen opens[] = {
        {TOpenAction::oaOpenExisting, kOpenReadDenyWrite},
        {TOpenAction::oaOpenExisting, kOpenReadDenyNone},
        {TOpenAction::oaOpenOrCreate, kOpenReadWriteDenyAll},
        {TOpenAction::oaCreateOrReplace, kOpenReadWriteDenyWrite},
        {TOpenAction::oaOpenExisting, kOpenReadWriteDenyWrite},
    };
    for (const TOpen& open : opens)
    {
        for (const std::string& name : refused)
        {
            TFileHandle file;
            EXPECT_EQ(file.Open("S:/" + name, open.Action, open.Mode), feAccessDenied)
                << name << " action " << int(open.Action) << " mode " << std::hex << int(open.Mode);
            EXPECT_FALSE(file.IsOpen()) << name;
        }
        TFileHandle file;
        EXPECT_EQ(file.Open("S:/plain", open.Action, open.Mode), feOk) << int(open.Action);
    }
    // A new file is never made over one of them either.
    for (const std::string& name : refused)
    {
        TFileHandle file;
        EXPECT_EQ(file.Open("S:/" + name, TOpenAction::oaCreateNew, kOpenReadWriteDenyWrite), feFileExists)
            << name;
    }
    EXPECT_TRUE(fs::is_fifo(Host("fifo")));
    EXPECT_TRUE(fs::is_socket(Host("socket")));
}

// A FIFO that nobody has open: an open that waited for a peer would never come back.
TEST_F(ServedFileTest, AFifoWithoutPeerIsRefusedWithoutWaiting)
{
    ASSERT_EQ(::mkfifo(Host("lonely").c_str(), 0644), 0);
    TRecordFile text;
    text.Init("S:/lonely", kOpenReadDenyNone, 1, 0);
    EXPECT_FALSE(text.OpenExisting());
    EXPECT_EQ(text.LastError, feAccessDenied);
    TFileHandle file;
    EXPECT_EQ(OpenWaitingOutSharing(file, "S:/lonely", TOpenAction::oaOpenExisting, kOpenReadDenyWrite,
                                    kRetryForever),
              feAccessDenied);
}

// The daemon's own files are host paths and open as they are, whatever kind of file they are.
TEST_F(ServedFileTest, HostPathsAreNotServedNames)
{
    TFileHandle file;
    EXPECT_EQ(file.Open("/dev/null", TOpenAction::oaOpenExisting, kOpenReadDenyNone), feOk);
}

TEST_F(ServedFileTest, AnOpenThatWouldWaitForItsOwnThreadIsRefusedAtOnce)
{
    WriteFile(Host("held"), "contents");
    EXPECT_FALSE(LockHeldByThisThread("S:/held"));
    TFileHandle mine;
    ASSERT_EQ(mine.Open("S:/held", TOpenAction::oaOpenExisting, kOpenReadDenyWrite), feOk);
    EXPECT_TRUE(LockHeldByThisThread("S:/HELD"));
    EXPECT_TRUE(LockHeldByThisThread(Host("held").string()));
    // Readers still share; a writer would wait for this thread, which waits for it.
    TFileHandle reader;
    EXPECT_EQ(reader.Open("S:/HELD", TOpenAction::oaOpenExisting, kOpenReadDenyWrite), feOk);
    reader.Close();
    TFileHandle writer;
    EXPECT_EQ(
        OpenWaitingOutSharing(writer, "S:/held", TOpenAction::oaOpenOrCreate, kOpenReadWriteDenyAll, 500),
        feLockViolation);
    // The usage log and the account files are opened by host path, with no practical limit.
    TRecordFile log;
    log.Init(Host("held").string(), kOpenReadWriteDenyAll, 1, 500);
    EXPECT_FALSE(log.OpenOrCreate());
    EXPECT_EQ(log.LastError, feLockViolation);
    EXPECT_EQ(ReadFile(Host("held")), "contents");

    // Moved, the handle still holds its lock for this thread; closed, it holds nothing.
    TFileHandle moved(std::move(mine));
    EXPECT_TRUE(LockHeldByThisThread("S:/held"));
    moved.Close();
    EXPECT_FALSE(LockHeldByThisThread("S:/held"));
    EXPECT_EQ(
        OpenWaitingOutSharing(writer, "S:/held", TOpenAction::oaOpenExisting, kOpenReadWriteDenyWrite, 500),
        feOk);
}

// A lock held by another thread of the process is waited for as before.
TEST_F(ServedFileTest, ALockOfAnotherThreadIsWaitedFor)
{
    WriteFile(Host("other"), "contents");
    TFileHandle theirs;
    std::thread([&] {
        EXPECT_EQ(theirs.Open("S:/other", TOpenAction::oaOpenExisting, kOpenReadDenyWrite), feOk);
    }).join();
    EXPECT_FALSE(LockHeldByThisThread("S:/other"));
    TFileHandle writer;
    EXPECT_EQ(
        OpenWaitingOutSharing(writer, "S:/other", TOpenAction::oaOpenExisting, kOpenReadWriteDenyWrite, 50),
        feSharingViolation);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        theirs.Close();
    });
    EXPECT_EQ(OpenWaitingOutSharing(writer, "S:/other", TOpenAction::oaOpenExisting, kOpenReadWriteDenyWrite,
                                    60000),
              feOk);
    closer.join();
}

// Held by another process, the same conflict is one to wait out.
TEST_F(ServedFileTest, ALockHeldElsewhereIsStillASharingViolation)
{
    WriteFile(Host("theirs"), "contents");
    TFileHandle held;
    harness::HoldingProcess holder(
        [&] { return held.Open("S:/theirs", TOpenAction::oaOpenExisting, kOpenReadDenyWrite) == feOk; });
    ASSERT_TRUE(holder.Holding());
    TFileHandle writer;
    EXPECT_EQ(writer.Open("S:/theirs", TOpenAction::oaOpenExisting, kOpenReadWriteDenyAll),
              feSharingViolation);
    holder.Release();
    EXPECT_EQ(writer.Open("S:/theirs", TOpenAction::oaOpenExisting, kOpenReadWriteDenyAll), feOk);
}

TEST_F(ServedFileTest, DeleteWaitsForNoHolderAndRefusesOneThatDeniesWriters)
{
    struct TCase
    {
        std::uint8_t HolderMode;
        TFileError Expected;
    };
    const TCase cases[] = {
        {kOpenReadDenyWrite, feSharingViolation},      // a download
        {kOpenReadWriteDenyWrite, feSharingViolation}, // an upload
        {kOpenReadWriteDenyAll, feSharingViolation},   // an account file being updated
        {kOpenReadDenyNone, feOk},                     // a text file shown as a reply
    };
    for (const TCase& c : cases)
    {
        WriteFile(Host("target"), "contents");
        TFileHandle held;
        harness::HoldingProcess holder(
            [&] { return held.Open("S:/target", TOpenAction::oaOpenExisting, c.HolderMode) == feOk; });
        ASSERT_TRUE(holder.Holding());
        EXPECT_EQ(DeleteFileByName("S:/target"), c.Expected) << std::hex << int(c.HolderMode);
        EXPECT_EQ(fs::exists(Host("target")), c.Expected != feOk) << std::hex << int(c.HolderMode);
        holder.Release();
        if (fs::exists(Host("target")))
        {
            EXPECT_EQ(DeleteFileByName("S:/target"), feOk);
        }
        EXPECT_FALSE(fs::exists(Host("target")));
    }
}

// Names that are no regular file are deleted without being opened (a FIFO's open would block).
TEST_F(ServedFileTest, DeleteRemovesAFifoWithoutOpeningIt)
{
    ASSERT_EQ(::mkfifo(Host("fifo").c_str(), 0644), 0);
    ASSERT_TRUE(harness::MakeSocketFile(Host("socket")));
    EXPECT_EQ(DeleteFileByName("S:/fifo"), feOk);
    EXPECT_EQ(DeleteFileByName("S:/socket"), feOk);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host("fifo"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host("socket"))));
}

} // namespace
