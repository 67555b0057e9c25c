// The long-line layout byte for byte, with values that overflow their columns: a long owner
// name, a size of more than eight digits, a name that takes the line past 255 bytes, and
// dates at the ends of the range.
#include <string>

#include <gtest/gtest.h>

#include "session/listing.hpp"

namespace
{

plat::TDirEntry Entry(std::int64_t size, int year, int month, int day, int hour, int minute)
{
    plat::TDirEntry entry;
    entry.Size = size;
    entry.Year = year;
    entry.Month = month;
    entry.Day = day;
    entry.Hour = hour;
    entry.Minute = minute;
    return entry;
}

TEST(ListLine, ColumnsKeepTheirWidthsOrWidenWithoutCutting)
{
    const TListBits bits{0x0B, 0x09, 0x01}; // r w v, r v, r
    const std::string name(240, 'n');
    std::string out;
    AppendListLine(out, Entry(123456789012, 2026, 3, 5, 9, 7), ShortString(name), loLong, bits,
                   "administrator", "", TListNow{2026, 12, 1, 0, 0, 0});
    EXPECT_EQ(out, "-rw-r--r--   1 administ          123456789012 Mar 05 09:07 " + name + "\r\n");

    out.clear();
    AppendListLine(out, Entry(123, 2025, 12, 24, 18, 30), "x/", loLong | loShareBits, bits, "ftp", "staff",
                   TListNow{2026, 3, 1, 0, 0, 0});
    EXPECT_EQ(out, "-rw-v-r--v-r---- ftp      staff         123 Dec 24 18:30 x/\r\n");
}

struct DateCase
{
    int Year, Month, CurrentYear, CurrentMonth;
    std::string Piece;
};

TEST(ListLine, DatePieceRecentOrWithTheYear)
{
    const DateCase cases[] = {
        {2026, 3, 2026, 3, " Mar 05 09:07 "},  {2025, 12, 2026, 3, " Dec 05 09:07 "}, // within the last year
        {2025, 3, 2026, 3, " Mar 05  2025 "},  // a year ago to the month
        {2027, 1, 2026, 3, " Jan 05  2027 "},  // next year
        {12000, 6, 2026, 3, " Dec 31  9999 "}, // beyond four digits: the last date shown
    };
    for (const DateCase& c : cases)
        EXPECT_EQ(FormatDatePiece(Entry(0, c.Year, c.Month, 5, 9, 7), TListNow{c.CurrentYear, c.CurrentMonth, 31, 23, 59, 59}),
                  c.Piece)
            << c.Year << "-" << c.Month;
}

} // namespace
