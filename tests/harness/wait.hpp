#pragma once

#include <chrono>
#include <thread>

namespace harness {

/// Polls a condition until it holds or the limit passes; true when it held. Tests wait for
/// what another thread or process does this way instead of sleeping a fixed time.
template <typename Condition>
bool WaitUntil(Condition&& holds, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace harness
