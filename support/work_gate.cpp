// TWorkGate: a counted gate with a queue of tickets, so turns go in order of arrival and a
// waiter that gives up leaves the line without holding up those behind it.
#include "support/work_gate.hpp"

#include <algorithm>

TWorkGate::TWorkGate(int limit) : limit_(std::max(limit, 1)) {}

bool TWorkGate::Enter(std::stop_token stop)
{
    std::unique_lock held(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    waiting_.push_back(ticket);
    const auto myTurn = [&] { return inside_ < limit_ && waiting_.front() == ticket; };
    // Counted as waiting only when it has to.
    if (!myTurn())
        waitingNow_.store(static_cast<int>(waiting_.size()), std::memory_order_relaxed);
    // A stop request keeps the thread out even when a place is free.
    const bool admitted = turn_.wait(held, stop, myTurn) && !stop.stop_requested();
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    waitingNow_.store(static_cast<int>(waiting_.size()), std::memory_order_relaxed);
    if (admitted)
    {
        ++inside_;
        mostInside_ = std::max(mostInside_, inside_);
    }
    held.unlock();
    // Whoever is first in line now may find a free place.
    turn_.notify_all();
    return admitted;
}

void TWorkGate::Leave()
{
    {
        std::lock_guard held(mutex_);
        --inside_;
    }
    turn_.notify_all();
}

TWorkGate::TCounts TWorkGate::Counts()
{
    std::lock_guard held(mutex_);
    return {inside_, static_cast<int>(waiting_.size()), mostInside_};
}
