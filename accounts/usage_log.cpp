// The usage log vuskduse.log: line format and the append of one line per open.
#include "accounts/usage_log.hpp"

#include <ctime>

#include "support/record_file.hpp"
#include "support/strings.hpp"

namespace
{
constexpr std::size_t kTimeWidth = 2;   // hour, minute, day, month: two digits each
constexpr std::size_t kSocketWidth = 4; // control socket number
constexpr std::size_t kUserWidth = 8;   // user name, cut or padded with blanks
} // namespace

ShortString FormatUsageLogLine(int hour, int minute, int day, int month, std::int32_t ctlSocket,
                               const ShortString& userName, const ShortString& text)
{
    ShortString line;
    line += IntToStrPad(hour, kTimeWidth);        // hh
    line += ':';                                  //
    line += IntToStrPad(minute, kTimeWidth);      // mm
    line += ' ';                                  //
    line += IntToStrPad(day, kTimeWidth);         // dd
    line += '/';                                  //
    line += IntToStrPad(month, kTimeWidth);       // mm
    line += ' ';                                  //
    line += IntToStrPad(ctlSocket, kSocketWidth); // ssss, or "Err" beyond four digits
    line += ' ';                                  //
    line += StrFit(userName, kUserWidth);         // user name, exactly 8 characters
    line += ' ';                                  //
    line += text;                                 // message, cut where the line reaches 255
    return line;
}

void WriteUsageLogLine(std::int32_t ctlSocket, const ShortString& userName, const ShortString& text)
{
    TRecordFile log;
    log.Init(ShortString(kUsageLogName), kOpenReadWriteDenyAll, 1, kRetryForever);
    if (!log.OpenOrCreate())
        return;
    log.SeekEnd();
    // The time is read only now that the log is ours, so stamps follow the order of the lines.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    log.AppendLine(FormatUsageLogLine(local.tm_hour, local.tm_min, local.tm_mday, local.tm_mon + 1, ctlSocket,
                                      userName, text));
    log.Close();
}
