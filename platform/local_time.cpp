// Local time through a per-thread cache of the UTC offset: glibc's localtime_r takes a
// process-wide lock on every call, and every usage-log line, listing entry and clock reading
// converts a time. Each thread keeps the offset of the hour (of UTC time) it converted last;
// inside that hour the local fields are the UTC fields of the instant plus the offset. An
// hour is used from the cache only when localtime_r agrees with that arithmetic at its first
// and last second and at the instant that filled it: a change of offset (daylight saving
// time, a new rule of the zone) inside the hour shows at one end, and a zone that counts leap
// seconds never agrees, so such hours are converted by localtime_r each time. The ends are
// checked when the hour is asked for a second time: a listing of files from many different
// hours then costs one conversion per file, as without the cache. The cache also
// remembers which zone the C library had (its names and offsets, as tzset leaves them), so a
// tzset to another zone starts afresh.
#include "platform/local_time.hpp"

#include <chrono>
#include <cstdint>

namespace plat
{
namespace
{

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

/// The zone the C library has now, as tzset left it.
struct TZoneMark
{
    const char* Standard = nullptr;
    const char* Daylight = nullptr;
    long Offset = 0;
    int HasDaylight = 0;

    bool operator==(const TZoneMark&) const = default;
};

TZoneMark CurrentZone()
{
    return {tzname[0], tzname[1], timezone, daylight};
}

struct THourCache
{
    std::int64_t Hour = 0;   // the instant's hour since the epoch (floor of t / 3600)
    long Offset = 0;         // local minus UTC, seconds
    bool Filled = false;     // Hour, Offset and Zone are those of a conversion
    bool FillAgreed = false; // the arithmetic gave what localtime_r gave at the filling instant
    bool Checked = false;    // the ends of the hour have been compared
    bool Valid = false;      // checked, and the arithmetic holds for the whole hour
    TZoneMark Zone;
};

thread_local THourCache tCache;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

/// The fields of when shifted by offset seconds, as the UTC calendar has them.
TLocalTime Shifted(std::int64_t when, long offset)
{
    const std::int64_t local = when + offset;
    const std::int64_t days = FloorDiv(local, kDay);
    const std::int64_t secs = local - days * kDay;
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    TLocalTime t;
    t.Year = static_cast<int>(date.year());
    t.Month = static_cast<int>(static_cast<unsigned>(date.month()));
    t.Day = static_cast<int>(static_cast<unsigned>(date.day()));
    t.Hour = static_cast<int>(secs / kHour);
    t.Minute = static_cast<int>(secs % kHour / 60);
    t.Second = static_cast<int>(secs % 60);
    return t;
}

bool Same(const TLocalTime& a, const TLocalTime& b)
{
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour &&
           a.Minute == b.Minute && a.Second == b.Second;
}

/// localtime_r of when, with its offset.
bool Convert(std::time_t when, TLocalTime& local, long& offset)
{
    std::tm tm{};
    if (localtime_r(&when, &tm) == nullptr)
    {
        local = TLocalTime{};
        return false;
    }
    local = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    offset = tm.tm_gmtoff;
    return true;
}

/// True when localtime_r gives at when what the offset gives.
bool Agrees(std::int64_t when, long offset)
{
    TLocalTime local;
    long seen = 0;
    return Convert(static_cast<std::time_t>(when), local, seen) && seen == offset &&
           Same(local, Shifted(when, offset));
}

} // namespace

bool LocalTimeUncached(std::time_t when, TLocalTime& local)
{
    long offset = 0;
    return Convert(when, local, offset);
}

bool LocalTime(std::time_t when, TLocalTime& local)
{
    const std::int64_t t = static_cast<std::int64_t>(when);
    const std::int64_t hour = FloorDiv(t, kHour);
    THourCache& cache = tCache;
    // Read after a conversion: the C library sets the zone up at its first one.
    if (cache.Filled && cache.Hour == hour && cache.Zone == CurrentZone())
    {
        if (!cache.Checked)
        {
            cache.Checked = true;
            cache.Valid = cache.FillAgreed && Agrees(hour * kHour, cache.Offset) &&
                          Agrees(hour * kHour + kHour - 1, cache.Offset);
        }
        if (cache.Valid)
        {
            local = Shifted(t, cache.Offset);
            return true;
        }
        return LocalTimeUncached(when, local);
    }
    long offset = 0;
    if (!Convert(when, local, offset))
        return false;
    cache.Filled = true;
    cache.FillAgreed = Same(local, Shifted(t, offset));
    cache.Checked = false;
    cache.Valid = false;
    cache.Hour = hour;
    cache.Offset = offset;
    cache.Zone = CurrentZone();
    return true;
}

} // namespace plat
