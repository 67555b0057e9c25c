// Time of day in seconds and milliseconds since local midnight, and elapsed time across midnight.
#pragma once

#include <cstdint>

/// Seconds since local midnight, 0 to 86399.
std::int32_t SecondsOfDay();
/// Milliseconds since local midnight.
std::int32_t MillisecondsOfDay();
/// Now - Start, plus 86400 when negative.
std::int32_t SecondsElapsed(std::int32_t start, std::int32_t now);
/// Now - Start, plus 86400000 when negative.
std::int32_t MillisecondsElapsed(std::int32_t start, std::int32_t now);
