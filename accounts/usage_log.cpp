// The usage log vuskduse.log: line format and the append of one line per open.
#include "accounts/usage_log.hpp"

#include <atomic>
#include <ctime>

#include "platform/local_time.hpp"
#include "support/console.hpp"
#include "support/record_file.hpp"
#include "support/strings.hpp"
#include "support/visible_text.hpp"

namespace
{
constexpr std::size_t kTimeWidth = 2;   // hour, minute, day, month: two digits each
constexpr std::size_t kSocketWidth = 4; // control socket number
constexpr std::size_t kUserWidth = 8;   // user name, cut or padded with blanks

std::atomic<bool> gUnwritableReported{false};

// The operator learns once that log lines are being dropped; a line per event would bury the
// console.
void ReportUnwritableLog()
{
    if (!gUnwritableReported.exchange(true))
        ConWriteLn(ShortString("Unable to write ") + kUsageLogName);
}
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
    // Client text is shown with its control bytes made visible: a CR or LF in a name cannot
    // start a line of its own, and an escape sequence cannot reach a terminal showing the log.
    line += StrFit(ShortString(VisibleText(userName.view())), kUserWidth); // user name, exactly 8
    line += ' ';                                                           //
    line += VisibleText(text.view()); // message, cut where the line reaches 255
    return line;
}

void WriteUsageLogLine(std::int32_t ctlSocket, const ShortString& userName, const ShortString& text)
{
    TRecordFile log;
    log.Init(ShortString(kUsageLogName), kOpenReadWriteDenyAll, 1, kRetryForever);
    if (!log.OpenOrCreate())
    {
        // A wait for another writer ends only when this session is being ended, which must
        // stay silent; any other failure means the log cannot be written at all.
        if (log.LastError != plat::feSharingViolation)
            ReportUnwritableLog();
        return;
    }
    // The time is read only now that the log is ours, so stamps follow the order of the lines.
    plat::TLocalTime local;
    plat::LocalTime(std::time(nullptr), local);
    if (!log.AppendLine(
            FormatUsageLogLine(local.Hour, local.Minute, local.Day, local.Month, ctlSocket, userName, text)))
        ReportUnwritableLog();
    log.Close();
}
