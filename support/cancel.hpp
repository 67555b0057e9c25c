// Waits that end early when the waiting thread's session is being ended.
#pragma once

#include <stop_token>

/// Installs the stop token that waits on this thread obey (a session thread sets its own).
void SetThreadStopToken(std::stop_token token);
/// This thread's stop token, for waits of other kinds to obey.
std::stop_token CurrentStopToken();
/// True when this thread's stop token has been triggered.
bool ThreadStopRequested();
/// Sleeps ms milliseconds, or less when this thread's stop token is triggered meanwhile.
/// False when the sleep was cut short by a stop request.
bool SleepMs(int ms);
