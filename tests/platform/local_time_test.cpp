// The cached local time against localtime_r itself: every second around the changes of
// offset of zones with daylight saving time (whole hours, half hours, a half-hour shift),
// in a zone that counts leap seconds, in both directions of time so that each hour is met
// with the cache filled by its neighbour, and across a change of zone by tzset.
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/harness/time_zone.hpp"

namespace
{

std::string Text(const plat::TLocalTime& t)
{
    return std::to_string(t.Year) + "-" + std::to_string(t.Month) + "-" + std::to_string(t.Day) + " " +
           std::to_string(t.Hour) + ":" + std::to_string(t.Minute) + ":" + std::to_string(t.Second);
}

/// Compares the two conversions for every instant of [from, to], forwards and backwards;
/// the number of instants that differ.
int Disagreements(std::time_t from, std::time_t to, int step = 1)
{
    int bad = 0;
    const auto check = [&](std::time_t t) {
        plat::TLocalTime cached;
        plat::TLocalTime direct;
        const bool a = plat::LocalTime(t, cached);
        const bool b = plat::LocalTimeUncached(t, direct);
        if (a != b || Text(cached) != Text(direct))
        {
            if (++bad <= 5)
                ADD_FAILURE() << "at " << t << ": " << Text(cached) << " instead of " << Text(direct);
        }
    };
    for (std::time_t t = from; t <= to; t += step)
        check(t);
    for (std::time_t t = to; t >= from; t -= step)
        check(t);
    return bad;
}

struct TInstantCase
{
    const char* Zone;
    std::time_t Change; // an instant at which the zone's offset changes (UTC seconds)
    const char* What;
};

TEST(LocalTime, AgreesWithLocaltimeAroundChangesOfOffset)
{
    const TInstantCase cases[] = {
        {"Europe/Berlin", 1711846800, "2024-03-31 01:00 UTC: CET to CEST"},
        {"Europe/Berlin", 1729990800, "2024-10-27 01:00 UTC: CEST to CET, 02:00-03:00 twice"},
        {"America/St_Johns", 1710048600, "2024-03-10 05:30 UTC: -3:30 to -2:30, off the hour"},
        {"America/St_Johns", 1730608200, "2024-11-03 04:30 UTC: -2:30 to -3:30"},
        {"Australia/Lord_Howe", 1712415600, "2024-04-06 15:00 UTC: +11 to +10:30"},
        {"Australia/Lord_Howe", 1728142200, "2024-10-05 15:30 UTC: +10:30 to +11, off the hour"},
        {"Europe/Berlin", 0, "1970-01-01: no change, the epoch"},
        {"Europe/Berlin", -1, "one second before the epoch"},
        {"Europe/Berlin", 4107542400, "2100-03-01: after a century's missing leap day"},
        {"UTC0", 951782400, "2000-02-29 UTC: a leap day"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800, "the same rule as a POSIX TZ string"},
    };
    for (const TInstantCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.Zone) + ", " + c.What);
        // The named zones come with the time-zone data (tzdata); the rest are POSIX rules.
        if (std::string_view(c.Zone).find_first_of(",0123456789") == std::string_view::npos)
        {
            ASSERT_TRUE(std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.Zone));
        }
        harness::TimeZone zone(c.Zone);
        // Two hours either side, every second, then a day either side every 7 seconds.
        EXPECT_EQ(Disagreements(c.Change - 7200, c.Change + 7200), 0);
        EXPECT_EQ(Disagreements(c.Change - 86400, c.Change + 86400, 7), 0);
    }
}

TEST(LocalTime, AgreesWithLocaltimeWhereLeapSecondsCount)
{
    // The leap second at the end of 2016, 1483228800 on the POSIX clock: the zone counts the
    // 27 inserted seconds, so its fields never come from the offset alone.
    if (!std::filesystem::exists("/usr/share/zoneinfo/right/UTC"))
        GTEST_SKIP() << "no right/ zones in this time-zone data";
    harness::TimeZone zone("right/UTC");
    EXPECT_EQ(Disagreements(1483228800 - 3600, 1483228800 + 3600), 0);
}

TEST(LocalTime, FollowsAChangeOfZoneByTzset)
{
    // The same instant, converted in one zone, then in another within the same hour.
    const std::time_t when = 1711846800 + 1234;
    struct TZoneCase
    {
        const char* Zone;
        int Hour;
    };
    for (const TZoneCase z : {TZoneCase{"UTC0", 1}, TZoneCase{"EAST-3", 4}, TZoneCase{"Europe/Berlin", 3},
                              TZoneCase{"WEST5", 20}, TZoneCase{"UTC0", 1}})
    {
        harness::TimeZone zone(z.Zone);
        plat::TLocalTime t;
        ASSERT_TRUE(plat::LocalTime(when, t));
        EXPECT_EQ(t.Hour, z.Hour) << z.Zone;
        EXPECT_EQ(t.Minute, 20) << z.Zone;
        EXPECT_EQ(Disagreements(when - 60, when + 60), 0) << z.Zone;
    }
}

} // namespace
