// Calendar date and clock time of an instant in the host's local time, as localtime_r gives
// them, without taking the C library's time-zone lock on every call.
#pragma once

#include <cstdint>
#include <ctime>

namespace plat
{

/// The local calendar fields of an instant; before any conversion, those of a zeroed
/// std::tm (1900, January, day 0, midnight), as a failed localtime_r leaves its callers.
struct TLocalTime
{
    int Year = 1900; // e.g. 2027
    int Month = 1;   // 1 to 12
    int Day = 0;     // 1 to 31
    int Hour = 0;    // 0 to 23
    int Minute = 0;  // 0 to 59
    int Second = 0;  // 0 to 60 (60: a leap second, in a zone that counts them)
};

/// when in local time, exactly as localtime_r converts it in the zone the C library has
/// (read from TZ once, at its first conversion; again only after tzset). False when
/// localtime_r cannot convert it (the fields are then those of a zeroed std::tm).
bool LocalTime(std::time_t when, TLocalTime& local);

/// The same, always through localtime_r: what LocalTime must agree with.
bool LocalTimeUncached(std::time_t when, TLocalTime& local);

} // namespace plat
