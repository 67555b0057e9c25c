// Names as commands receive them and as listings show them: the command-line cleaning keeps
// national letters at the ends of a line, the names STOR and MKD may create, CR and LF in
// listed names, and the date piece of an entry later than now.
#include <string>

#include <gtest/gtest.h>

#include "session/commands.hpp"
#include "session/listing.hpp"
#include "session/paths.hpp"

namespace
{

struct TLineCase
{
    std::string Received;
    std::string Cleaned;
};

TEST(CleanLine, TrimsControlBytesAtTheEndsAndKeepsEveryOtherByte)
{
    const TLineCase cases[] = {
        {"DELE caf\xC3\xA9", "DELE caf\xC3\xA9"},             // national letters at the end stay
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},           // and at the front
        {"STOR r\xE9sum\xE9", "STOR r\xE9sum\xE9"},           // single-byte code pages too
        {"\x01\x1F" "NOOP\x1F\x02", "NOOP"},                 // control bytes at both ends go
        {"RETR a\tb\rc", "RETR a\tb\rc"},                      // inside the line they stay
        {"NOOP \x7F", "NOOP \x7F"},                            // DEL is no control byte here
        {" NOOP ", " NOOP "},                                  // blanks are not removed
        {"\xFF", "\xFF"},                                      // a line of one high byte
        {"\r\n\x05", ""},                                      // control bytes only
        {"", ""},
    };
    for (const TLineCase& c : cases)
        EXPECT_EQ(std::string(CleanLine(ShortString(c.Received)).view()), c.Cleaned) << c.Received;
}

struct TNameCase
{
    std::string Path;
    bool Creatable;
};

TEST(CreatableName, LineEndsNulAndWildcardsInTheLastComponentAreRefused)
{
    const TNameCase cases[] = {
        {"C:/up/file.txt", true},
        {"C:/up/caf\xC3\xA9", true},
        {"C:/up/with blank", true},
        {"C:/dir*x/file", true}, // an existing directory's name creates nothing
        {"C:/up/a\rb", false},
        {"C:/up/a\nb", false},
        {"C:/up/\r", false},
        {std::string("C:/up/a\0b", 9), false},
        {"C:/up/*.txt", false},
        {"C:/up/file?", false},
        {"a*", false},
        {"C:/up/a\r/b", true},
    };
    for (const TNameCase& c : cases)
        EXPECT_EQ(IsCreatableName(ShortString(c.Path)), c.Creatable) << c.Path;
}

TEST(ListedName, LineEndsShowAsQuestionMarks)
{
    EXPECT_EQ(std::string(ListedName("a\r\n-rw-r--r--   1 x y 1 Jan 01 00:00 fake").view()),
              "a?" "?-rw-r--r--   1 x y 1 Jan 01 00:00 fake");
    EXPECT_EQ(std::string(ListedName("\nx\r").view()), "?x?");
    EXPECT_EQ(std::string(ListedName("caf\xC3\xA9\ttab").view()), "caf\xC3\xA9\ttab");
}

plat::TDirEntry Dated(int year, int month, int day, int hour, int minute, int second)
{
    plat::TDirEntry entry;
    entry.Year = year;
    entry.Month = month;
    entry.Day = day;
    entry.Hour = hour;
    entry.Minute = minute;
    entry.Second = second;
    return entry;
}

struct TDateCase
{
    plat::TDirEntry Entry;
    std::string Piece;
};

TEST(ListDate, LaterThanNowShowsTheYear)
{
    const TListNow now{2026, 12, 16, 10, 30, 20};
    const TDateCase cases[] = {
        {Dated(2026, 12, 31, 10, 0, 0), " Dec 31  2026 "},  // later this year
        {Dated(2026, 12, 16, 10, 31, 0), " Dec 16  2026 "}, // a minute from now
        {Dated(2026, 12, 16, 10, 30, 21), " Dec 16  2026 "}, // a second from now
        {Dated(2026, 12, 16, 10, 30, 20), " Dec 16 10:30 "}, // now
        {Dated(2026, 12, 16, 10, 29, 59), " Dec 16 10:29 "},
        {Dated(2026, 1, 1, 0, 0, 0), " Jan 01 00:00 "},
        {Dated(2025, 12, 24, 18, 30, 0), " Dec 24  2025 "}, // a year back to the month
        {Dated(2027, 1, 5, 9, 7, 0), " Jan 05  2027 "},
    };
    for (const TDateCase& c : cases)
        EXPECT_EQ(FormatDatePiece(c.Entry, now), c.Piece) << c.Piece;

    // Earlier this year the month rule of last year still holds.
    const TListNow march{2026, 3, 10, 12, 0, 0};
    EXPECT_EQ(FormatDatePiece(Dated(2025, 12, 24, 18, 30, 0), march), " Dec 24 18:30 ");
    EXPECT_EQ(FormatDatePiece(Dated(2025, 3, 24, 18, 30, 0), march), " Mar 24  2025 ");
    EXPECT_EQ(FormatDatePiece(Dated(2026, 3, 11, 0, 0, 0), march), " Mar 11  2026 ");
}

} // namespace
