// The build time and date as both programs' title lines show it.
#pragma once

#include "support/short_string.hpp"

/// "hh:mm, <day><ordinal> <Mon> <yyyy>", for example "14:03, 1st Dec 2026".
ShortString BuildStamp();
/// Formats a time and date the same way (month 1 to 12).
ShortString FormatStamp(int hour, int minute, int day, int month, int year);
/// The Greek small beta in UTF-8: the beta mark after a version number.
inline constexpr const char* kBetaMark = "\xCE\xB2";
