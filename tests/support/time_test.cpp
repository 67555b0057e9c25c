// Time of day from the host's local time, and elapsed times that survive midnight.
#include "support/time_of_day.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <ctime>
#include <string>

#include "tests/harness/time_zone.hpp"

namespace
{

TEST(SecondsElapsed, AcrossMidnightAndClockChanges)
{
    struct TCase
    {
        std::int32_t Start, Now, Elapsed;
    };
    const TCase cases[] = {
        {86390, 5, 15},        // 23:59:50 to 00:00:05
        {1000, 1000, 0},       // same reading
        {3600, 7200, 3600},    // plain interval
        {7200, 10800, 3600},   // 25 hours later reads as one hour
        {50000, 49990, 86390}, // clock set back ten seconds: a long elapsed time
        {0, 86399, 86399},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SecondsElapsed(c.Start, c.Now), c.Elapsed) << c.Start << " -> " << c.Now;
}

TEST(MillisecondsElapsed, AcrossMidnight)
{
    EXPECT_EQ(MillisecondsElapsed(86399500, 250), 750);
    EXPECT_EQ(MillisecondsElapsed(1000, 1500), 500);
    EXPECT_EQ(MillisecondsElapsed(1500, 1500), 0);
    EXPECT_EQ(MillisecondsElapsed(1500, 1000), 86399500);
}

// True when reading lies in [before, after] on the clock of the day (which may wrap).
bool Between(std::int32_t before, std::int32_t reading, std::int32_t after)
{
    return SecondsElapsed(before, reading) <= SecondsElapsed(before, after);
}

TEST(SecondsOfDay, FollowsTheLocalTimeZone)
{
    // Three hours east of UTC, then five hours west: the readings follow the zone.
    struct TZoneCase
    {
        const char* Zone;
        std::int32_t OffsetSeconds;
    };
    for (const TZoneCase zone :
         {TZoneCase{"UTC0", 0}, TZoneCase{"EAST-3", 3 * 3600}, TZoneCase{"WEST5", -5 * 3600}})
    {
        harness::TimeZone tz(zone.Zone);
        // The same clock as the reading: time() reads a coarser one, which may still show the
        // second before when the fine clock has already moved on.
        const auto utcOfDay = [&] {
            const std::int64_t t =
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count() +
                zone.OffsetSeconds;
            return static_cast<std::int32_t>(((t % 86400) + 86400) % 86400);
        };
        const std::int32_t before = utcOfDay();
        const std::int32_t reading = SecondsOfDay();
        const std::int32_t after = utcOfDay();
        EXPECT_TRUE(Between(before, reading, after))
            << zone.Zone << ": " << before << " " << reading << " " << after;
        EXPECT_GE(reading, 0);
        EXPECT_LT(reading, 86400);
    }
}

TEST(MillisecondsOfDay, AgreesWithSecondsOfDay)
{
    const std::int32_t before = SecondsOfDay();
    const std::int32_t ms = MillisecondsOfDay();
    const std::int32_t after = SecondsOfDay();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 86400000);
    EXPECT_TRUE(Between(before, ms / 1000, after)) << before << " " << ms << " " << after;
}

} // namespace
