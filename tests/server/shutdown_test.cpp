// The end of a run in this process: every session is released and its thread collected; a
// thread that will not end makes the process end at once instead of returning from main.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server/server_app.hpp"
#include "session/slot_table.hpp"

namespace
{

using namespace std::chrono_literals;

void Claim(const TSessionBody& body)
{
    TNewConnection conn;
    conn.IdleTimeout = 600;
    std::int32_t slotNo = -1;
    ASSERT_EQ(ClaimSlot(conn, body, slotNo), TClaimResult::crStarted);
}

TEST(EndAllSessions, ReleasesAndCollectsEverySession)
{
    ClearSlotTable();
    std::atomic<int> ended{0};
    const TSessionBody obeys = [&](SessionSlot&, std::shared_ptr<TControlConnection> conn) {
        while (!conn->Ended())
            std::this_thread::sleep_for(5ms);
        ++ended;
    };
    Claim(obeys);
    Claim(obeys);
    bool exited = false;
    EndAllSessions(10s, 3, [&] { exited = true; });
    EXPECT_FALSE(exited);
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(SlotsInUse(), 0);
    ClearSlotTable();
}

TEST(EndAllSessionsDeathTest, AThreadThatDoesNotEndEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ClearSlotTable();
            // A session that ignores its end for far longer than the wait.
            Claim([](SessionSlot&, std::shared_ptr<TControlConnection>) { std::this_thread::sleep_for(60s); });
            EndAllSessions(200ms, 7, [] {});
            std::exit(0); // returning here would leave the thread to the process's clean-up
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
