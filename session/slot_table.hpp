// The table of 257 session slots: claiming a slot and starting its session thread, releasing
// it (KillSlot), and usage-log lines written for a slot.
//
// One lock guards the claim, the test before a release and the marking free; each claim has
// its own generation number, so a release never reaches a later claim of the same slot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/net.hpp"
#include "session/control.hpp"
#include "session/slot.hpp"

extern std::array<SessionSlot, kSlotCount> SlotTable;
/// The slot claimed last; the search for a free slot starts there.
extern std::int32_t LastSlot;

/// Holds the slot table's lock.
using TSlotTableLock = std::unique_lock<std::mutex>;
TSlotTableLock LockSlotTable();

/// Every slot back to its defaults, LastSlot 0 and no shutdown requested. Only while no
/// session thread runs.
void ClearSlotTable();

/// Asks the console loop to stop the server (SITE ADMIN EXIT). The request belongs to the
/// server, not to the requester's slot: that slot may be freed and claimed again by a new
/// connection before the loop looks, and a claim must not take the request back.
void RequestShutdown();
/// True once RequestShutdown has been called; it is never taken back while the server runs.
bool ShutdownRequested();

/// Sets LastSlot to the first free slot from LastSlot up to 256, then from 0 up to LastSlot;
/// false when none is free. A slot is free when it is not in use and its last session
/// thread has finished.
bool FindFreeSlot(const TSlotTableLock& held);

/// Body of a session thread: runs the session of the slot, on the given connection.
using TSessionBody = std::function<void(SessionSlot&, std::shared_ptr<TControlConnection>)>;

/// What the listener knows of a new control connection.
struct TNewConnection
{
    plat::TSocket Socket;
    TSockAddr Peer;
    std::int32_t IdleTimeout = 0;
};

enum class TClaimResult : std::uint8_t {
    crStarted,  // slot claimed, thread running; the socket now belongs to the session
    crNoSlot,   // every slot is busy; the socket is left with the caller
    crNoThread, // the thread could not start; the slot is free again and the socket closed
};

/// Claims a free slot for the connection, fills it and starts body on a thread of its own.
/// slotNo is the slot claimed (crStarted and crNoThread).
TClaimResult ClaimSlot(TNewConnection& conn, const TSessionBody& body, std::int32_t& slotNo);

/// What another thread may look at in a slot, read at one moment under the lock.
struct TSlotState
{
    bool InUse = false;
    std::uint32_t Generation = 0;
    std::int32_t CtlSocket = 0;
    std::int32_t LastActivity = 0;
    std::int32_t IdleTimeout = 0;
    bool ThreadActive = false; // the session thread of the last claim has not finished
};
TSlotState SlotState(std::int32_t slotNo);
/// Number of slots in use.
int SlotsInUse();
/// Number of slots in use, counted without the lock: each slot is read on its own, so a
/// claim or a release meanwhile may be seen or not.
int SlotsInUseNow();

/// Releases the claim of slotNo made with generation: the session is ended (its sockets
/// shut down, the 221 line sent unless how says QUIT answered it), and the slot is marked
/// free. It can be claimed again once the session thread has finished. False, doing
/// nothing, when that claim is no longer in the slot. Never waits for the session thread.
bool KillSlot(std::int32_t slotNo, std::uint32_t generation, TEndHow how);
/// KillSlot that writes usageLine to the usage log as the claim's last line (the sweep's
/// "Timeout"), and waits for the session's gate until gateDeadline at most, so that one
/// deadline bounds a whole sweep however many of its sessions are stuck on their clients.
bool KillSlot(std::int32_t slotNo, std::uint32_t generation, TEndHow how, const ShortString& usageLine,
              std::chrono::steady_clock::time_point gateDeadline);
/// Releases whatever claim holds slotNo now, with the 221 line; false when it is free.
bool KillSlot(std::int32_t slotNo);

/// A usage-log line for the slot, from the slot's own session thread.
void WriteUsageLog(const SessionSlot& slot, const ShortString& text);
/// A usage-log line for the claim of generation in slotNo, from another thread; dropped
/// when that claim has ended.
void WriteUsageLog(std::int32_t slotNo, std::uint32_t generation, const ShortString& text);

/// Waits up to limit for every session thread to finish and collects them. False when some
/// are still running then: they stay, and the process must not return from main (it ends
/// with the process's immediate exit instead).
bool WaitForSessionThreads(std::chrono::milliseconds limit);
