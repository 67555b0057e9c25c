// MDTM and MFMT (with the extensions on): a file's last-write time read and set, in UTC as
// clients send and expect it.
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_files.hpp"
#include "accounts/share_access.hpp"
#include "platform/resolved_path.hpp"
#include "session/commands.hpp"
#include "session/paths.hpp"

namespace
{

constexpr std::size_t kStampDigits = 14; // YYYYMMDDHHMMSS

/// The local path of a path argument: drive and resolved path.
ShortString LocalOf(const TSessionContext& ctx, const ShortString& argument)
{
    // HandleMfmt joins drive and path itself because its reply needs the path without the drive.
    return ctx.Slot.CurrentDisk + ResolveFtpPath(ctx.Slot.CurrentDir, argument, kNoTrailingSlash);
}

} // namespace

// A time gmtime_r cannot break down gives the epoch stamp instead of an error. For example, 86400
// becomes 19700102000000.
std::string UtcTimeStamp(std::int64_t seconds)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (!gmtime_r(&when, &utc))
        return "19700101000000";
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::optional<std::int64_t> ParseTimeStamp(std::string_view text)
{
    // YYYYMMDDHHMMSS, optionally with a fraction of a second that is ignored.
    if (const std::size_t dot = text.find('.'); dot != std::string_view::npos)
    {
        // "20240229120000.5" passes with fraction "5"; a bare trailing dot or a second dot is
        // refused.
        const std::string_view fraction = text.substr(dot + 1);
        if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        text = text.substr(0, dot);
    }
    // With exactly 14 digits ensured here, the fixed offsets below stay in range and from_chars
    // cannot fail or meet a sign.
    if (text.size() != kStampDigits || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        std::from_chars(text.data() + at, text.data() + at + length, value);
        return value;
    };
    std::tm utc{};
    // A tm counts years from 1900 and months from 0, so 20240229 is stored as 124, 1, 29.
    utc.tm_year = number(0, 4) - 1900;
    utc.tm_mon = number(4, 2) - 1;
    utc.tm_mday = number(6, 2);
    utc.tm_hour = number(8, 2);
    utc.tm_min = number(10, 2);
    utc.tm_sec = number(12, 2);
    // timegm would carry out-of-range fields over instead of refusing them, so they are stopped
    // here. Second 60 passes: 12:30:60 becomes 12:31:00.
    if (utc.tm_year < 0 || utc.tm_mon < 0 || utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 ||
        utc.tm_hour > 23 || utc.tm_min > 59 || utc.tm_sec > 60)
        return std::nullopt;
    // timegm normalizes utc in place, so the fields asked for are kept for comparison: 20230229
    // comes back as March 1, and day 1 differs from 29.
    const std::tm asked = utc;
    const std::time_t seconds = timegm(&utc);
    // A day that the month does not have (Feb 30) comes back moved: no such time.
    if (utc.tm_mday != asked.tm_mday || utc.tm_mon != asked.tm_mon)
        return std::nullopt;
    // A result of -1 is no error here: it is the valid time 19691231235959.
    return static_cast<std::int64_t>(seconds);
}

void HandleMdtm(TSessionContext& ctx)
{
    const ShortString local = LocalOf(ctx, ctx.Argument);
    // Either the read or the view right is enough, and each refusal gets the same 550 text.
    const plat::TResolvedPath path = plat::ResolvePath(local.view());
    // What a listing would show: the same rights and the same hidden and system rule.
    if (!path.Exists() || (path.Info().Attr & (plat::faHidden | plat::faSystem)) ||
        !(UserShareAccess(path, ctx.Slot.User) & (abRead | abView)))
    {
        Reply(ctx.Conn, 550, "MDTM command failed, \"" + ctx.Argument + "\" not found or no access.");
        return;
    }
    Reply(ctx.Conn, 213, ShortString(UtcTimeStamp(path.Info().ModifiedTime)));
}

void HandleMfmt(TSessionContext& ctx)
{
    // Only the first blank separates: "20240229120000 my file.txt" splits at 14 and leaves "my
    // file.txt" as the path. Without a blank there is no time, so the 501 return also protects the
    // blank + 1 below.
    const std::size_t blank = ctx.Argument.Find(' ');
    const std::optional<std::int64_t> when =
        blank == ShortString::npos ? std::nullopt : ParseTimeStamp(ctx.Argument.Substr(0, blank).view());
    if (!when)
    {
        Reply(ctx.Conn, 501, "MFMT needs a time YYYYMMDDHHMMSS and a path.");
        return;
    }
    const ShortString argument = ctx.Argument.Substr(blank + 1);
    const ShortString path = ResolveFtpPath(ctx.Slot.CurrentDir, argument, kNoTrailingSlash);
    const plat::TResolvedPath target = plat::ResolvePath((ctx.Slot.CurrentDisk + path).view());
    // The time is set by the last operand, so it is reached only after the existence, attribute
    // and write checks pass.
    if (!target.Exists() || (target.Info().Attr & (plat::faHidden | plat::faSystem)) ||
        !(UserShareAccess(target, ctx.Slot.User) & abWrite) || plat::SetModifiedTime(target, *when) != plat::feOk)
    {
        Reply(ctx.Conn, 550, "MFMT command failed, \"" + argument + "\" not found or no access.");
        return;
    }
    // The stamp is formatted from the parsed time, not read back from the file, so a fraction the
    // client sent is missing from it.
    Reply(ctx.Conn, 213, "Modify=" + ShortString(UtcTimeStamp(*when)) + "; /" + path);
}
