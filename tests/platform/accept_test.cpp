// Accept on a non-blocking listener: it takes what the queue holds and answers neWouldBlock
// when the queue is empty, whether or not a wait has just found the socket ready; a listener
// that was shut down fails instead.
#include <gtest/gtest.h>

#include <thread>

#include "platform/net.hpp"
#include "tests/harness/data_client.hpp"

namespace
{

struct TListening
{
    plat::TSocket Socket = plat::TSocket::CreateTcp();
    int Port = 0;

    TListening()
    {
        TSockAddr any{};
        any.Addr = {127, 0, 0, 1};
        if (Socket.Bind(any) != plat::neOk || Socket.Listen(4) != plat::neOk ||
            Socket.SetNonBlocking() != plat::neOk)
            return;
        Port = Socket.LocalAddress().value_or(TSockAddr{}).HostPort();
    }

    plat::TSocket Take(plat::TNetError& err)
    {
        TSockAddr peer{};
        return Socket.Accept(peer, err, true);
    }
};

TEST(NonBlockingAccept, TakesEachQueuedConnectionThenReportsAnEmptyQueue)
{
    // Connections queued before any accept, with or without a wait that saw the socket ready.
    for (const int queued : {0, 1, 2})
        for (const bool waitFirst : {false, true})
        {
            SCOPED_TRACE(testing::Message() << queued << " queued, wait first: " << waitFirst);
            TListening l;
            ASSERT_NE(l.Port, 0);
            std::vector<harness::DataConnection> clients(static_cast<std::size_t>(queued));
            for (auto& c : clients)
                ASSERT_TRUE(c.Connect(l.Port));
            if (waitFirst)
            {
                EXPECT_EQ(l.Socket.WaitReadable(0),
                          queued > 0 ? plat::TWaitResult::wrReady : plat::TWaitResult::wrTimeout);
            }
            for (int i = 0; i < queued; ++i)
            {
                plat::TNetError err = plat::neGeneral;
                plat::TSocket s = l.Take(err);
                EXPECT_TRUE(s.IsOpen()) << i;
                EXPECT_EQ(err, plat::neOk);
            }
            plat::TNetError err = plat::neOk;
            EXPECT_FALSE(l.Take(err).IsOpen());
            EXPECT_EQ(err, plat::neWouldBlock);
        }
}

TEST(NonBlockingAccept, ReadinessTakenByAnotherAcceptLeavesAnEmptyQueue)
{
    // A wait sees the one connection, then it is taken: the next accept still finds nothing,
    // and a connection arriving afterwards is taken without a wait.
    TListening l;
    ASSERT_NE(l.Port, 0);
    harness::DataConnection first;
    ASSERT_TRUE(first.Connect(l.Port));
    ASSERT_EQ(l.Socket.WaitReadable(5000), plat::TWaitResult::wrReady);
    plat::TNetError err = plat::neGeneral;
    ASSERT_TRUE(l.Take(err).IsOpen());
    EXPECT_FALSE(l.Take(err).IsOpen());
    EXPECT_EQ(err, plat::neWouldBlock);

    harness::DataConnection second;
    ASSERT_TRUE(second.Connect(l.Port));
    plat::TSocket s = l.Take(err);
    EXPECT_TRUE(s.IsOpen());
    EXPECT_EQ(err, plat::neOk);
}

TEST(NonBlockingAccept, ConnectionArrivingDuringAWaitIsTaken)
{
    TListening l;
    ASSERT_NE(l.Port, 0);
    harness::DataConnection client;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(client.Connect(l.Port));
    });
    EXPECT_EQ(l.Socket.WaitReadable(10000), plat::TWaitResult::wrReady);
    late.join();
    plat::TNetError err = plat::neGeneral;
    EXPECT_TRUE(l.Take(err).IsOpen());
}

TEST(NonBlockingAccept, ShutDownOrClosedListenerFailsRatherThanWaits)
{
    for (const bool closeIt : {false, true})
    {
        TListening l;
        ASSERT_NE(l.Port, 0);
        if (closeIt)
            l.Socket.Close();
        else
            l.Socket.Shutdown(plat::TShutdownHow::sdBoth);
        plat::TNetError err = plat::neOk;
        EXPECT_FALSE(l.Take(err).IsOpen());
        EXPECT_NE(err, plat::neOk) << closeIt;
        EXPECT_NE(err, plat::neWouldBlock) << closeIt;
    }
}

} // namespace
