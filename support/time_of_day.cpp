// Time of day in seconds and milliseconds since local midnight, and elapsed time across
// midnight, taken from the host's local time.
#include "support/time_of_day.hpp"

#include <chrono>
#include <ctime>

#include "platform/local_time.hpp"

namespace
{

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMillisecondsPerDay = kSecondsPerDay * 1000;

struct TLocalClock
{
    std::int32_t Seconds = 0;      // since local midnight
    std::int32_t Milliseconds = 0; // within that second
};

TLocalClock ReadLocalClock()
{
    const auto now = std::chrono::system_clock::now();
    const auto sinceEpoch = now.time_since_epoch();
    const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const std::time_t t = static_cast<std::time_t>(wholeSeconds.count());
    plat::TLocalTime local;
    TLocalClock clock;
    if (!plat::LocalTime(t, local))
        return clock;
    // A leap second (second 60) counts as the last second of its minute.
    const int second = local.Second > 59 ? 59 : local.Second;
    clock.Seconds = local.Hour * 3600 + local.Minute * 60 + second;
    clock.Milliseconds = static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - wholeSeconds).count());
    return clock;
}

std::int32_t Elapsed(std::int32_t start, std::int32_t now, std::int64_t day)
{
    std::int64_t d = static_cast<std::int64_t>(now) - start;
    if (d < 0)
        d += day;
    return static_cast<std::int32_t>(d);
}

} // namespace

std::int32_t SecondsOfDay()
{
    return ReadLocalClock().Seconds;
}

std::int32_t MillisecondsOfDay()
{
    const TLocalClock clock = ReadLocalClock();
    return clock.Seconds * 1000 + clock.Milliseconds;
}

std::int32_t SecondsElapsed(std::int32_t start, std::int32_t now)
{
    return Elapsed(start, now, kSecondsPerDay);
}

std::int32_t MillisecondsElapsed(std::int32_t start, std::int32_t now)
{
    return Elapsed(start, now, kMillisecondsPerDay);
}
