// The usage log: the fixed-width line format byte for byte, and appends from many threads.
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/usage_log.hpp"
#include "tests/harness/log_stamp.hpp"
#include "tests/harness/process.hpp"

namespace
{

// Checks usage-log lines at two levels. The format cases pass fixed times to FormatUsageLogLine
// and compare the complete text. The file tests let WriteUsageLogLine stamp its own time, so they
// check the stamp by shape and compare what follows its 12 characters. Since that function is
// given no path, the fixture moves into a temporary directory first and reads the log from there.
struct FormatCase
{
    const char* Name;
    int Hour, Minute, Day, Month;
    std::int32_t Socket;
    std::string User;
    std::string Text;
    std::string Expected;
};

/// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FormatCase& c, std::ostream* out)
{
    *out << c.Name;
}

class UsageLogFormatTest : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P(UsageLogFormatTest, GoldenLine)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(FormatUsageLogLine(c.Hour, c.Minute, c.Day, c.Month, c.Socket, c.User, c.Text).str(),
              c.Expected);
}

// Longer than a whole line may be, so the cut at 255 shows.
const std::string kLongText(300, 'm');

// Time, date, a four-digit socket and an eight-character name, with a blank after each, put the
// text at offset 26. A line holds 255 characters, leaving 229 for the long message. Control bytes
// are turned into their shown form before the name is cut, so the cut may split one: the name in
// ControlBytesInNameAndText ends in a lone ^.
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
        // Client bytes cannot drive a terminal or start a line: they are shown, and the name
        // column stays eight wide however long the shown form of the name is.
        FormatCase{"ControlBytesInNameAndText", 8, 0, 1, 2, 3, "a\x1b]0;x\x07\x1b[2J",
                   "Login attempt by a\x1b]0;x\x07\x1b[2J",
                   "08:00 01/02 0003 a^[]0;x^ Login attempt by a^[]0;x^G^[[2J"},
        FormatCase{"LineEndsInName", 8, 0, 1, 2, 3, "e\r\nv", "Wrong password entered for e\r\nv",
                   "08:00 01/02 0003 e^M^Jv   Wrong password entered for e^M^Jv"},
        FormatCase{"EightBitControls", 8, 0, 1, 2, 3, "\x9b" "2J", "x\x9b" "2J\xc2\x9b\x85 \xc3\x85 \xe5",
                   "08:00 01/02 0003 <9B>2J   x<9B>2J^[[<85> \xc3\x85 \xe5"},
        FormatCase{"EmptyMessage", 10, 10, 10, 10, 10, "dave", "", "10:10 10/10 0010 dave     "}),
    [](const auto& info) { return std::string(info.param.Name); });

using harness::IsStamp;

std::vector<std::string> SplitCrLf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits only at the full CR LF pair, so a bare line feed stays inside its line and spoils the
    // comparison there.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    // After the last pair, start must be at the end of the text; anything left over is an
    // unfinished line.
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    return lines;
}

/// Runs the test body with the current directory in a temporary directory.
class UsageLogFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Remembered so that TearDown can go back. That happens before dir_ is destroyed, so the
        // temporary directory is not the current one when it goes away.
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.Path());
    }
    void TearDown() override { std::filesystem::current_path(old_); }

    std::string LogText() const
    {
        // Binary mode keeps the CR LF pairs as written.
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
    const std::vector<std::string> lines = SplitCrLf(LogText());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(IsStamp(lines[0])) << lines[0];
    EXPECT_EQ(lines[0].substr(12), "0012 anonymou Login attempt by anonymous");
    EXPECT_TRUE(IsStamp(lines[1])) << lines[1];
    // Err is followed by its blank, eight blanks for the empty name and one more, which makes ten.
    // The text then starts at 12 + 3 + 10 = 25, so 230 characters fit.
    EXPECT_EQ(lines[1].substr(12), "Err" + std::string(10, ' ') + std::string(230, 'q'));
}

// Every thread writes its own number as the socket, in the name and as the repeated letter, so
// pieces of two lines mixed together cannot agree.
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
    // The log is read only after all writers have ended.
    for (auto& w : writers)
        w.join();
    std::array<std::vector<bool>, kThreads> seen;
    seen.fill(std::vector<bool>(kLines, false));
    for (const std::string& line : SplitCrLf(LogText()))
    {
        ASSERT_TRUE(IsStamp(line)) << line;
        const std::string rest = line.substr(12);
        ASSERT_GE(rest.size(), 4u);
        // The socket column is four digits wide and thread numbers stay below 8, so its last digit
        // is the thread number.
        const int t = rest[3] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // user3 fills five of the eight name columns; three blanks of padding and the separator
        // make the four blanks before the text.
        const std::string head = "000" + std::to_string(t) + " user" + std::to_string(t) + "    line ";
        ASSERT_EQ(rest.substr(0, head.size()), head) << line;
        const std::size_t blank = rest.find(' ', head.size());
        const int i = std::stoi(rest.substr(head.size(), blank - head.size()));
        ASSERT_TRUE(i >= 0 && i < kLines) << line;
        EXPECT_EQ(rest.substr(blank + 1), std::string(100, static_cast<char>('a' + t))) << line;
        // A line seen twice fails here, and a lost one fails in the last loop, so each of the 8 *
        // 40 lines must appear exactly once.
        EXPECT_FALSE(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)]) << line;
        seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)] = true;
    }
    for (const auto& lines : seen)
        for (bool s : lines)
            EXPECT_TRUE(s);
}

} // namespace
