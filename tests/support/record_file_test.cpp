// The file object on real files: text lines, whole records, appending, positions, and opens
// that wait while another thread or process holds the file in a conflicting sharing mode.
#include "support/record_file.hpp"


#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/cancel.hpp"
#include "tests/harness/file_io.hpp"
#include "tests/harness/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

using harness::ReadFile;
using harness::WriteFile;

/// Every line ReadLine gives for a file holding text, and ReadLine's result after them.
std::vector<std::string> LinesOf(const fs::path& path, const std::string& text)
{
    WriteFile(path, text);
    TRecordFile file;
    file.Init(path.string(), kOpenReadDenyWrite, 1, 0);
    EXPECT_TRUE(file.OpenExisting());
    std::vector<std::string> lines;
    ShortString line;
    for (int guard = 0; guard < 100 && file.ReadLine(line); ++guard)
        lines.push_back(line.str());
    file.Close();
    return lines;
}

/// Runs an open on a thread of its own; Done tells when it has returned.
class TBackgroundOpen
{
public:
    TBackgroundOpen(const fs::path& path, std::uint8_t mode, bool replace)
        : thread_([this, path, mode, replace](std::stop_token stop) {
              SetThreadStopToken(stop);
              file_.Init(path.string(), mode, 1, kRetryForever);
              result_ = replace ? file_.CreateOrReplace() : file_.OpenOrCreate();
              done_ = true;
          })
    {
    }
    bool Done() const { return done_; }
    /// Waits (at most a generous limit) for the open to return; its result.
    bool Result()
    {
        for (int i = 0; i < 2000 && !done_; ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(done_.load()) << "the open never returned";
        return result_;
    }
    void Stop() { thread_.request_stop(); }
    TRecordFile& File() { return file_; }
    ~TBackgroundOpen()
    {
        thread_.request_stop();
        thread_.join();
    }

private:
    TRecordFile file_;
    std::atomic<bool> done_{false};
    bool result_ = false;
    std::jthread thread_;
};

/// Long enough that a wrongly granted open would have returned by then.
constexpr auto kHoldTime = 150ms;

} // namespace

class RecordFileTest : public ::testing::Test
{
protected:
    fs::path Path(const std::string& name) const { return dir_ / name; }
    harness::TempDir dir_;
};

TEST_F(RecordFileTest, ReadLineSplitsTextLines)
{
    const std::string line300(300, 'x');
    struct Case
    {
        std::string Text;
        std::vector<std::string> Lines;
    };
    const Case cases[] = {
        {"abc\r\ndef", {"abc", "def"}},
        {"abc\ndef\n", {"abc", "def"}},
        {"\r\n\nx", {"", "", "x"}},
        {"a\rb\r\nc\r", {"a\rb", "c\r"}}, // only a CR right before the LF is removed
        {line300, {std::string(255, 'x'), std::string(45, 'x')}},
        // A line end cut off from its 255 bytes comes back as an empty line of its own.
        {std::string(255, 'y') + "\r\nz", {std::string(255, 'y'), "", "z"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinesOf(Path("lines.txt"), c.Text), c.Lines) << c.Text.substr(0, 20);
}

TEST_F(RecordFileTest, ReadLineAndAppendLineNeedRecordSizeOne)
{
    WriteFile(Path("rec"), "abc\r\n");
    TRecordFile file;
    file.Init(Path("rec").string(), kOpenReadWriteDenyAll, 16, 0);
    ASSERT_TRUE(file.OpenExisting());
    ShortString line = "unchanged";
    EXPECT_FALSE(file.ReadLine(line));
    EXPECT_EQ(line, "unchanged");
    EXPECT_FALSE(file.AppendLine("more"));
    file.Close();
    EXPECT_EQ(ReadFile(Path("rec")), "abc\r\n");
}

TEST_F(RecordFileTest, BlockReadCountsWholeRecords)
{
    WriteFile(Path("forty"), std::string(40, 'r'));
    TRecordFile file;
    file.Init(Path("forty").string(), kOpenReadDenyWrite, 16, 0);
    ASSERT_TRUE(file.OpenExisting());
    EXPECT_EQ(file.FileSize(), 2);
    char buffer[160];
    std::int32_t count = 10;
    EXPECT_TRUE(file.BlockRead(buffer, count));
    EXPECT_EQ(count, 2);
    count = 10;
    EXPECT_FALSE(file.BlockRead(buffer, count));
    EXPECT_EQ(count, 0);
    file.Seek(1);
    EXPECT_EQ(file.FilePos(), 1);
    EXPECT_FALSE(file.Eof());
    EXPECT_TRUE(file.ReadRecord(buffer));
    EXPECT_TRUE(file.Eof());
    file.Close();
}

TEST_F(RecordFileTest, AShortRecordAtTheEndReadsAsTheEnd)
{
    WriteFile(Path("forty"), std::string(16, 'a') + std::string(16, 'b') + std::string(8, 'c'));
    TRecordFile file;
    file.Init(Path("forty").string(), kOpenReadDenyWrite, 16, 0);
    ASSERT_TRUE(file.OpenExisting());
    char record[16];
    EXPECT_TRUE(file.ReadRecord(record));
    EXPECT_TRUE(file.ReadRecord(record));
    EXPECT_EQ(std::string(record, 16), std::string(16, 'b'));
    EXPECT_FALSE(file.ReadRecord(record));
    EXPECT_EQ(file.LastError, 0);
    EXPECT_EQ(file.FilePos(), 2) << "the short record must leave the position where it was";
    // The short record grows whole: the next read finds it, from where the last one ended.
    {
        std::ofstream more(Path("forty"), std::ios::binary | std::ios::app);
        more << std::string(8, 'c');
    }
    EXPECT_TRUE(file.ReadRecord(record));
    EXPECT_EQ(std::string(record, 16), std::string(16, 'c'));
    file.Seek(0);
    EXPECT_TRUE(file.ReadRecord(record));
    EXPECT_EQ(std::string(record, 16), std::string(16, 'a'));
    file.Close();
}

TEST_F(RecordFileTest, LinesReadAfterAnotherHolderAppendedThem)
{
    WriteFile(Path("shared.txt"), "one\r\n");
    TRecordFile reader;
    reader.Init(Path("shared.txt").string(), kOpenReadDenyNone, 1, 0);
    ASSERT_TRUE(reader.OpenExisting());
    ShortString line;
    ASSERT_TRUE(reader.ReadLine(line));
    EXPECT_EQ(line, "one");
    EXPECT_TRUE(reader.Eof());
    EXPECT_FALSE(reader.ReadLine(line));
    {
        std::ofstream writer(Path("shared.txt"), std::ios::binary | std::ios::app);
        writer << "two\r\nthree\r\n";
    }
    EXPECT_FALSE(reader.Eof());
    ASSERT_TRUE(reader.ReadLine(line));
    EXPECT_EQ(line, "two");
    ASSERT_TRUE(reader.ReadLine(line));
    EXPECT_EQ(line, "three");
    EXPECT_FALSE(reader.ReadLine(line));
    reader.Close();
    EXPECT_EQ(ReadFile(Path("shared.txt")), "one\r\ntwo\r\nthree\r\n");
}

TEST_F(RecordFileTest, RecordsAreWrittenPositionedAndTruncated)
{
    TRecordFile file;
    file.Init(Path("records").string(), kOpenReadWriteDenyAll, 16, kRetryForever);
    ASSERT_TRUE(file.OpenOrCreate());
    char records[3][16];
    for (int i = 0; i < 3; ++i)
        std::fill(std::begin(records[i]), std::end(records[i]), static_cast<char>('a' + i));
    std::int32_t count = 3;
    ASSERT_TRUE(file.BlockWrite(records, count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(file.FilePos(), 3);
    file.Seek(1);
    EXPECT_EQ(file.FileSize(), 3);
    EXPECT_EQ(file.FilePos(), 1) << "FileSize must keep the position";
    char one[16];
    std::fill(std::begin(one), std::end(one), 'Z');
    ASSERT_TRUE(file.WriteRecord(one)); // overwrites record 1
    file.Truncate();                    // cuts after record 1
    EXPECT_EQ(file.FileSize(), 2);
    file.SeekEnd();
    EXPECT_EQ(file.FilePos(), 2);
    file.Close();
    EXPECT_EQ(file.LastError, 0);
    EXPECT_FALSE(file.IsOpen);
    EXPECT_EQ(ReadFile(Path("records")), std::string(16, 'a') + std::string(16, 'Z'));
}

TEST_F(RecordFileTest, ADeviceWithoutLengthReadsAsEmpty)
{
    // A device node named as a text file has no length: it ends at once, however much it
    // would give (a stream without end here).
    TRecordFile file;
    file.Init(ShortString("/dev/zero"), kOpenReadDenyNone, 1, 0);
    ASSERT_TRUE(file.OpenExisting());
    EXPECT_TRUE(file.Eof());
    ShortString line = "unchanged";
    EXPECT_FALSE(file.ReadLine(line));
    EXPECT_EQ(line, "unchanged");
    char record[16];
    TRecordFile records;
    records.Init(ShortString("/dev/zero"), kOpenReadDenyNone, 16, 0);
    ASSERT_TRUE(records.OpenExisting());
    EXPECT_FALSE(records.ReadRecord(record));
}

TEST_F(RecordFileTest, AWriteAtARecordLeavesThePosition)
{
    WriteFile(Path("three"), std::string(16, 'a') + std::string(16, 'b') + std::string(16, 'c'));
    TRecordFile file;
    file.Init(Path("three").string(), kOpenReadWriteDenyAll, 16, 0);
    ASSERT_TRUE(file.OpenExisting());
    file.Seek(1);
    const std::string z(16, 'Z');
    ASSERT_TRUE(file.WriteRecordAt(2, z.data()));
    ASSERT_TRUE(file.WriteRecordAt(3, z.data())); // at the end: appends
    EXPECT_EQ(file.FilePos(), 1);
    char record[16];
    ASSERT_TRUE(file.ReadRecord(record));
    EXPECT_EQ(std::string(record, 16), std::string(16, 'b'));
    ASSERT_TRUE(file.ReadRecord(record));
    EXPECT_EQ(std::string(record, 16), z);
    file.Close();
    EXPECT_EQ(ReadFile(Path("three")), std::string(16, 'a') + std::string(16, 'b') + z + z);
}

TEST_F(RecordFileTest, AppendLineWritesAtTheEndWithCrLf)
{
    WriteFile(Path("log"), "first\r\n");
    TRecordFile file;
    file.Init(Path("log").string(), kOpenReadWriteDenyAll, 1, kRetryForever);
    ASSERT_TRUE(file.OpenOrCreate());
    file.Seek(0);
    EXPECT_TRUE(file.AppendLine("second"));
    EXPECT_TRUE(file.AppendLine(""));
    file.Close();
    EXPECT_EQ(ReadFile(Path("log")), "first\r\nsecond\r\n\r\n");
}

TEST_F(RecordFileTest, OpenActions)
{
    TRecordFile file;
    file.Init(Path("new").string(), kOpenReadWriteDenyAll, 1, 0);
    EXPECT_FALSE(file.OpenExisting());
    EXPECT_EQ(file.LastError, plat::feFileNotFound);
    EXPECT_FALSE(file.IsOpen);
    ASSERT_TRUE(file.OpenOrCreate());
    EXPECT_EQ(file.LastError, 0);
    EXPECT_TRUE(file.AppendLine("keep"));
    file.Close();
    ASSERT_TRUE(file.OpenOrCreate());
    EXPECT_EQ(file.FileSize(), 6);
    file.Close();
    ASSERT_TRUE(file.CreateOrReplace());
    EXPECT_EQ(file.FileSize(), 0);
    // Init for another file lets go of the one still open, and opens nothing.
    file.Init(Path("other").string(), kOpenReadDenyWrite, 1, 0);
    EXPECT_FALSE(file.IsOpen);
    EXPECT_FALSE(fs::exists(Path("other")));
    TRecordFile again;
    again.Init(Path("new").string(), kOpenReadWriteDenyAll, 1, 0);
    EXPECT_TRUE(again.OpenExisting());
}

TEST_F(RecordFileTest, CloseOnANeverOpenedObjectClearsLastError)
{
    TRecordFile file;
    file.Init(Path("none").string(), kOpenReadDenyWrite, 1, 0);
    EXPECT_FALSE(file.OpenExisting());
    EXPECT_NE(file.LastError, 0);
    file.Close();
    EXPECT_EQ(file.LastError, 0);
    EXPECT_FALSE(file.IsOpen);
}

TEST_F(RecordFileTest, LongNamesAreCutAt254)
{
    TRecordFile file;
    file.Init(ShortString(std::string(255, 'n')), kOpenReadDenyWrite, 1, 0);
    EXPECT_EQ(file.FileName.size(), 254u);
}

TEST_F(RecordFileTest, SecondExclusiveOpenWaitsForTheFirstClose)
{
    TRecordFile first;
    first.Init(Path("shared").string(), kOpenReadWriteDenyAll, 1, kRetryForever);
    ASSERT_TRUE(first.OpenOrCreate());
    TBackgroundOpen second(Path("shared"), kOpenReadWriteDenyAll, false);
    std::this_thread::sleep_for(kHoldTime);
    EXPECT_FALSE(second.Done()) << "the second open must wait while the first holds the file";
    first.Close();
    EXPECT_TRUE(second.Result());
    EXPECT_TRUE(second.File().IsOpen);
}

TEST_F(RecordFileTest, ReadersDoNotWaitForReaders)
{
    WriteFile(Path("read"), "x");
    TRecordFile a;
    TRecordFile b;
    a.Init(Path("read").string(), kOpenReadDenyWrite, 1, 0);
    b.Init(Path("read").string(), kOpenReadDenyWrite, 1, 0);
    ASSERT_TRUE(a.OpenExisting());
    EXPECT_TRUE(b.OpenExisting());
    // A writer does not get in while they read, and gives up when its window has passed. It runs
    // on a thread of its own: this thread holds the readers, and would not wait for itself.
    TRecordFile w;
    w.Init(Path("read").string(), kOpenReadWriteDenyWrite, 1, 30);
    bool opened = true;
    std::thread([&] { opened = w.OpenExisting(); }).join();
    EXPECT_FALSE(opened);
    EXPECT_EQ(w.LastError, plat::feSharingViolation);
}

TEST_F(RecordFileTest, CreateOrReplaceWaitsAndLeavesTheHeldFileIntact)
{
    WriteFile(Path("download"), "being read");
    TRecordFile reader;
    reader.Init(Path("download").string(), kOpenReadDenyWrite, 1, 0);
    ASSERT_TRUE(reader.OpenExisting());
    TBackgroundOpen upload(Path("download"), kOpenReadWriteDenyWrite, true);
    std::this_thread::sleep_for(kHoldTime);
    EXPECT_FALSE(upload.Done());
    EXPECT_EQ(ReadFile(Path("download")), "being read");
    reader.Close();
    EXPECT_TRUE(upload.Result());
    EXPECT_EQ(ReadFile(Path("download")), "");
}

TEST_F(RecordFileTest, AStopRequestEndsAWaitingOpen)
{
    TRecordFile holder;
    holder.Init(Path("held").string(), kOpenReadWriteDenyAll, 1, 0);
    ASSERT_TRUE(holder.OpenOrCreate());
    TBackgroundOpen waiter(Path("held"), kOpenReadWriteDenyAll, false);
    std::this_thread::sleep_for(kHoldTime);
    EXPECT_FALSE(waiter.Done());
    waiter.Stop();
    EXPECT_FALSE(waiter.Result());
    EXPECT_FALSE(waiter.File().IsOpen);
    EXPECT_EQ(waiter.File().LastError, plat::feSharingViolation);
    holder.Close(); // lets a waiter that ignored the stop finish, so the test ends either way
}

// Only another holder's sharing mode is worth waiting for: a name that can never open fails at
// once, even with a retry window that never runs out. Each fixture refuses root as well.
TEST_F(RecordFileTest, OpensThatCanNeverSucceedFailAtOnce)
{
    fs::create_directory(Path("a directory"));
    ASSERT_TRUE(harness::MakeSocketFile(Path("a socket")));
    WriteFile(Path("read-only"), "x");
    fs::permissions(Path("read-only"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    for (const char* name : {"a directory", "a socket", "read-only"})
    {
        TBackgroundOpen open(Path(name), kOpenReadWriteDenyAll, false);
        EXPECT_FALSE(open.Result()) << name;
        EXPECT_NE(open.File().LastError, plat::feSharingViolation) << name;
        EXPECT_NE(open.File().LastError, plat::feOk) << name;
    }
}

TEST_F(RecordFileTest, AnotherProcessHoldingTheFileMakesTheOpenWait)
{
    WriteFile(Path("users"), "record");
    TRecordFile held;
    held.Init(Path("users").string(), kOpenReadWriteDenyAll, 1, 0);
    harness::HoldingProcess holder([&] { return held.OpenExisting(); });
    ASSERT_TRUE(holder.Holding());
    TBackgroundOpen reader(Path("users"), kOpenReadDenyWrite, false);
    std::this_thread::sleep_for(kHoldTime);
    EXPECT_FALSE(reader.Done());
    holder.Release();
    EXPECT_TRUE(reader.Result());
}
