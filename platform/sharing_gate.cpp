// The in-process gate of the sharing modes: per file a count of shared holders or one exclusive
// holder, the threads holding, and a queue of waiters.
//
// A place that comes free goes to whoever fits first among the threads that are running: one
// that has just asked, or one of the kAwake waiters at the front of the queue, which are kept
// awake to watch for it. Handing it to a sleeping thread instead would leave the file idle for
// as long as that thread takes to be scheduled again, which on a busy machine is many times as
// long as a holder keeps an account file or the usage log. For the same reason a thread that
// finds the file held watches it for a short while before it sleeps. The front waiter, once it
// has waited kFairAfter, is given the next place that fits it, and newcomers wait meanwhile, so
// no waiter is overtaken for long.
//
// Entries live only while someone holds, watches or waits. The gate's locks are held for this
// bookkeeping only, never across a wait on anything but a waiter's own turn.
#include "platform/sharing_gate.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plat
{

namespace
{

using TClock = std::chrono::steady_clock;

/// How long a waiter may be overtaken by newcomers before places go in the queue's order.
constexpr auto kFairAfter = std::chrono::milliseconds(1);
/// How long a thread watches a held file before it sleeps: a few times as long as an update of
/// an account file or a line of the usage log keeps the file.
constexpr auto kWatchFor = std::chrono::microseconds(30);
/// How many waiters of a queue are kept watching.
constexpr std::uint32_t kAwake = 2;

/// A pause for a processor that waits for a value in memory to change.
void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// A mutex for short bookkeeping: tries a little before it sleeps, since whoever holds it lets
/// it go within a few hundred instructions.
class TShortLock
{
public:
    void lock()
    {
        for (int i = 0; i < 100; ++i)
        {
            if (mutex_.try_lock())
                return;
            Relax();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

/// A number for the calling thread that no other thread of the process has or will have (a
/// thread's id is given again once it has ended, and a handle may outlive its thread).
std::uint64_t ThisThread()
{
    static std::atomic<std::uint64_t> last{0};
    thread_local const std::uint64_t mine = last.fetch_add(1, std::memory_order_relaxed) + 1;
    return mine;
}

struct TWaiter
{
    TWaiter(TGateMode mode, std::uint64_t thread) : Mode(mode), Thread(thread), Since(TClock::now()) {}
    TGateMode Mode;
    std::uint64_t Thread;
    TClock::time_point Since;
    TWaiter* Next = nullptr;
    bool Woken = false;               // woken to watch for a place (counted in the entry's Awake)
    std::atomic<bool> Granted{false}; // given a place (fair order): it holds it already
    std::condition_variable_any Wake;
};

constexpr std::uint32_t kSeenExclusive = 0x80000000u;

struct TEntry
{
    std::uint32_t Shared = 0;
    bool Exclusive = false;
    bool Fair = false;                      // the next place is the front waiter's
    std::uint32_t Watchers = 0;             // threads watching Seen without the lock
    std::atomic<std::uint32_t> Seen{0};     // Shared, with kSeenExclusive while held exclusive
    std::atomic<std::uint32_t> Interest{0}; // watchers and waiters
    std::vector<std::uint64_t> Holders;     // ThisThread of each place held; a thread may hold several
    TWaiter* Front = nullptr;
    TWaiter* Back = nullptr;
    std::uint32_t Awake = 0; // waiters of the queue woken to watch
};

struct TKeyHash
{
    std::size_t operator()(const TFileKey& key) const noexcept
    {
        // Files made one after another have neighbouring inode numbers: spread over the shards.
        return static_cast<std::size_t>((key.Inode * 0x9e3779b97f4a7c15ULL) ^ key.Device);
    }
};

using TEntries = std::unordered_map<TFileKey, TEntry, TKeyHash>;

/// Files spread over independent locks, so opens of different files seldom meet. A shard keeps
/// a few entries that went out of use for the next files, so that the usual open allocates
/// nothing.
struct TShard
{
    static constexpr std::size_t kSpare = 4;
    TShortLock Lock;
    TEntries Entries;
    std::vector<TEntries::node_type> Spare;
};

struct TGateTable
{
    static constexpr std::size_t kShards = 64;
    std::array<TShard, kShards> Shards;

    TShard& ShardOf(const TFileKey& key) { return Shards[TKeyHash{}(key) % kShards]; }
};

std::atomic<TGateTable*> gTable{nullptr};

/// A child made by fork has none of its parent's threads, so none of their places: it starts
/// with a gate of its own (the parent's may even have been locked at the fork). The parent's
/// table is left as it was; passes that a child inherits name it and leave nothing.
void FreshTableInChild()
{
    gTable.store(new TGateTable, std::memory_order_release);
}

TGateTable& Table()
{
    static TGateTable first;
    static const bool ready = [] {
        gTable.store(&first, std::memory_order_release);
        pthread_atfork(nullptr, nullptr, FreshTableInChild);
        return true;
    }();
    (void)ready;
    return *gTable.load(std::memory_order_acquire);
}

bool Fits(const TEntry& entry, TGateMode mode)
{
    return mode == TGateMode::gmShared ? !entry.Exclusive : !entry.Exclusive && entry.Shared == 0;
}

/// Fits, as a thread without the shard's lock sees it.
bool SeemsToFit(const TEntry& entry, TGateMode mode)
{
    const std::uint32_t seen = entry.Seen.load(std::memory_order_acquire);
    return mode == TGateMode::gmShared ? (seen & kSeenExclusive) == 0 : seen == 0;
}

void Publish(TEntry& entry)
{
    entry.Seen.store(entry.Shared | (entry.Exclusive ? kSeenExclusive : 0), std::memory_order_release);
}

void Take(TEntry& entry, TGateMode mode, std::uint64_t thread)
{
    if (mode == TGateMode::gmShared)
        ++entry.Shared;
    else
        entry.Exclusive = true;
    entry.Holders.push_back(thread);
    Publish(entry);
}

bool HeldBy(const TEntry& entry, std::uint64_t thread)
{
    return std::find(entry.Holders.begin(), entry.Holders.end(), thread) != entry.Holders.end();
}

void Enqueue(TEntry& entry, TWaiter* waiter)
{
    entry.Interest.fetch_add(1, std::memory_order_relaxed);
    if (entry.Back)
        entry.Back->Next = waiter;
    else
        entry.Front = waiter;
    entry.Back = waiter;
}

void Unqueue(TEntry& entry, const TWaiter* waiter)
{
    entry.Interest.fetch_sub(1, std::memory_order_relaxed);
    if (waiter->Woken)
        --entry.Awake;
    // Fair order is for the waiter at the front alone.
    if (entry.Front == waiter)
        entry.Fair = false;
    TWaiter* before = nullptr;
    for (TWaiter* at = entry.Front; at && at != waiter; at = at->Next)
        before = at;
    (before ? before->Next : entry.Front) = waiter->Next;
    if (entry.Back == waiter)
        entry.Back = before;
}

/// Wakes waiters from the front of the queue to watch for their places, until kAwake of them
/// are awake: with several running, a place that comes free is taken at once instead of after
/// the time a sleeping thread takes to be scheduled again.
void WakeFront(TEntry& entry)
{
    for (TWaiter* at = entry.Front; at && entry.Awake < kAwake; at = at->Next)
    {
        if (at->Woken)
            continue;
        at->Woken = true;
        ++entry.Awake;
        at->Wake.notify_one();
    }
}

/// After a change of the holders or the queue: in fair order every waiter at the front that
/// fits is given its place; otherwise the front waiter is woken to look, when it would fit.
/// Notified under the shard's lock, so a waiter's condition variable outlives the call.
void MoveQueue(TEntry& entry)
{
    if (entry.Fair)
    {
        // The front waiter has been overtaken for too long: the place is its own, and then
        // whoever fits first takes the next again.
        TWaiter* next = entry.Front;
        if (!Fits(entry, next->Mode))
            return;
        Unqueue(entry, next);
        Take(entry, next->Mode, next->Thread);
        next->Granted.store(true, std::memory_order_release);
        next->Wake.notify_one();
        WakeFront(entry);
        return;
    }
    if (entry.Front && Fits(entry, entry.Front->Mode))
        WakeFront(entry);
}

/// The entry of key, made (from a spare when there is one) when there is none.
TEntries::iterator EntryOf(TShard& shard, const TFileKey& key)
{
    if (const auto at = shard.Entries.find(key); at != shard.Entries.end())
        return at;
    if (shard.Spare.empty())
        return shard.Entries.try_emplace(key).first;
    TEntries::node_type node = std::move(shard.Spare.back());
    shard.Spare.pop_back();
    node.key() = key;
    return shard.Entries.insert(std::move(node)).position;
}

void DropIfUnused(TShard& shard, TEntries::iterator at)
{
    const TEntry& entry = at->second;
    if (entry.Shared != 0 || entry.Exclusive || entry.Front || entry.Watchers != 0)
        return;
    TEntries::node_type node = shard.Entries.extract(at);
    if (shard.Spare.size() < TShard::kSpare)
    {
        node.mapped().Fair = false;
        shard.Spare.push_back(std::move(node));
    }
}

} // namespace

TGatePass::TGatePass(TGatePass&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), entry_(other.entry_), key_(other.key_),
      mode_(other.mode_), thread_(other.thread_)
{
}

TGatePass& TGatePass::operator=(TGatePass&& other) noexcept
{
    if (this != &other)
    {
        Leave();
        table_ = std::exchange(other.table_, nullptr);
        entry_ = other.entry_;
        key_ = other.key_;
        mode_ = other.mode_;
        thread_ = other.thread_;
    }
    return *this;
}

bool TGatePass::Contended() const
{
    return table_ != nullptr &&
           static_cast<const TEntry*>(entry_)->Interest.load(std::memory_order_relaxed) != 0;
}

void TGatePass::Leave()
{
    void* const table = std::exchange(table_, nullptr);
    if (table == nullptr)
        return;
    TGateTable& current = Table();
    if (table != &current)
        return; // entered in the parent of this process: nothing of it is here
    TShard& shard = current.ShardOf(key_);
    std::lock_guard held(shard.Lock);
    const auto at = shard.Entries.find(key_);
    if (at == shard.Entries.end())
        return;
    TEntry& entry = at->second;
    if (mode_ == TGateMode::gmShared)
        --entry.Shared;
    else
        entry.Exclusive = false;
    if (const auto holder = std::find(entry.Holders.begin(), entry.Holders.end(), thread_);
        holder != entry.Holders.end())
        entry.Holders.erase(holder);
    Publish(entry);
    MoveQueue(entry);
    DropIfUnused(shard, at);
}

TGateResult EnterSharingGate(const TFileKey& key, TGateMode mode, const TSharingWait& wait, TGatePass& pass)
{
    pass.Leave();
    TGateTable& table = Table();
    TShard& shard = table.ShardOf(key);
    const std::uint64_t self = ThisThread();
    std::unique_lock held(shard.Lock);
    // The entry stays (and the reference good) while this thread watches or waits for it;
    // iterators do not, since entries of other files may come and go meanwhile.
    TEntry& entry = EntryOf(shard, key)->second;
    const auto enter = [&](TGateResult result) {
        pass.table_ = &table;
        pass.entry_ = &entry;
        pass.key_ = key;
        pass.mode_ = mode;
        pass.thread_ = self;
        return result;
    };
    const auto free = [&] { return Fits(entry, mode) && (!entry.Front || !entry.Fair); };
    // A thread that holds the file shared already takes another shared place past the queue:
    // those in it may be waiting for that very thread.
    if (free() || (mode == TGateMode::gmShared && Fits(entry, mode) && HeldBy(entry, self)))
    {
        Take(entry, mode, self);
        return enter(TGateResult::grEntered);
    }
    const auto drop = [&] { DropIfUnused(shard, shard.Entries.find(key)); };
    if (HeldBy(entry, self))
    {
        // What is in the way is this thread's own place.
        drop();
        return TGateResult::grOwnHold;
    }
    if (wait.Stop.stop_requested() || TClock::now() >= wait.Until)
    {
        drop();
        return TGateResult::grBusy;
    }

    // Watches the file for a short while without the lock (the holder is most likely about to
    // leave) until take() holds under the lock, which is held again on return. looksFree tells
    // without the lock when it is worth taking the lock to look.
    const auto watch = [&](auto looksFree, auto take) {
        ++entry.Watchers;
        entry.Interest.fetch_add(1, std::memory_order_relaxed);
        held.unlock();
        const auto until = std::min(TClock::now() + kWatchFor, wait.Until);
        bool taken = false;
        for (unsigned round = 1; !wait.Stop.stop_requested(); ++round)
        {
            if (looksFree() && held.try_lock())
            {
                if ((taken = take()))
                    break;
                held.unlock();
            }
            Relax();
            if (round % 32 == 0 && TClock::now() >= until)
                break;
        }
        if (!taken)
        {
            held.lock();
            taken = take();
        }
        --entry.Watchers;
        entry.Interest.fetch_sub(1, std::memory_order_relaxed);
        return taken;
    };
    const auto looksToFit = [&] { return SeemsToFit(entry, mode); };
    if (watch(looksToFit, free))
    {
        Take(entry, mode, self);
        return enter(TGateResult::grEntered);
    }

    TWaiter me(mode, self);
    Enqueue(entry, &me);
    const auto given = [&] { return me.Granted.load(std::memory_order_acquire); };
    // The front waiter takes a place that fits; one behind it only as a newcomer would.
    const auto mine = [&] { return given() || (entry.Front == &me ? Fits(entry, mode) : free()); };
    for (;;)
    {
        const bool told =
            me.Wake.wait_until(held, wait.Stop, wait.Until, [&] { return given() || me.Woken; });
        if (given())
            return enter(TGateResult::grWaited);
        if (!told)
            break; // the time is up, or the session is being ended
        // Woken: the place is watched for as a running thread, like newcomers do, and once the
        // front waiter has waited too long it is its own.
        if (entry.Front == &me && TClock::now() - me.Since >= kFairAfter)
            entry.Fair = true;
        if (watch([&] { return given() || looksToFit(); }, mine))
        {
            if (!given())
            {
                Unqueue(entry, &me);
                Take(entry, mode, self);
                // The next waiters watch meanwhile, so that one is running when this place
                // comes free (a shared one may even fit at once).
                WakeFront(entry);
            }
            return enter(TGateResult::grWaited);
        }
        me.Woken = false;
        --entry.Awake;
    }
    Unqueue(entry, &me);
    // Those behind may fit now that this waiter has gone from before them.
    MoveQueue(entry);
    drop();
    return TGateResult::grBusy;
}

bool GateHeldByThisThread(const TFileKey& key)
{
    TShard& shard = Table().ShardOf(key);
    std::lock_guard held(shard.Lock);
    const auto at = shard.Entries.find(key);
    return at != shard.Entries.end() && HeldBy(at->second, ThisThread());
}

std::size_t SharingGateEntries()
{
    std::size_t count = 0;
    for (TShard& shard : Table().Shards)
    {
        std::lock_guard held(shard.Lock);
        count += shard.Entries.size();
    }
    return count;
}

} // namespace plat
