// The table of 257 session slots: claim, session threads, release, and usage-log lines
// written for a slot through its session's gate.
#include "session/slot_table.hpp"

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "accounts/usage_log.hpp"
#include "support/cancel.hpp"
#include "support/metrics.hpp"
#include "support/time_of_day.hpp"

std::array<SessionSlot, kSlotCount> SlotTable;
std::int32_t LastSlot = 0;

namespace
{

std::mutex gTableMutex;
/// Signalled whenever a session thread has finished.
std::condition_variable gThreadFinished;
/// The session threads, by slot; a finished one is joined when its slot is claimed again.
std::array<std::thread, kSlotCount> gThreads;
/// Last generation handed out; 0 is never a claim.
std::uint32_t gGeneration = 0;
/// Serial number of the session threads started, shown as ThreadId.
std::int32_t gThreadSerial = 0;
/// Set by RequestShutdown; outside every slot, so that no claim resets it.
std::atomic<bool> gShutdownRequest{false};

// Every field back to its default. A field added to SessionSlot must be added here too; the
// size check below is there to remind whoever adds one.
void ResetSlot(SessionSlot& s)
{
    s.SlotNo = 0;
    s.InUse = 0;
    s.ThreadId = 0;
    s.CtlSocket = 0;
    s.DataAddress = {};
    s.HostName.clear();
    s.UserName.clear();
    s.User = {};
    s.GuestPassword.clear();
    s.LoggedIn = 0;
    s.LoginFailures = 0;
    s.RestartOffset = 0;
    s.MessageFile.clear();
    s.TransferType = 0;
    s.CurrentDisk.clear();
    s.CurrentDir = {};
    s.Activity = acIdle;
    s.TransferStart = 0;
    s.TransferBytes = 0;
    s.LastActivity = 0;
    s.IdleTimeout = 0;
    s.ListedName.clear();
    s.Generation = 0;
    s.Control.reset();
    s.ThreadActive = false;
}
static_assert(sizeof(SessionSlot) == 3720, "SessionSlot changed: update ResetSlot");

bool SlotFree(const SessionSlot& s)
{
    return s.InUse == 0 && !s.ThreadActive;
}

void RunSession(std::int32_t slotNo, TSessionBody body, std::shared_ptr<TControlConnection> conn)
{
    CountSessionStarted();
    SessionSlot& slot = SlotTable[static_cast<std::size_t>(slotNo)];
    const std::uint32_t generation = conn->Generation();
    // Waits on this thread (file opens, sleeps) end when the session is ended.
    SetThreadStopToken(conn->StopToken());
    body(slot, conn);
    // A session that returns without having released its slot leaves it free all the same.
    KillSlot(slotNo, generation, TEndHow::ehQuitAnswered);
    conn.reset();
    CountSessionEnded();
    {
        auto held = LockSlotTable();
        slot.Control.reset(); // normally the last owner: the control socket closes here
        slot.ThreadActive = false;
    }
    gThreadFinished.notify_all();
}

} // namespace

TSlotTableLock LockSlotTable()
{
    return TSlotTableLock(gTableMutex);
}

void ClearSlotTable()
{
    auto held = LockSlotTable();
    for (auto& slot : SlotTable)
        ResetSlot(slot);
    LastSlot = 0;
    gShutdownRequest = false;
}

void RequestShutdown()
{
    gShutdownRequest = true;
}

bool ShutdownRequested()
{
    return gShutdownRequest;
}

bool FindFreeSlot(const TSlotTableLock&)
{
    const std::int32_t start = LastSlot;
    for (std::int32_t n = start; n < kSlotCount; ++n)
    {
        if (SlotFree(SlotTable[static_cast<std::size_t>(n)]))
        {
            LastSlot = n;
            return true;
        }
    }
    for (std::int32_t n = 0; n <= start && n < kSlotCount; ++n)
    {
        if (SlotFree(SlotTable[static_cast<std::size_t>(n)]))
        {
            LastSlot = n;
            return true;
        }
    }
    return false;
}

TClaimResult ClaimSlot(TNewConnection& conn, const TSessionBody& body, std::int32_t& slotNo)
{
    auto held = LockSlotTable();
    if (!FindFreeSlot(held))
        return TClaimResult::crNoSlot;
    slotNo = LastSlot;
    const auto index = static_cast<std::size_t>(slotNo);
    SessionSlot& slot = SlotTable[index];
    // The previous session thread of this slot has finished its work; collect it.
    if (gThreads[index].joinable())
        gThreads[index].join();

    ResetSlot(slot);
    slot.SlotNo = slotNo;
    slot.CtlSocket = conn.Socket.Number();
    slot.DataAddress = conn.Peer;
    slot.LastActivity = SecondsOfDay();
    slot.IdleTimeout = conn.IdleTimeout;
    if (++gGeneration == 0)
        ++gGeneration;
    slot.Generation = gGeneration;
    slot.Control = std::make_shared<TControlConnection>(std::move(conn.Socket), slot.Generation);
    slot.ThreadId = ++gThreadSerial;
    slot.ThreadActive = true;
    slot.InUse = 1;
    try
    {
        gThreads[index] = std::thread(RunSession, slotNo, body, slot.Control);
    }
    catch (const std::system_error&)
    {
        // No thread: the slot is free at once and the connection closes with its owner.
        slot.InUse = 0;
        slot.ThreadActive = false;
        slot.ThreadId = 0;
        slot.Control.reset();
        return TClaimResult::crNoThread;
    }
    return TClaimResult::crStarted;
}

TSlotState SlotState(std::int32_t slotNo)
{
    TSlotState state;
    if (slotNo < 0 || slotNo >= kSlotCount)
        return state;
    auto held = LockSlotTable();
    const SessionSlot& slot = SlotTable[static_cast<std::size_t>(slotNo)];
    state.InUse = slot.InUse != 0;
    state.Generation = slot.Generation;
    state.CtlSocket = slot.CtlSocket;
    state.LastActivity = slot.LastActivity;
    state.IdleTimeout = slot.IdleTimeout;
    state.ThreadActive = slot.ThreadActive;
    return state;
}

int SlotsInUse()
{
    auto held = LockSlotTable();
    int count = 0;
    for (const auto& slot : SlotTable)
        count += slot.InUse != 0 ? 1 : 0;
    return count;
}

int SlotsInUseNow()
{
    int count = 0;
    for (const auto& slot : SlotTable)
        count += slot.InUse.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    return count;
}

bool KillSlot(std::int32_t slotNo, std::uint32_t generation, TEndHow how, const ShortString& usageLine,
              std::chrono::steady_clock::time_point gateDeadline)
{
    if (slotNo < 0 || slotNo >= kSlotCount)
        return false;
    std::shared_ptr<TControlConnection> control;
    std::int32_t ctlSocket = 0;
    ShortString userName;
    {
        auto held = LockSlotTable();
        SessionSlot& slot = SlotTable[static_cast<std::size_t>(slotNo)];
        if (slot.InUse == 0 || slot.Generation != generation)
            return false;
        control = slot.Control;
        ctlSocket = slot.CtlSocket;
        userName = slot.UserName;
        slot.InUse = 0;
    }
    // Outside the lock: ending may wait a moment for a line on its way out, and no other
    // slot should wait for that. Our reference keeps the connection alive meanwhile.
    if (!control)
        return true;
    std::function<void()> lastLine;
    if (!usageLine.empty())
        lastLine = [&] { WriteUsageLogLine(ctlSocket, userName, usageLine); };
    control->End(how, lastLine, gateDeadline);
    return true;
}

bool KillSlot(std::int32_t slotNo, std::uint32_t generation, TEndHow how)
{
    return KillSlot(slotNo, generation, how, ShortString(), {});
}

bool KillSlot(std::int32_t slotNo)
{
    const TSlotState state = SlotState(slotNo);
    if (!state.InUse)
        return false;
    return KillSlot(slotNo, state.Generation, TEndHow::ehSayGoodbye);
}

void WriteUsageLog(const SessionSlot& slot, const ShortString& text)
{
    // On the session's own thread Control is stable: it changes only before the thread
    // starts and after the session has returned.
    const std::shared_ptr<TControlConnection> control = slot.Control;
    if (control)
        control->PassGate([&] { WriteUsageLogLine(slot.CtlSocket, slot.UserName, text); });
}

void WriteUsageLog(std::int32_t slotNo, std::uint32_t generation, const ShortString& text)
{
    if (slotNo < 0 || slotNo >= kSlotCount)
        return;
    std::shared_ptr<TControlConnection> control;
    std::int32_t ctlSocket = 0;
    ShortString userName;
    {
        auto held = LockSlotTable();
        const SessionSlot& slot = SlotTable[static_cast<std::size_t>(slotNo)];
        if (slot.InUse == 0 || slot.Generation != generation)
            return;
        control = slot.Control;
        ctlSocket = slot.CtlSocket;
        userName = slot.UserName;
    }
    if (control)
        control->PassGate([&] { WriteUsageLogLine(ctlSocket, userName, text); });
}

bool WaitForSessionThreads(std::chrono::milliseconds limit)
{
    auto held = LockSlotTable();
    gThreadFinished.wait_for(held, limit, [] {
        for (const auto& slot : SlotTable)
            if (slot.ThreadActive)
                return false;
        return true;
    });
    bool all = true;
    for (std::size_t n = 0; n < gThreads.size(); ++n)
    {
        if (!gThreads[n].joinable())
            continue;
        if (!SlotTable[n].ThreadActive)
            gThreads[n].join();
        else
            all = false;
    }
    return all;
}
