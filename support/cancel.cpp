// Waits that end early when the waiting thread's session is being ended: each thread carries
// the stop token of its session, and sleeps wait on it instead of on the clock alone.
#include "support/cancel.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace
{
thread_local std::stop_token ThreadStopToken;
}

void SetThreadStopToken(std::stop_token token)
{
    ThreadStopToken = std::move(token);
}

std::stop_token CurrentStopToken()
{
    return ThreadStopToken;
}

bool ThreadStopRequested()
{
    return ThreadStopToken.stop_requested();
}

bool SleepMs(int ms)
{
    if (ThreadStopToken.stop_requested())
        return false;
    if (ms <= 0)
        return true;
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock held(lock);
    // Nothing but a stop request notifies this variable, so the wait ends on the stop or the time.
    wake.wait_for(held, ThreadStopToken, std::chrono::milliseconds(ms), [] { return false; });
    return !ThreadStopToken.stop_requested();
}
