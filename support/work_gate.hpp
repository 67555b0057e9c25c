// A gate for costly work: at most a fixed number of threads inside at once, the others waiting
// their turn in order of arrival; a wait ends early when the waiter's stop token is triggered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

class TWorkGate
{
public:
    /// A gate that lets limit threads in at once (1 when limit is less).
    explicit TWorkGate(int limit);
    TWorkGate(const TWorkGate&) = delete;
    TWorkGate& operator=(const TWorkGate&) = delete;

    int Limit() const { return limit_; }
    /// Waits until this thread is first in line and a place is free, then takes the place.
    /// False, without a place, when stop was triggered first.
    bool Enter(std::stop_token stop);
    /// Gives back a place taken by Enter.
    void Leave();

    /// What the gate holds now and has held: threads inside, threads waiting, most inside at once.
    struct TCounts
    {
        int Inside = 0;
        int Waiting = 0;
        int MostInside = 0;
    };
    TCounts Counts();
    /// Threads waiting now, read without the gate's lock (for the metrics).
    int WaitingNow() const { return waitingNow_.load(std::memory_order_relaxed); }

private:
    const int limit_;
    std::mutex mutex_;
    std::condition_variable_any turn_;
    /// Tickets of the waiting threads, in order of arrival.
    std::deque<std::uint64_t> waiting_;
    std::uint64_t nextTicket_ = 0;
    int inside_ = 0;
    int mostInside_ = 0;
    /// The size of waiting_, kept where it can be read without the lock.
    std::atomic<int> waitingNow_{0};
};

/// A place in a gate, held for the life of the object when it was had (see Entered).
class TWorkTurn
{
public:
    TWorkTurn(TWorkGate& gate, std::stop_token stop) : gate_(gate), entered_(gate.Enter(std::move(stop))) {}
    ~TWorkTurn()
    {
        if (entered_)
            gate_.Leave();
    }
    TWorkTurn(const TWorkTurn&) = delete;
    TWorkTurn& operator=(const TWorkTurn&) = delete;

    /// False when the wait was given up on a stop request: the work must not be done.
    bool Entered() const { return entered_; }

private:
    TWorkGate& gate_;
    const bool entered_;
};
