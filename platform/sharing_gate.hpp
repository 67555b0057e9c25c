// Sharing modes between the threads of this process: opens of one file (by device and inode)
// that would conflict take turns at an in-process gate, first come first served, before the
// lock on the open file is tried. A thread never sleeps on another thread of its own process;
// the lock on the open file still decides against every other process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace plat
{

/// Which file: the same however it is named.
struct TFileKey
{
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    bool operator==(const TFileKey&) const = default;
};

/// How a holder shares the file with others: any number of shared holders, or one exclusive.
enum class TGateMode : std::uint8_t {
    gmShared,
    gmExclusive,
};

/// How long an open may wait at the gate for the holders before it: until Until (the default,
/// a time long past, means not at all), and only while Stop is not triggered.
struct TSharingWait
{
    std::chrono::steady_clock::time_point Until{};
    std::stop_token Stop;
};

enum class TGateResult : std::uint8_t {
    grEntered, // at once
    grWaited,  // after waiting for the holders before it
    grBusy,    // conflicting holders still there when the wait ended (its time, or a stop)
    grOwnHold, // the calling thread is itself one of the conflicting holders: it would wait for ever
};

/// A place at the gate of one file. Leaving (or destroying) it lets the next in line in.
class TGatePass
{
public:
    TGatePass() = default;
    TGatePass(const TGatePass&) = delete;
    TGatePass& operator=(const TGatePass&) = delete;
    TGatePass(TGatePass&& other) noexcept;
    TGatePass& operator=(TGatePass&& other) noexcept;
    ~TGatePass() { Leave(); }

    bool Held() const { return table_ != nullptr; }
    /// Whether another thread watches or waits for the file now (a hint, read without a lock).
    bool Contended() const;
    /// Gives the place up, from whichever thread; nothing when none is held.
    void Leave();

private:
    friend TGateResult EnterSharingGate(const TFileKey& key, TGateMode mode, const TSharingWait& wait,
                                        TGatePass& pass);

    void* table_ = nullptr; // the gate of the process that entered; none after a fork
    void* entry_ = nullptr; // the file's entry, which stays while the place is held
    TFileKey key_;
    TGateMode mode_ = TGateMode::gmShared;
    std::uint64_t thread_ = 0; // the thread that entered (ThisThread of sharing_gate.cpp)
};

/// Takes a place at the file's gate for the calling thread: at once when no holder conflicts
/// and nobody waits before it, otherwise after the conflicting holders and those waiting
/// before it have left, within wait. A shared open of a file the thread already holds shared
/// goes in past those waiting (they would otherwise wait for it while it waits for them).
/// pass holds the place when the result is grEntered or grWaited, nothing otherwise.
TGateResult EnterSharingGate(const TFileKey& key, TGateMode mode, const TSharingWait& wait, TGatePass& pass);

/// Whether the calling thread holds a place at the file's gate.
bool GateHeldByThisThread(const TFileKey& key);

/// How many files have a gate entry now (held or waited for); an entry goes with its last user.
std::size_t SharingGateEntries();

} // namespace plat
