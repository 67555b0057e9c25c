// Sharing modes between the threads of one process: a conflicting open waits at the file's
// gate and gets in as soon as the holder closes, without a retry step; another process is
// still waited out in steps; stop requests, retry windows and the thread's own locks end a
// wait as before; and nothing of the gate is left once the last holder has gone.
#include "platform/sharing_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "support/cancel.hpp"
#include "support/record_file.hpp"
#include "tests/harness/file_io.hpp"
#include "tests/harness/process.hpp"

namespace fs = std::filesystem;
using namespace plat;
using namespace std::chrono_literals;

namespace
{

/// Long enough that a wrongly granted open would have returned by then.
constexpr auto kHoldTime = 150ms;

/// An open on a thread of its own (with a stop token of its own), and how it ended.
class TWaitingOpen
{
public:
    TWaitingOpen(std::string name, std::uint8_t mode, std::int32_t windowMs,
                 const std::atomic<bool>* released = nullptr)
        : thread_([this, name = std::move(name), mode, windowMs, released](std::stop_token stop) {
              SetThreadStopToken(stop);
              result_ = OpenWaitingOutSharing(file_, name, TOpenAction::oaOpenExisting, mode, windowMs);
              // Whether the holder had let go by the time this open got in.
              afterRelease_ = released == nullptr || released->load();
              done_ = true;
          })
    {
    }
    ~TWaitingOpen()
    {
        thread_.request_stop();
        thread_.join();
    }
    TWaitingOpen(const TWaitingOpen&) = delete;
    TWaitingOpen& operator=(const TWaitingOpen&) = delete;

    bool Done() const { return done_; }
    /// Waits (at most a generous limit) for the open to return; its result.
    TFileError Result()
    {
        for (int i = 0; i < 2000 && !done_; ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(done_.load()) << "the open never returned";
        return result_;
    }
    bool AfterRelease() const { return afterRelease_; }
    void Stop() { thread_.request_stop(); }
    /// The handle, for reading and closing once the open has returned.
    TFileHandle& File() { return file_; }

private:
    TFileHandle file_;
    std::atomic<bool> done_{false};
    TFileError result_ = feGeneral;
    bool afterRelease_ = false;
    std::jthread thread_;
};

class SharingGateTest : public ::testing::Test
{
protected:
    void SetUp() override { harness::WriteFile(Path("file"), "old"); }
    void TearDown() override { ResetDriveMap(); }
    fs::path Path(const std::string& name) const { return dir_ / name; }
    std::string Name() const { return Path("file").string(); }

    harness::TempDir dir_;
};

} // namespace

// For every pair of modes that exclude each other: the second thread waits while the first
// holds the file, gets in once it has closed, and never sleeps a retry step for it.
TEST_F(SharingGateTest, AConflictingOpenOfAnotherThreadGetsInWhenTheHolderCloses)
{
    struct TCase
    {
        std::uint8_t Held;
        std::uint8_t Wanted;
    };
    const TCase cases[] = {
        {kOpenReadWriteDenyAll, kOpenReadWriteDenyAll}, {kOpenReadWriteDenyAll, kOpenReadDenyWrite},
        {kOpenReadDenyWrite, kOpenReadWriteDenyAll},    {kOpenReadWriteDenyWrite, kOpenReadDenyWrite},
        {kOpenReadDenyWrite, kOpenReadWriteDenyWrite},
    };
    for (const TCase& c : cases)
    {
        const std::string which = std::to_string(c.Held) + " then " + std::to_string(c.Wanted);
        TFileHandle holder;
        ASSERT_EQ(OpenWaitingOutSharing(holder, Name(), TOpenAction::oaOpenExisting, c.Held, 0), feOk)
            << which;
        const std::uint64_t stepsBefore = SharingRetrySteps();
        std::atomic<bool> released{false};
        TWaitingOpen waiter(Name(), c.Wanted, kRetryForever, &released);
        std::this_thread::sleep_for(kHoldTime);
        EXPECT_FALSE(waiter.Done()) << which;
        released = true;
        holder.Close();
        EXPECT_EQ(waiter.Result(), feOk) << which;
        EXPECT_TRUE(waiter.AfterRelease()) << which;
        EXPECT_EQ(SharingRetrySteps(), stepsBefore) << which << ": it slept in steps instead of being let in";
        waiter.File().Close();
        EXPECT_EQ(SharingGateEntries(), 0u) << which;
    }
}

TEST_F(SharingGateTest, SharedOpensOfSeveralThreadsHoldTogether)
{
    TFileHandle mine;
    ASSERT_EQ(mine.Open(Name(), TOpenAction::oaOpenExisting, kOpenReadDenyWrite), feOk);
    TWaitingOpen other(Name(), kOpenReadDenyWrite, 0);
    EXPECT_EQ(other.Result(), feOk);
    EXPECT_EQ(SharingGateEntries(), 1u); // one file, two places
    // Deny-none takes no lock, and no place at the gate either.
    TFileHandle anyone;
    ASSERT_EQ(anyone.Open(Path("other").string(), TOpenAction::oaOpenOrCreate, kOpenReadDenyNone), feOk);
    EXPECT_EQ(SharingGateEntries(), 1u);
    other.File().Close();
    EXPECT_EQ(SharingGateEntries(), 1u);
    mine.Close();
    EXPECT_EQ(SharingGateEntries(), 0u);
}

// The gate is the process's own: a lock of another process is refused by the lock itself and
// waited out in retry steps, and the open gets in once that process lets go.
TEST_F(SharingGateTest, AnotherProcessHoldingTheFileIsWaitedOutInSteps)
{
    TFileHandle theirs;
    harness::HoldingProcess holder(
        [&] { return theirs.Open(Name(), TOpenAction::oaOpenExisting, kOpenReadWriteDenyAll) == feOk; });
    ASSERT_TRUE(holder.Holding());
    TFileHandle once;
    EXPECT_EQ(once.Open(Name(), TOpenAction::oaOpenExisting, kOpenReadDenyWrite), feSharingViolation);
    const std::uint64_t stepsBefore = SharingRetrySteps();
    TWaitingOpen waiter(Name(), kOpenReadDenyWrite, kRetryForever);
    std::this_thread::sleep_for(kHoldTime);
    EXPECT_FALSE(waiter.Done());
    EXPECT_GT(SharingRetrySteps(), stepsBefore);
    holder.Release();
    EXPECT_EQ(waiter.Result(), feOk);
    waiter.File().Close();
    EXPECT_EQ(SharingGateEntries(), 0u);
}

// A wait at the gate ends at once when the waiting session is being ended, and when its retry
// window has passed; the holder is still there either way, and the place in the queue goes.
TEST_F(SharingGateTest, AStopRequestOrTheEndOfTheWindowEndsAWaitAtTheGate)
{
    TFileHandle holder;
    ASSERT_EQ(holder.Open(Name(), TOpenAction::oaOpenExisting, kOpenReadWriteDenyAll), feOk);
    {
        TWaitingOpen stopped(Name(), kOpenReadDenyWrite, kRetryForever);
        std::this_thread::sleep_for(kHoldTime);
        EXPECT_FALSE(stopped.Done());
        stopped.Stop();
        EXPECT_EQ(stopped.Result(), feSharingViolation);
        EXPECT_FALSE(stopped.File().IsOpen());
    }
    {
        TWaitingOpen late(Name(), kOpenReadWriteDenyAll, 50);
        EXPECT_EQ(late.Result(), feSharingViolation);
        EXPECT_FALSE(late.File().IsOpen());
    }
    EXPECT_TRUE(holder.IsOpen());
    holder.Close();
    EXPECT_EQ(SharingGateEntries(), 0u);
    TFileHandle after;
    EXPECT_EQ(after.Open(Name(), TOpenAction::oaOpenExisting, kOpenReadWriteDenyAll), feOk);
}

// A thread that holds the file shared opens it shared again while another thread waits to write
// it: it gets in at once (the writer waits for this very thread, which would otherwise wait for
// the writer), and what would conflict with its own lock is refused at once.
TEST_F(SharingGateTest, AThreadsOwnLocksNeverMakeItWait)
{
    TFileHandle first;
    ASSERT_EQ(first.Open(Name(), TOpenAction::oaOpenExisting, kOpenReadDenyWrite), feOk);
    TWaitingOpen writer(Name(), kOpenReadWriteDenyAll, kRetryForever);
    std::this_thread::sleep_for(kHoldTime);
    ASSERT_FALSE(writer.Done());
    TFileHandle second;
    EXPECT_EQ(OpenWaitingOutSharing(second, Name(), TOpenAction::oaOpenExisting, kOpenReadDenyWrite, 60000),
              feOk);
    TFileHandle own;
    EXPECT_EQ(OpenWaitingOutSharing(own, Name(), TOpenAction::oaOpenExisting, kOpenReadWriteDenyWrite, 60000),
              feLockViolation);
    EXPECT_FALSE(writer.Done());
    first.Close();
    second.Close();
    EXPECT_EQ(writer.Result(), feOk);
}

// While an open waited, the name was given to another file: it opens what the name leads to
// now, as a retry of the open would, and never the file that went.
TEST_F(SharingGateTest, AnOpenThatWaitedOpensWhatTheNameLeadsToNow)
{
    MapDrive('S', dir_.Path().string());
    for (const std::string& name : {Name(), std::string("S:/FILE")})
    {
        harness::WriteFile(Path("file"), "old");
        TFileHandle holder;
        ASSERT_EQ(holder.Open(name, TOpenAction::oaOpenExisting, kOpenReadWriteDenyAll), feOk) << name;
        TWaitingOpen waiter(name, kOpenReadDenyWrite, kRetryForever);
        std::this_thread::sleep_for(kHoldTime);
        ASSERT_FALSE(waiter.Done()) << name;
        fs::rename(Path("file"), Path("gone"));
        harness::WriteFile(Path("file"), "new");
        holder.Close();
        ASSERT_EQ(waiter.Result(), feOk) << name;
        char bytes[8] = {};
        std::size_t got = 0;
        ASSERT_EQ(waiter.File().Read(bytes, sizeof bytes, got), feOk) << name;
        EXPECT_EQ(std::string(bytes, got), "new") << name;
        waiter.File().Close();
        fs::remove(Path("gone"));
        EXPECT_EQ(SharingGateEntries(), 0u) << name;
    }
}

// A handle moved to another thread takes its place with it and gives it up where it is
// closed; one that is destroyed open gives it up too.
TEST_F(SharingGateTest, APlaceGoesWithItsHandle)
{
    TFileHandle moved;
    std::thread([&] {
        TFileHandle opened;
        ASSERT_EQ(opened.Open(Name(), TOpenAction::oaOpenExisting, kOpenReadWriteDenyAll), feOk);
        moved = std::move(opened);
    }).join();
    EXPECT_EQ(SharingGateEntries(), 1u);
    TWaitingOpen waiter(Name(), kOpenReadWriteDenyAll, kRetryForever);
    std::this_thread::sleep_for(kHoldTime);
    EXPECT_FALSE(waiter.Done());
    moved.Close();
    EXPECT_EQ(waiter.Result(), feOk);
    {
        TFileHandle dropped = std::move(waiter.File());
    }
    EXPECT_EQ(SharingGateEntries(), 0u);
}

// A process made by fork has none of its parent's threads: it starts with a gate of its own,
// and its opens of the files the parent holds meet the parent's locks only.
TEST_F(SharingGateTest, AForkedChildStartsWithAGateOfItsOwn)
{
    TFileHandle held;
    ASSERT_EQ(held.Open(Name(), TOpenAction::oaOpenExisting, kOpenReadWriteDenyAll), feOk);
    harness::WriteFile(Path("free"), "x");
    const std::string free = Path("free").string();
    harness::HoldingProcess child([&] {
        TFileHandle mine;
        return SharingGateEntries() == 0 &&
               mine.Open(free, TOpenAction::oaOpenExisting, kOpenReadWriteDenyAll) == feOk &&
               SharingGateEntries() == 1;
    });
    EXPECT_TRUE(child.Holding());
    child.Release();
    EXPECT_EQ(SharingGateEntries(), 1u);
}
