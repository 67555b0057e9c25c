// LIST and NLST against the running daemon over real data connections: the long-line layout
// over a small tree (dates, sizes, share owner and bits, hidden and dot names), the option
// words, patterns and missing paths, the refusal, and the data connection's 425 cases.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/wait.hpp"

namespace
{

using namespace std::chrono_literals;
using harness::Daemon;
using harness::DaemonOptions;
using harness::DataConnection;
using harness::FtpClient;

const std::string k425 = "425 Can't open data connection.\r\n";
const std::string k226 = "226 Transfer complete.\r\n";

// tm_year counts from 1900, so 2024 arrives as 124. Local time is used here because SetTime also
// builds its file times in the local zone.
int CurrentYear()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

// tm_mon runs from 0 to 11; adding 1 gives 1 to 12, so December compares as 12 in PubListing.
int CurrentMonth()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_mon + 1;
}

/// Sets the last-write time of path to the local date and time given.
void SetTime(const std::filesystem::path& path, int year, int month, int day, int hour, int minute)
{
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    // A negative value makes mktime work out daylight saving for that date. With the zero left by
    // the initialiser, a June time could come out an hour off in zones that observe it.
    when.tm_isdst = -1;
    // The first entry is the access time, the second the modification time.
    const timespec times[2] = {{std::mktime(&when), 0}, {std::mktime(&when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

/// Drive C: holds ftp/pub (shared to owner ftpadministrator and group staff: rw-v-, r--v-,
/// r--v-) and ftp/pub/sub (a second share adding group w and everybody n); demo logs in and
/// starts in /ftp/pub/.
class ListingTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1); }

    void SetUp() override
    {
        year_ = CurrentYear();
        const auto pub = drive_ / "ftp/pub";
        std::filesystem::create_directories(pub / "sub");
        Write(pub / "readme.txt", std::string(1234, 'r'));
        Write(pub / "old.txt", std::string(123, 'o'));
        Write(pub / "future.txt", "f");
        Write(pub / "lastdec.txt", "123456789");
        Write(pub / "hidden.txt", "h");
        Write(pub / ".dotfile", "");
        Write(pub / "sub/inner.txt", "i");
        Write(pub / "big.bin", "");
        std::filesystem::resize_file(pub / "big.bin", 150000000); // sparse
        const char hidden[] = "0x2";
        ASSERT_EQ(::setxattr((pub / "hidden.txt").c_str(), "user.DOSATTRIB", hidden, sizeof hidden - 1, 0),
                  0);
        // A recent date, always in the past: an hour ago (on the first of January that may be
        // last December, which is shown with its time as well).
        const std::time_t recent = std::time(nullptr) / 60 * 60 - 3600;
        const timespec recentTimes[2] = {{recent, 0}, {recent, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (pub / "readme.txt").c_str(), recentTimes, 0), 0);
        std::tm recentLocal{};
        localtime_r(&recent, &recentLocal);
        char piece[32];
        std::strftime(piece, sizeof piece, " %b %d %H:%M ", &recentLocal);
        recentPiece_ = piece;
        SetTime(pub / "old.txt", year_ - 2, 3, 5, 10, 0);
        SetTime(pub / "future.txt", year_ + 1, 6, 1, 12, 0);
        SetTime(pub / "lastdec.txt", year_ - 1, 12, 24, 18, 30);
        for (const char* name : {"big.bin", ".dotfile", "hidden.txt", "sub", ".", ".."})
            SetTime(pub / name, year_ - 2, 3, 5, 10, 0);

        options_.ExtraConfig = "[drives]\r\nC: " + drive_.Path().string() + "\r\n";
    }

    // Each test calls this before Say or Passive, since daemon_ is null and client_ unconnected
    // until then. Accounts and shares go into the daemon's directory before the daemon is started.
    void Start()
    {
        daemon_ = std::make_unique<Daemon>(options_);
        Acct({"-au", "demo", "secret"});
        Acct({"-au", "ftpadministrator", "secret"});
        Acct({"-ag", "staff"});
        Acct({"-as", "C:/ftp/pub", "pub", "rw-v-r--v-r--v-", "1", "0"});
        // The 15 places form three groups of five: owner, group, everybody. Laid over pub's rw-v-
        // r--v- r--v-, this gives rw-v- rw-v- r--vn, as the "LIST -sF sub*" case expects; the dash
        // in the group's r place does not take r away.
        Acct({"-as", "C:/ftp/pub/sub", "sub", ".....-w.......n", "1", "0"});
        ASSERT_TRUE(daemon_->Start());
        ASSERT_TRUE(daemon_->Connect(client_));
        ASSERT_EQ(Say("USER demo"), "331 Password required for demo.\r\n");
        ASSERT_EQ(Say("PASS secret"), "230 User demo logged in.\r\n");
    }

    static void Write(const std::filesystem::path& path, const std::string& bytes)
    {
        // The temporary stream closes at the end of the statement, so no late flush can disturb a
        // time set afterwards.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    void Acct(const std::vector<std::string>& args)
    {
        const harness::RunResult result = harness::RunAcct(daemon_->Dir().Path(), args);
        ASSERT_EQ(result.ExitCode, 0) << result.Out;
    }

    // Reads a single reply. A transfer command has a second one, which Passive collects after the
    // data.
    std::string Say(const std::string& line)
    {
        EXPECT_TRUE(client_.SendLine(line));
        return client_.ReadReply().value_or("<no reply>");
    }

    /// PASV, connect, the command; the data received. The replies go to replies.
    std::string Passive(const std::string& command, std::string* replies = nullptr)
    {
        // The data connection is made before the command is sent, and the data is read to its end
        // between the opening and closing replies. Only the closing reply is checked here; callers
        // that care about the opening one pass replies.
        const std::optional<int> port = harness::PassivePort(Say("PASV"));
        EXPECT_TRUE(port);
        DataConnection data;
        EXPECT_TRUE(data.Connect(port.value_or(0)));
        const std::string opening = Say(command);
        const std::string received = data.ReadAll().value_or("<no data>");
        const std::string done = client_.ReadReply().value_or("<no reply>");
        if (replies)
            *replies = opening + done;
        EXPECT_EQ(done, k226) << command;
        return received;
    }

    std::string Line(const std::string& bits, const std::string& size, const std::string& date,
                     const std::string& name)
    {
        // Sizes are right-aligned in eight columns: "1234" gets four blanks, "150000000" none. The
        // comparison matters because 8 - 9 would wrap to a huge unsigned count. The owner appears
        // cut to its first eight characters.
        return bits + "ftpadmin staff    " + std::string(size.size() < 8 ? 8 - size.size() : 0, ' ') + size +
               date + name + "\r\n";
    }

    std::string Older(const std::string& monthDay, int year)
    {
        // Two blanks before the year make this as wide as the form with a time: " Mar 05  2023 "
        // and " Jan 05 09:07 " are both 14 characters.
        return " " + monthDay + "  " + std::to_string(year) + " ";
    }

    /// The long lines of /ftp/pub without options.
    std::string PubListing()
    {
        const std::string file = "-rw-r--r--   1 ";
        const std::string lastDec =
            CurrentMonth() < 12 ? std::string(" Dec 24 18:30 ") : Older("Dec 24", year_ - 1);
        return Line(file, "150000000", Older("Mar 05", year_ - 2), "big.bin") +
               Line(file, "1", Older("Jun 01", year_ + 1), "future.txt") +
               Line(file, "9", lastDec, "lastdec.txt") +
               Line(file, "123", Older("Mar 05", year_ - 2), "old.txt") +
               Line(file, "1234", recentPiece_, "readme.txt") +
               Line("drw-rw-r--   1 ", "0", Older("Mar 05", year_ - 2), "sub");
    }

    int year_ = 0;
    std::string recentPiece_; // readme.txt's date as a long line shows it
    // Members are destroyed in reverse order, so client_ and daemon_ go before the drive they work
    // on.
    harness::TempDir drive_;
    DaemonOptions options_;
    std::unique_ptr<Daemon> daemon_;
    FtpClient client_;
};

TEST_F(ListingTest, LongLinesShowShareOwnerGroupBitsSizesAndDates)
{
    Start();
    std::string replies;
    EXPECT_EQ(Passive("LIST", &replies), PubListing());
    EXPECT_EQ(replies, "150 Opening ASCII mode data connection for \"/ftp/pub\".\r\n" + k226);
    EXPECT_TRUE(daemon_->WaitForLog("Sent directory listing: \"C:/ftp/pub\""));
}

TEST_F(ListingTest, OptionWordsPatternsAndPaths)
{
    Start();
    const std::string all = PubListing();
    const std::string names = "big.bin\r\nfuture.txt\r\nlastdec.txt\r\nold.txt\r\nreadme.txt\r\nsub\r\n";
    const std::string dotDir = "drw-r--r--   1 ftpadmin staff           0";
    struct Case
    {
        std::string Command;
        std::string Expected;
    };
    const std::vector<Case> cases{
        {"NLST", names},
        {"NLST -l", all},
        {"LIST -C", all},
        {"LIST -L", all},
        {"LIST -", all},
        {"NLST -F", "big.bin\r\nfuture.txt\r\nlastdec.txt\r\nold.txt\r\nreadme.txt\r\nsub/\r\n"},
        {"NLST -a", ".\r\n..\r\n.dotfile\r\n" + names},
        {"NLST *.txt", "future.txt\r\nlastdec.txt\r\nold.txt\r\nreadme.txt\r\n"},
        {"NLST *.TXT", "future.txt\r\nlastdec.txt\r\nold.txt\r\nreadme.txt\r\n"},
        {"LIST readme.txt", Line("-rw-r--r--   1 ", "1234", recentPiece_, "readme.txt")},
        {"LIST /ftp/pub/old.txt", Line("-rw-r--r--   1 ", "123", Older("Mar 05", year_ - 2), "old.txt")},
        {"LIST -s old.txt", Line("-rw-v-r--v-r--v- ", "123", Older("Mar 05", year_ - 2), "old.txt")},
        {"LIST -sF sub*", Line("drw-v-rw-v-r--vn ", "0", Older("Mar 05", year_ - 2), "sub/")},
        {"LIST missing", ""},
        {"LIST hidden.txt", ""},
        {"LIST -l  -a", ""}, // the second word begins with a blank: it is the path " -a"
        {"NLST sub", "inner.txt\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Passive(c.Command), c.Expected) << c.Command;
    const std::string la = Passive("LIST -la");
    EXPECT_EQ(Passive("LIST -l -a"), la);
    EXPECT_EQ(la.rfind(dotDir, 0), 0U) << la;
    EXPECT_NE(la.find(".dotfile\r\n"), std::string::npos) << la;
    EXPECT_NE(la.find("d---------   1 ftpadmin staff           0"), std::string::npos)
        << la; // "..": no share
    std::string replies;
    Passive("LIST -l  -a", &replies);
    EXPECT_EQ(replies, "150 Opening ASCII mode data connection for \"/ftp/pub/ -a\".\r\n" + k226);
}

} // namespace
