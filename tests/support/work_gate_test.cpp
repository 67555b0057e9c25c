// Tests of the work gate: never more threads inside than its limit, turns in order of arrival,
// and a wait that a stop request ends without holding up the threads behind it.
#include "support/work_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

/// Polls until done() holds, for a generous limit at most; false when it never did.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/// A thread that enters the gate, notes its name in the order of entries, and stays inside
/// until let go.
class TVisitor
{
public:
    TVisitor(TWorkGate& gate, char name, std::vector<char>& order, std::mutex& orderLock)
        : thread_([&gate, name, &order, &orderLock, this](std::stop_token stop) {
              const TWorkTurn turn(gate, stop);
              // The entry is noted before the test hears of it, so the order is that of entry.
              if (turn.Entered())
              {
                  std::lock_guard held(orderLock);
                  order.push_back(name);
              }
              entered_.set_value(turn.Entered());
              if (!turn.Entered())
                  return;
              leave_.get_future().wait();
          })
    {
    }
    ~TVisitor()
    {
        Leave();
        thread_.request_stop();
    }
    /// Lets the thread out of the gate (once).
    void Leave()
    {
        if (!left_)
            leave_.set_value();
        left_ = true;
    }
    void Stop() { thread_.request_stop(); }
    /// Whether the thread got in: true when it entered, false when its wait was stopped.
    std::future<bool>& Entered() { return enteredFuture_; }

private:
    std::promise<bool> entered_;
    std::future<bool> enteredFuture_ = entered_.get_future();
    std::promise<void> leave_;
    bool left_ = false;
    std::jthread thread_;
};

TEST(WorkGateTest, NeverMoreInsideThanTheLimitAndTurnsInOrderOfArrival)
{
    TWorkGate gate(2);
    std::vector<char> order;
    std::mutex orderLock;
    TVisitor a(gate, 'a', order, orderLock);
    TVisitor b(gate, 'b', order, orderLock);
    ASSERT_TRUE(WaitUntil([&] { return gate.Counts().Inside == 2; }));
    // c arrives before d; both wait while a and b are inside.
    TVisitor c(gate, 'c', order, orderLock);
    ASSERT_TRUE(WaitUntil([&] { return gate.Counts().Waiting == 1; }));
    TVisitor d(gate, 'd', order, orderLock);
    ASSERT_TRUE(WaitUntil([&] { return gate.Counts().Waiting == 2; }));
    EXPECT_EQ(gate.Counts().Inside, 2);

    a.Leave();
    ASSERT_TRUE(c.Entered().get());
    EXPECT_EQ(gate.Counts().Waiting, 1);
    EXPECT_EQ(gate.Counts().Inside, 2);
    b.Leave();
    ASSERT_TRUE(d.Entered().get());
    c.Leave();
    d.Leave();
    ASSERT_TRUE(WaitUntil([&] { return gate.Counts().Inside == 0; }));
    std::lock_guard held(orderLock);
    // a and b came in together, in either order; c and d in the order they arrived.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(std::vector<char>(order.begin() + 2, order.end()), (std::vector<char>{'c', 'd'}));
    EXPECT_EQ(gate.Counts().MostInside, 2);
}

// A waiter whose session is ended gives up its place in line; the one behind it is not held up.
TEST(WorkGateTest, StopEndsAWaitAndFreesTheLine)
{
    TWorkGate gate(1);
    std::vector<char> order;
    std::mutex orderLock;
    TVisitor holder(gate, 'h', order, orderLock);
    ASSERT_TRUE(holder.Entered().get());
    TVisitor stopped(gate, 's', order, orderLock);
    ASSERT_TRUE(WaitUntil([&] { return gate.Counts().Waiting == 1; }));
    TVisitor next(gate, 'n', order, orderLock);
    ASSERT_TRUE(WaitUntil([&] { return gate.Counts().Waiting == 2; }));

    stopped.Stop();
    EXPECT_FALSE(stopped.Entered().get());
    EXPECT_EQ(gate.Counts().Waiting, 1);
    EXPECT_EQ(gate.Counts().Inside, 1);

    holder.Leave();
    EXPECT_TRUE(next.Entered().get());
    next.Leave();
    ASSERT_TRUE(WaitUntil([&] { return gate.Counts().Inside == 0; }));
    std::lock_guard held(orderLock);
    EXPECT_EQ(order, (std::vector<char>{'h', 'n'}));
    EXPECT_EQ(gate.Counts().MostInside, 1);
}

// The count read without the lock (for the metrics) is that of the threads in line: one that
// gets in at once is never counted, one that gives up its wait no longer is.
TEST(WorkGateTest, WaitingNowCountsTheThreadsInLine)
{
    TWorkGate gate(1);
    std::vector<char> order;
    std::mutex orderLock;
    TVisitor holder(gate, 'h', order, orderLock);
    ASSERT_TRUE(holder.Entered().get());
    EXPECT_EQ(gate.WaitingNow(), 0);
    TVisitor first(gate, 'f', order, orderLock);
    TVisitor second(gate, 's', order, orderLock);
    ASSERT_TRUE(WaitUntil([&] { return gate.WaitingNow() == 2; }));
    second.Stop();
    EXPECT_FALSE(second.Entered().get());
    EXPECT_EQ(gate.WaitingNow(), 1);
    holder.Leave();
    ASSERT_TRUE(first.Entered().get());
    EXPECT_EQ(gate.WaitingNow(), 0);
    first.Leave();
}

TEST(WorkGateTest, AStopBeforeTheWaitKeepsTheThreadOut)
{
    TWorkGate gate(3);
    std::stop_source stop;
    stop.request_stop();
    {
        const TWorkTurn turn(gate, stop.get_token());
        EXPECT_FALSE(turn.Entered());
        EXPECT_EQ(gate.Counts().Inside, 0);
    }
    {
        const TWorkTurn turn(gate, {});
        EXPECT_TRUE(turn.Entered());
        EXPECT_EQ(gate.Counts().Inside, 1);
    }
    EXPECT_EQ(gate.Counts().Inside, 0);
    EXPECT_EQ(TWorkGate(0).Limit(), 1);
}

} // namespace
