// The slot table: where claims land, a slot held until its thread has finished, releases
// naming a stale generation, races of claims and releases, and the ways a session ends.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/commands.hpp"
#include "session/slot_table.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/wait.hpp"

namespace
{

using namespace std::chrono_literals;

/// A session body that does nothing but wait until it is ended.
void WaitForEnd(SessionSlot&, std::shared_ptr<TControlConnection> conn)
{
    // The predicate stays false, so a spurious wake-up goes back to waiting and the stop token is
    // the one way out. If the stop was requested before the wait began, it returns at once. The
    // mutex guards no data; the wait merely requires a lock.
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock held(lock);
    wake.wait(held, conn->StopToken(), [] { return false; });
}

// The iterator's own descriptor may be part of the count, but it is so in each call, so two
// results can be compared with each other.
std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

class SlotTableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The table is shared by the whole process, so each test starts by clearing it. Changing
        // into the temporary directory makes the usage log land where Log() looks for it.
        ClearSlotTable();
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.Path());
    }

    void TearDown() override
    {
        // Order matters here: release every slot, wait for the threads, and only then clear the
        // table and leave the directory, because a running session may still use both. The result
        // of KillSlot is ignored since a slot may already be free.
        for (std::int32_t n = 0; n < kSlotCount; ++n)
            KillSlot(n);
        EXPECT_TRUE(WaitForSessionThreads(20s));
        ClearSlotTable();
        std::filesystem::current_path(old_);
    }

    // Claims a slot that must be available and returns its number. The connection has no socket
    // pair behind it, which suffices for bodies that just wait. The number starts at -1 so that a
    // failed claim cannot pass for slot 0.
    std::int32_t Claim(const TSessionBody& body = WaitForEnd)
    {
        TNewConnection conn;
        conn.IdleTimeout = 600;
        std::int32_t slotNo = -1;
        EXPECT_EQ(ClaimSlot(conn, body, slotNo), TClaimResult::crStarted);
        return slotNo;
    }

    // Waits for ThreadActive and not for InUse: a release clears InUse at once, while the slot
    // cannot be claimed again until its thread has finished.
    static void WaitUntilFinished(std::int32_t slotNo)
    {
        ASSERT_TRUE(harness::WaitUntil([&] { return !SlotState(slotNo).ThreadActive; }, 10s, 5ms));
    }

    std::string Log() const
    {
        // If the log does not exist yet, nothing is copied and the result is an empty string.
        std::ifstream in(dir_ / "vuskduse.log", std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    harness::TempDir dir_;
    std::filesystem::path old_;
};

TEST_F(SlotTableTest, ClaimsStartAtTheSlotClaimedLast)
{
    EXPECT_EQ(Claim(), 0);
    EXPECT_EQ(Claim(), 1);
    EXPECT_EQ(Claim(), 2);
    // The slot claimed last is freed: the next connection gets it again.
    ASSERT_TRUE(KillSlot(2));
    // Without this wait the old thread might still hold slot 2, and the next claim would go on to
    // slot 3.
    WaitUntilFinished(2);
    EXPECT_EQ(Claim(), 2);
    // A slot freed below LastSlot is found only after the search wraps.
    ASSERT_TRUE(KillSlot(0));
    WaitUntilFinished(0);
    // Slot 0 is free, yet the search begins at slot 2, finds it busy and takes 3 first. Slot 0
    // comes up again only once the loop below has filled the table to its end.
    EXPECT_EQ(Claim(), 3);
    for (std::int32_t n = 4; n < kSlotCount; ++n)
        ASSERT_EQ(Claim(), n);
    EXPECT_EQ(Claim(), 0);
    EXPECT_EQ(SlotsInUse(), kSlotCount);
    TNewConnection extra;
    std::int32_t slotNo = -1;
    EXPECT_EQ(ClaimSlot(extra, WaitForEnd, slotNo), TClaimResult::crNoSlot);
}

TEST_F(SlotTableTest, AReleasedSlotWaitsForItsThread)
{
    std::atomic<bool> letGo{false};
    // This body ignores the request to stop, which keeps the thread alive after the release for as
    // long as the test needs.
    const std::int32_t slow = Claim([&](SessionSlot&, std::shared_ptr<TControlConnection>) {
        while (!letGo)
            std::this_thread::sleep_for(5ms);
    });
    ASSERT_TRUE(KillSlot(slow));
    const TSlotState state = SlotState(slow);
    EXPECT_FALSE(state.InUse);
    EXPECT_TRUE(state.ThreadActive);
    EXPECT_NE(Claim(), slow); // still busy with its old session
    letGo = true;
    // The body reads letGo by reference, so its thread has to finish before this function returns.
    WaitUntilFinished(slow);
}

TEST_F(SlotTableTest, AStaleGenerationReachesNothing)
{
    const std::int32_t slotNo = Claim();
    const std::uint32_t first = SlotState(slotNo).Generation;
    ASSERT_TRUE(KillSlot(slotNo, first, TEndHow::ehSayGoodbye));
    EXPECT_FALSE(KillSlot(slotNo, first, TEndHow::ehSayGoodbye)); // already released
    WaitUntilFinished(slotNo);
    ASSERT_EQ(Claim(), slotNo);
    const std::uint32_t second = SlotState(slotNo).Generation;
    // If both sessions had the same number, the checks below could not tell a stale release from a
    // valid one.
    ASSERT_NE(first, second);

    EXPECT_FALSE(KillSlot(slotNo, first, TEndHow::ehSayGoodbye));
    WriteUsageLog(slotNo, first, "stale");
    EXPECT_TRUE(SlotState(slotNo).InUse);
    WriteUsageLog(slotNo, second, "fresh");
    EXPECT_EQ(Log().find("stale"), std::string::npos);
    EXPECT_NE(Log().find("fresh"), std::string::npos);
}

TEST_F(SlotTableTest, ClaimsAndReleasesRaceSafely)
{
    constexpr int kClaims = 1500;
    constexpr int kKillers = 4;
    // Holds the generation of the body now running in each slot, with 0 for none.
    std::array<std::atomic<std::uint32_t>, kSlotCount> occupant{};
    std::atomic<int> overlaps{0};
    std::atomic<int> started{0};
    std::atomic<int> released{0};
    std::atomic<bool> claiming{true};
    std::mutex killsMutex;
    std::map<std::uint32_t, int> killsByGeneration;

    // Each body marks its slot; two bodies in one slot at once would be a claim of a slot
    // whose thread had not finished. Some end themselves as after QUIT.
    const TSessionBody body = [&](SessionSlot& slot, std::shared_ptr<TControlConnection> conn) {
        const std::uint32_t generation = conn->Generation();
        // The exchange stores the new mark and returns the old one in a single step, so two bodies
        // entering the same slot together cannot both see it empty.
        if (occupant[static_cast<std::size_t>(slot.SlotNo)].exchange(generation) != 0)
            ++overlaps;
        ++started;
        if (generation % 3 == 0)
        {
            // A killer may have released this slot first; then the call returns false and the
            // release is counted over there, not here.
            if (KillSlot(slot.SlotNo, generation, TEndHow::ehQuitAnswered))
                ++released;
        }
        else
            WaitForEnd(slot, conn);
        // Clears the mark only if it is still this body's own, so the mark of another body that
        // got into the slot is left for detection.
        std::uint32_t expected = generation;
        occupant[static_cast<std::size_t>(slot.SlotNo)].compare_exchange_strong(expected, 0);
    };

    std::vector<std::thread> killers;
    for (int k = 0; k < kKillers; ++k)
        killers.emplace_back([&, k] {
            // Fixed seeds give each killer its own repeatable sequence of slots, though the
            // interleaving of the threads still varies.
            std::mt19937 random(static_cast<unsigned>(k + 1));
            while (claiming)
            {
                const auto n = static_cast<std::int32_t>(random() % kSlotCount);
                const TSlotState state = SlotState(n);
                if (!state.InUse)
                    continue;
                // A generation that is no longer (or not yet) in the slot must do nothing.
                EXPECT_FALSE(KillSlot(n, state.Generation + 1000000, TEndHow::ehSayGoodbye));
                // The state read above may be out of date by now. The generation passed along
                // decides: if another thread released the slot or a new session took it meanwhile,
                // the call returns false and nothing is counted.
                if (KillSlot(n, state.Generation, TEndHow::ehSayGoodbye))
                {
                    ++released;
                    std::lock_guard held(killsMutex);
                    ++killsByGeneration[state.Generation];
                }
            }
        });

    // The counter advances on success alone, so exactly kClaims bodies are started. When the table
    // is full, the short sleep gives the killers time to free a slot.
    for (int i = 0; i < kClaims;)
    {
        TNewConnection conn;
        std::int32_t slotNo = -1;
        const TClaimResult result = ClaimSlot(conn, body, slotNo);
        if (result == TClaimResult::crStarted)
            ++i;
        else
            std::this_thread::sleep_for(1ms);
    }
    claiming = false;
    for (auto& k : killers)
        k.join();
    // With the killers joined, this sweep releases the sessions still waiting. A body ending
    // itself at the same moment may win a slot, but then it does the counting.
    for (std::int32_t n = 0; n < kSlotCount; ++n)
        if (KillSlot(n))
            ++released;
    // The bodies update the counters by reference, so they can be compared only after the last
    // thread has finished.
    ASSERT_TRUE(WaitForSessionThreads(20s));

    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(started, kClaims);
    EXPECT_EQ(released, kClaims); // each claim released exactly once
    for (const auto& [generation, kills] : killsByGeneration)
        EXPECT_EQ(kills, 1) << generation;
    EXPECT_EQ(SlotsInUse(), 0);
}

// ---- a real session over a local socket pair --------------------------------------------

/// Reads until what arrived ends with a line end (untilEnd: until the stream ends), or the
/// time runs out.
std::string Receive(plat::TSocket& peer, bool& ended, bool untilEnd = false,
                    std::chrono::milliseconds limit = 10s)
{
    // The deadline is fixed once and the remaining time is worked out anew on each pass, so data
    // arriving in small pieces cannot stretch the limit. "220 he" followed by "llo\r\n" takes two
    // passes. On a timeout the text so far is returned with ended still false.
    std::string all;
    ended = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (untilEnd || !all.ends_with("\r\n"))
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            peer.WaitReadable(static_cast<int>(left.count())) != plat::TWaitResult::wrReady)
            break;
        char buffer[4096];
        std::size_t got = 0;
        if (peer.Receive(buffer, sizeof buffer, got) == plat::neClosed)
        {
            ended = true;
            break;
        }
        all.append(buffer, got);
    }
    return all;
}

enum class TEndBy { Quit, Release, LineDeadline };

// GoogleTest finds this function through the parameter's namespace and uses it to show the value
// in its messages.
void PrintTo(TEndBy by, std::ostream* out)
{
    *out << static_cast<int>(by);
}

class SessionEndTest : public SlotTableTest, public ::testing::WithParamInterface<TEndBy>
{
};

TEST_P(SessionEndTest, ClientGets221OnceThenTheEnd)
{
    // Counted before the socket pair exists. The inner block destroys peer and conn before the
    // second count, so a difference at the end means that the session left something open.
    const std::size_t descriptorsBefore = OpenDescriptors();
    std::int32_t slotNo = -1;
    {
        plat::TSocket peer;
        TNewConnection conn;
        ASSERT_TRUE(plat::TSocket::MakePair(conn.Socket, peer));
        conn.Peer.Addr = {127, 0, 0, 1};
        conn.IdleTimeout = 600;
        TSessionSettings settings;
        settings.Greeting = "hello";
        settings.ReverseLookup = false; // no resolver in this test: the host text says so
        // One second applies only where the deadline is to end the session; in the other cases 300
        // seconds keeps it from interfering.
        settings.CommandTimeout = GetParam() == TEndBy::LineDeadline ? 1 : 300;
        // The settings are captured by value because the session thread runs on its own and should
        // not depend on this block's variables.
        const TSessionBody body = [settings](SessionSlot& slot, std::shared_ptr<TControlConnection> c) {
            SessionThread(slot, std::move(c), settings);
        };
        ASSERT_EQ(ClaimSlot(conn, body, slotNo), TClaimResult::crStarted);

        bool ended = false;
        EXPECT_EQ(Receive(peer, ended), "220 hello\r\n");
        // An answered command shows that the session is past its greeting and handling input
        // before it is ended.
        const std::string syst = "SYST\r\n";
        peer.SendAll(syst.data(), syst.size());
        EXPECT_EQ(Receive(peer, ended), "215 UNIX No, OS/2 is the current server type.\r\n");

        // Nothing is done for LineDeadline: the client stays silent and the one-second limit must
        // end the session, well within the ten seconds Receive allows.
        if (GetParam() == TEndBy::Quit)
        {
            const std::string quit = "QUIT\r\n";
            peer.SendAll(quit.data(), quit.size());
        }
        else if (GetParam() == TEndBy::Release)
        {
            ASSERT_TRUE(KillSlot(slotNo));
        }
        // Reading on to the end of the stream and comparing the whole text would expose a second
        // 221 or anything else sent after the first.
        EXPECT_EQ(Receive(peer, ended, true), "221 Service closing control connection.\r\n");
        EXPECT_TRUE(ended);
        WaitUntilFinished(slotNo);
        EXPECT_FALSE(SlotState(slotNo).InUse);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("          Connection from hostname not found [127.0.0.1]\r\n"), std::string::npos) << log;
    const bool loggedOut = log.find("User logged out") != std::string::npos;
    // A release from outside leaves no "User logged out" line, while QUIT and the expired deadline
    // both do.
    EXPECT_EQ(loggedOut, GetParam() != TEndBy::Release) << log;
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionEndTest,
                         ::testing::Values(TEndBy::Quit, TEndBy::Release, TEndBy::LineDeadline),
                         [](const auto& info) {
                             // These become part of the test names, which must be unique and free
                             // of blanks and punctuation. A new way to end would fall into the
                             // default branch and clash with LineDeadline, so it needs a case of
                             // its own.
                             switch (info.param)
                             {
                             case TEndBy::Quit:
                                 return "Quit";
                             case TEndBy::Release:
                                 return "Release";
                             default:
                                 return "LineDeadline";
                             }
                         });

TEST(CommandTable, WordsAreUpperCaseWithHandlers)
{
    for (const TCommandEntry& entry : CommandTable())
    {
        // Checked separately because the letter loop below would pass an empty word without
        // looking at anything.
        EXPECT_FALSE(entry.Word.empty());
        for (char c : entry.Word)
            EXPECT_TRUE(c >= 'A' && c <= 'Z') << entry.Word;
        EXPECT_NE(entry.Handler, nullptr) << entry.Word;
    }
}

} // namespace
