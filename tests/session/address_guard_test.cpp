// The table of sessions per address and bans on its own, with times given by the test: bans
// as sequences of failures, the session limit with leases, and the table's bound.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.hpp"
#include "session/address_guard.hpp"

namespace
{

using Clock = TAddressGuard::TClock;
using std::chrono::seconds;

// Every time given through At() is an offset from this one instant, so a test can cross hours of
// window or ban without sleeping.
const Clock::time_point kStart = Clock::now();

Clock::time_point At(double secondsIn)
{
    // The cast is needed because a duration in double does not convert by itself to the clock's
    // whole ticks; it allows steps such as 121.9 s.
    return kStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsIn));
}

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with a default address.
TSockAddr Address(const std::string& text)
{
    const std::optional<TSockAddr> address = plat::ParseAddressText(text);
    EXPECT_TRUE(address.has_value()) << text;
    return address.value_or(TSockAddr{});
}

/// The IPv4 address of number n, counted from 10.0.0.0.
TSockAddr Numbered(std::uint32_t n)
{
    // Each cast keeps the low eight bits, so numbers below 2^24 give distinct addresses: 99999 is
    // 0x1869F and becomes 10.1.134.159.
    return TSockAddr::Ipv4({10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                            static_cast<std::uint8_t>(n)});
}

// Window and ban are in seconds. With perAddress left at 0 there is no limit of zero sessions: the
// refusal test below admits two sessions of one address that way.
std::shared_ptr<TAddressGuard> Guard(std::int32_t failures, int window, int ban, std::size_t tracked = 10000,
                                     std::int32_t perAddress = 0)
{
    TAddressGuardSettings settings;
    settings.BanAfterFailures = failures;
    settings.BanWindow = seconds(window);
    settings.BanTime = seconds(ban);
    settings.TrackedAddresses = tracked;
    settings.MaxPerAddress = perAddress;
    return std::make_shared<TAddressGuard>(settings);
}

// Both operations answer with a bool, so a single Expected field serves either kind of step.
enum class Op : std::uint8_t {
    Fail,   // a failed login: expected true when it starts a ban
    Banned, // expected true while banned
};

struct Step
{
    // Seconds after kStart; the steps of a case are listed in time order, and two may share an
    // instant.
    double At;
    Op What;
    std::string Address;
    bool Expected;
};

struct BanCase
{
    std::string Name;
    std::vector<Step> Steps;
};

TEST(AddressGuardTest, BansFollowTheFailuresOfTheWindow)
{
    // Three failures within 60 seconds ban for 120 seconds.
    const std::string a = "192.0.2.7";
    const std::string b = "192.0.2.8";
    // The edges are exact. A failure at 0 no longer counts at 60, so 0, 30 and 60 do not ban, but
    // 30, 60 and 61 do. A ban begun at 2 holds at 121.9 and is over at 122. Starting a ban
    // consumes its failures: with a ban begun at 2, the failure at 10 returns false although 0, 1
    // and 2 are still within 60 seconds. It takes 10, 11 and 12 to renew the ban, which then ends
    // at 132 instead of 122.
    const std::vector<BanCase> cases{
        {"the third failure bans, until the ban has run out",
         {{0, Op::Fail, a, false},
          {1, Op::Fail, a, false},
          {1.5, Op::Banned, a, false},
          {2, Op::Fail, a, true},
          {2, Op::Banned, a, true},
          {121.9, Op::Banned, a, true},
          {122, Op::Banned, a, false}}},
        {"a failure that has left the window counts no more",
         {{0, Op::Fail, a, false},
          {30, Op::Fail, a, false},
          {60, Op::Fail, a, false},
          {60.5, Op::Banned, a, false},
          {61, Op::Fail, a, true}}},
        {"addresses are counted apart",
         {{0, Op::Fail, a, false},
          {1, Op::Fail, b, false},
          {2, Op::Fail, a, false},
          {3, Op::Fail, b, false},
          {4, Op::Banned, a, false},
          {5, Op::Fail, b, true},
          {5, Op::Banned, a, false},
          {6, Op::Fail, a, true}}},
        {"the mapped form is the same address",
         {{0, Op::Fail, a, false},
          {1, Op::Fail, "::ffff:" + a, false},
          {2, Op::Fail, a, true},
          {3, Op::Banned, "::ffff:" + a, true}}},
        {"a ban uses its failures up",
         {{0, Op::Fail, a, false},
          {1, Op::Fail, a, false},
          {2, Op::Fail, a, true},
          {123, Op::Fail, a, false},
          {124, Op::Banned, a, false},
          {125, Op::Fail, a, false},
          {126, Op::Fail, a, true}}},
        {"failures of sessions open during a ban renew it",
         {{0, Op::Fail, a, false},
          {1, Op::Fail, a, false},
          {2, Op::Fail, a, true},
          {10, Op::Fail, a, false},
          {11, Op::Fail, a, false},
          {12, Op::Fail, a, true},
          {130, Op::Banned, a, true},
          {132, Op::Banned, a, false}}},
        {"IPv6 addresses",
         {{0, Op::Fail, "2001:db8::1", false},
          {1, Op::Fail, "2001:db8::1", false},
          {1, Op::Fail, "2001:db8::2", false},
          {2, Op::Fail, "2001:db8::1", true},
          {3, Op::Banned, "2001:db8::2", false}}},
    };
    for (const BanCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // The cases reuse the same addresses and start again at time 0, so each needs a guard with
        // no failures left from the one before.
        const std::shared_ptr<TAddressGuard> guard = Guard(3, 60, 120);
        for (const Step& step : c.Steps)
        {
            const TSockAddr address = Address(step.Address);
            const bool result = step.What == Op::Fail ? guard->NoteFailure(address, At(step.At))
                                                      : guard->Banned(address, At(step.At));
            EXPECT_EQ(result, step.Expected) << (step.What == Op::Fail ? "failure" : "banned?") << " of "
                                             << step.Address << " at " << step.At << " s";
        }
    }
}

TEST(AddressGuardTest, BannedAddressesAreRefusedAtConnect)
{
    // Two failures ban for 30 seconds, so the ban begun at 2 covers the attempt at 3 and is over
    // at exactly 32.
    const std::shared_ptr<TAddressGuard> guard = Guard(2, 60, 30);
    const TSockAddr a = Address("192.0.2.7");
    TAddressLease lease;
    EXPECT_EQ(guard->Enter(a, At(0), lease), TAdmission::adAdmitted);
    guard->NoteFailure(a, At(1));
    ASSERT_TRUE(guard->NoteFailure(a, At(2)));
    // The session whose failure began the ban keeps its place.
    EXPECT_EQ(guard->SessionsOf(a), 1);
    TAddressLease refused;
    EXPECT_EQ(guard->Enter(a, At(3), refused), TAdmission::adBanned);
    EXPECT_FALSE(refused.Held());
    EXPECT_EQ(guard->SessionsOf(a), 1);
    // The refused lease stayed empty, so it can be used again here; the ban of one address does
    // not touch its neighbour.
    EXPECT_EQ(guard->Enter(Address("192.0.2.8"), At(3), refused), TAdmission::adAdmitted);
    TAddressLease later;
    // The first lease is still held, so this is a second session of the same address, admitted
    // once the ban has ended.
    EXPECT_EQ(guard->Enter(a, At(32), later), TAdmission::adAdmitted);
}

// A lease that holds a place already gives it back when it is entered again: it holds one
// place, never two, and the guard's own lock is not taken twice on the way.
TEST(AddressGuardTest, ALeaseEnteredAgainHoldsOnePlace)
{
    // The limit is two, so a lease wrongly counted twice would still be admitted; only the
    // SessionsOf checks can tell the difference.
    const std::shared_ptr<TAddressGuard> guard = Guard(0, 60, 60, 10000, 2);
    const TSockAddr a = Address("192.0.2.7");
    const TSockAddr b = Address("192.0.2.8");
    TAddressLease lease;
    EXPECT_EQ(guard->Enter(a, At(0), lease), TAdmission::adAdmitted);
    EXPECT_EQ(guard->Enter(a, At(0), lease), TAdmission::adAdmitted);
    EXPECT_EQ(guard->SessionsOf(a), 1);
    // Entering for another address moves the single place: the count of a drops to 0 as that of b
    // rises to 1.
    EXPECT_EQ(guard->Enter(b, At(0), lease), TAdmission::adAdmitted);
    EXPECT_EQ(guard->SessionsOf(a), 0);
    EXPECT_EQ(guard->SessionsOf(b), 1);
}

TEST(AddressGuardTest, SessionsPerAddressAreLimitedAndGivenBack)
{
    const std::shared_ptr<TAddressGuard> guard = Guard(0, 60, 60, 10000, 2);
    const TSockAddr a = Address("192.0.2.7");
    const TSockAddr b = Address("2001:db8::7");
    TAddressLease first;
    TAddressLease second;
    TAddressLease third;
    EXPECT_EQ(guard->Enter(a, At(0), first), TAdmission::adAdmitted);
    EXPECT_EQ(guard->Enter(a, At(0), second), TAdmission::adAdmitted);
    EXPECT_EQ(guard->Enter(a, At(0), third), TAdmission::adTooMany);
    // The IPv4-mapped form counts against the same limit as the plain address, so it cannot gain a
    // third place.
    EXPECT_EQ(guard->Enter(Address("::ffff:192.0.2.7"), At(0), third), TAdmission::adTooMany);
    EXPECT_FALSE(third.Held());
    EXPECT_EQ(guard->Enter(b, At(0), third), TAdmission::adAdmitted);
    EXPECT_EQ(guard->SessionsOf(a), 2);
    {
        // A lease moved on still holds one place, once.
        TAddressLease moved = std::move(first);
        EXPECT_EQ(guard->SessionsOf(a), 2);
    }
    // The inner scope has ended and moved has given its place back; first was emptied by the move,
    // so only second still counts.
    EXPECT_EQ(guard->SessionsOf(a), 1);
    TAddressLease again;
    EXPECT_EQ(guard->Enter(a, At(1), again), TAdmission::adAdmitted);
    // The places are taken by second and again. The lease that was moved from may be entered like
    // a new one, and being refused it holds nothing to release below.
    EXPECT_EQ(guard->Enter(a, At(1), first), TAdmission::adTooMany);
    second.Release();
    again.Release();
    third.Release();
    EXPECT_EQ(guard->SessionsOf(a), 0);
    EXPECT_EQ(guard->SessionsOf(b), 0);
}

TEST(AddressGuardTest, AFloodOfAddressesStaysWithinTheBoundAndKeepsItsBans)
{
    constexpr std::size_t kBound = 10000;
    constexpr std::uint32_t kFlood = 100000;
    // The flood ends near 101 s and the last checks are at 200 s, far inside the 3600 s window and
    // ban. Nothing expires, so an entry can only disappear because of the bound.
    const std::shared_ptr<TAddressGuard> guard = Guard(2, 3600, 3600, kBound);
    const TSockAddr banned = Address("192.0.2.7");
    const TSockAddr early = Address("192.0.2.8");
    guard->NoteFailure(banned, At(0));
    ASSERT_TRUE(guard->NoteFailure(banned, At(0)));
    guard->NoteFailure(early, At(0));
    std::size_t largest = 0;
    for (std::uint32_t n = 0; n < kFlood; ++n)
    {
        // Each flood address fails just once, one short of a ban, so all of them may be pushed out
        // while the banned address may not.
        ASSERT_FALSE(guard->NoteFailure(Numbered(n), At(1 + n * 0.001)));
        // The size is read after every failure, so passing the bound even briefly in mid-flood
        // would show.
        largest = std::max(largest, guard->Tracked());
    }
    EXPECT_EQ(largest, kBound);
    EXPECT_EQ(guard->Tracked(), kBound);
    EXPECT_TRUE(guard->Banned(banned, At(200)));
    // The early address was forgotten for newer ones: its next failure is its first again,
    // while one of the newest addresses still has its own.
    EXPECT_FALSE(guard->NoteFailure(early, At(200)));
    // The newest address still has its failure from the flood, so this is its second and bans;
    // number 0 was pushed out, so its failure below is a first one.
    EXPECT_TRUE(guard->NoteFailure(Numbered(kFlood - 1), At(200)));
    EXPECT_FALSE(guard->NoteFailure(Numbered(0), At(200)));
}

TEST(AddressGuardTest, WhenAllAreBannedTheBanEndingFirstGoes)
{
    // One failure bans for 100 seconds and the table holds three. The bans would end at 100, 101,
    // 102 and 103, so the fourth address displaces the first.
    const std::shared_ptr<TAddressGuard> guard = Guard(1, 60, 100, 3);
    const std::vector<std::string> addresses{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
    for (std::size_t i = 0; i < addresses.size(); ++i)
        EXPECT_TRUE(guard->NoteFailure(Address(addresses[i]), At(static_cast<double>(i))));
    EXPECT_EQ(guard->Tracked(), 3u);
    // At 5 s no ban has run out, so a false answer here means the entry was dropped.
    EXPECT_FALSE(guard->Banned(Address(addresses[0]), At(5)));
    for (std::size_t i = 1; i < addresses.size(); ++i)
        EXPECT_TRUE(guard->Banned(Address(addresses[i]), At(5))) << addresses[i];
}

TEST(AddressGuardTest, AnUnbannedAddressGoesBeforeABannedOne)
{
    // With room for two and one place kept by the ban, the fifty newcomers share the other. The
    // 600 s window outlasts them, so they leave by displacement and not by age.
    const std::shared_ptr<TAddressGuard> guard = Guard(2, 600, 600, 2);
    const TSockAddr banned = Address("192.0.2.1");
    guard->NoteFailure(banned, At(0));
    ASSERT_TRUE(guard->NoteFailure(banned, At(0)));
    // Each newcomer pushes out the one before it, never the banned address.
    for (std::uint32_t n = 0; n < 50; ++n)
        guard->NoteFailure(Numbered(n), At(1 + n));
    EXPECT_EQ(guard->Tracked(), 2u);
    EXPECT_TRUE(guard->Banned(banned, At(100)));
    // A ban that has run out leaves the table when nothing else is known of the address.
    EXPECT_FALSE(guard->Banned(banned, At(600)));
    // The query at 600, the moment the ban ends, removed the entry itself; what remains is the
    // last newcomer, whose failure at 50 is still inside the window.
    EXPECT_EQ(guard->Tracked(), 1u);
}

TEST(AddressGuardTest, ThreadsAtWorkOnTheSameAddresses)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    // The threads use 100 addresses against a bound of 64, so entries are displaced while other
    // threads are entering, failing and leaving.
    const std::shared_ptr<TAddressGuard> guard = Guard(5, 60, 60, 64, 3);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i)
            {
                // Thread t starts t addresses further on, so the threads keep meeting on the same
                // ones.
                const TSockAddr address = Numbered(static_cast<std::uint32_t>((t + i) % 100));
                TAddressLease lease;
                // The result is ignored because admitted, banned and too many can all occur,
                // depending on timing. An admitted lease gives its place back at the end of the
                // round.
                guard->Enter(address, Clock::now(), lease);
                EXPECT_LE(guard->SessionsOf(address), 3);
                guard->NoteFailure(address, Clock::now());
            }
        });
    // Joining comes before the final checks, since by then every lease is destroyed and each count
    // must be back at 0.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(guard->Tracked(), 64u);
    for (std::uint32_t n = 0; n < 100; ++n)
        EXPECT_EQ(guard->SessionsOf(Numbered(n)), 0);
}

} // namespace
