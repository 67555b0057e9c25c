// The build time and date as both programs' title lines show it.
#include "support/build_stamp.hpp"

#include <array>
#include <string_view>

#include "support/strings.hpp"

namespace
{
// Read in both directions: FormatStamp indexes it by month - 1, BuildStamp searches it for the
// month text of __DATE__, so order and spelling must both stay.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view OrdinalSuffix(int day)
{
    // Tested before the last digit, which would otherwise turn 11 into "11st"; 21 falls through
    // and gives "21st".
    if (day % 100 >= 11 && day % 100 <= 13)
        return "th";
    switch (day % 10)
    {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
    }
}
} // namespace

ShortString FormatStamp(int hour, int minute, int day, int month, int year)
{
    ShortString s = IntToStrPad(hour, 2);
    s += ":";
    s += IntToStrPad(minute, 2);
    s += ", ";
    s += IntToStrPad(day, 0);
    s += OrdinalSuffix(day);
    s += " ";
    // The range check keeps a month such as 0 or 13 from indexing outside the table.
    s += (month >= 1 && month <= 12) ? kMonths[static_cast<std::size_t>(month - 1)] : std::string_view("???");
    s += " ";
    s += IntToStrPad(year, 4);
    return s;
}

// The macros expand when this source file is compiled, so rebuilding other files alone leaves the
// stamp unchanged.
ShortString BuildStamp()
{
    // __DATE__ is "Mmm dd yyyy" (day padded with a blank), __TIME__ is "hh:mm:ss".
    constexpr std::string_view date = __DATE__;
    constexpr std::string_view time = __TIME__;
    int month = 1;
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (date.substr(0, 3) == kMonths[i])
            month = static_cast<int>(i) + 1;
    // For days 1 to 9 this passes a blank and a digit, such as " 1".
    const int day = StrToIntDef0(date.substr(4, 2));
    const int year = StrToIntDef0(date.substr(7, 4));
    const int hour = StrToIntDef0(time.substr(0, 2));
    const int minute = StrToIntDef0(time.substr(3, 2));
    return FormatStamp(hour, minute, day, month, year);
}
