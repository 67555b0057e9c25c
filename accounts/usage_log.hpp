// The usage log vuskduse.log: one fixed-width line per event, appended with one exclusive
// open per line so that lines of different threads never mix.
#pragma once

#include <cstdint>

#include "support/short_string.hpp"

/// The log's file name, relative to the daemon's start directory.
inline constexpr std::string_view kUsageLogName = "vuskduse.log";

/// "hh:mm dd/mm ssss username message": socket zero-padded to 4 ("Err" beyond 4 digits),
/// user name cut or padded to 8; the whole line cut at 255 characters. Control bytes of the
/// user name and the message are made visible (AppendVisible) before they are placed.
ShortString FormatUsageLogLine(int hour, int minute, int day, int month, std::int32_t ctlSocket,
                               const ShortString& userName, const ShortString& text);

/// Appends one line to the usage log, stamped with the local time read after the open.
/// Waits while another writer holds the log. When the log cannot be opened or written the
/// line is dropped, and the first such failure of the process is told on the console.
void WriteUsageLogLine(std::int32_t ctlSocket, const ShortString& userName, const ShortString& text);
