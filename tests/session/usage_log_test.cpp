// The usage log: the fixed-width line format byte for byte, and appends from many threads.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/usage_log.hpp"
#include "tests/harness/process.hpp"

namespace
{

struct FormatCase
{
    const char* Name;
    int Hour, Minute, Day, Month;
    std::int32_t Socket;
    std::string User;
    std::string Text;
    std::string Expected;
};

class UsageLogFormatTest : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P(UsageLogFormatTest, GoldenLine)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(FormatUsageLogLine(c.Hour, c.Minute, c.Day, c.Month, c.Socket, c.User, c.Text).str(),
              c.Expected);
}

const std::string kLongText(300, 'm');

INSTANTIATE_TEST_SUITE_P(
    Lines, UsageLogFormatTest,
    ::testing::Values(
        FormatCase{"NameCutToEight", 14, 3, 25, 10, 12, "anonymous", "Login attempt by anonymous",
                   "14:03 25/10 0012 anonymou Login attempt by anonymous"},
        FormatCase{"NoUserYet", 0, 0, 1, 1, 5, "", "Connection from localhost [127.0.0.1]",
                   "00:00 01/01 0005          Connection from localhost [127.0.0.1]"},
        FormatCase{"ShortNamePadded", 23, 59, 31, 12, 9999, "bob", "Timeout",
                   "23:59 31/12 9999 bob      Timeout"},
        FormatCase{"TwelveCharacterName", 9, 7, 3, 4, 7, "abcdefghijkl", "x", "09:07 03/04 0007 abcdefgh x"},
        // More than four digits: "Err", so the line is one character shorter.
        FormatCase{"SocketBeyondFourDigits", 12, 0, 2, 2, 12345, "ann", "User logged out",
                   "12:00 02/02 Err ann      User logged out"},
        FormatCase{"LongMessageCutAt255", 1, 2, 3, 4, 42, "carol", kLongText,
                   "01:02 03/04 0042 carol    " + std::string(255 - 26, 'm')},
        FormatCase{"EmptyMessage", 10, 10, 10, 10, 10, "dave", "", "10:10 10/10 0010 dave     "}),
    [](const auto& info) { return std::string(info.param.Name); });

/// Runs the test body with the current directory in a temporary directory.
class UsageLogFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.Path());
    }
    void TearDown() override { std::filesystem::current_path(old_); }

    std::string LogText() const
    {
        std::ifstream in(dir_ / "vuskduse.log", std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    harness::TempDir dir_;
    std::filesystem::path old_;
};

TEST_F(UsageLogFileTest, CreatesTheLogAndAppendsLinesWithCrLf)
{
    WriteUsageLogLine(12, "anonymous", "Login attempt by anonymous");
    WriteUsageLogLine(12345, "", std::string(300, 'q'));
    const std::string text = LogText();
    const std::regex expected("\\d\\d:\\d\\d \\d\\d/\\d\\d 0012 anonymou Login attempt by anonymous\r\n"
                              "\\d\\d:\\d\\d \\d\\d/\\d\\d Err {10}q{230}\r\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(UsageLogFileTest, LinesOfManyThreadsStayWhole)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                WriteUsageLogLine(t, "user" + std::to_string(t),
                                  "line " + std::to_string(i) + " " +
                                      std::string(100, static_cast<char>('a' + t)));
        });
    for (auto& w : writers)
        w.join();
    std::istringstream in(LogText());
    const std::regex line("\\d\\d:\\d\\d \\d\\d/\\d\\d 000(\\d) user(\\d)    line \\d+ ([a-h])\\3{99}\r");
    std::string text;
    int count = 0;
    while (std::getline(in, text))
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        EXPECT_EQ(m[1], m[2]);
        EXPECT_EQ(m[3].str()[0], static_cast<char>('a' + (m[1].str()[0] - '0')));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

} // namespace
