// The listener thread in this process: giving up on a port that stays taken, and stopping
// while it waits to bind or to accept.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server/listener.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/wait.hpp"

namespace
{

using namespace std::chrono_literals;

/// A port held by a listening socket of this test for as long as the object lives.
class TakenPort
{
public:
    TakenPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::optional<int> WaitForExitRequest(const TListener& listener, std::chrono::milliseconds limit)
{
    std::optional<int> code;
    harness::WaitUntil([&] { return (code = listener.ExitRequest()).has_value(); }, limit);
    return code;
}

TEST(Listener, GivesUpOnAPortThatStaysTaken)
{
    TakenPort taken;
    TListenerSettings settings;
    settings.Port = taken.Port();
    settings.Timing.BindRetryPause = 20ms;
    settings.Timing.BindGiveUp = 200ms;
    TListener listener(settings);
    ASSERT_TRUE(listener.Start());
    EXPECT_EQ(WaitForExitRequest(listener, 10s), 255);
}

TEST(Listener, StopsWhileWaitingToBind)
{
    TakenPort taken;
    TListenerSettings settings;
    settings.Port = taken.Port();
    TListener listener(settings); // pauses of two seconds, a minute before it gives up
    ASSERT_TRUE(listener.Start());
    std::this_thread::sleep_for(100ms);
    listener.Stop(); // returns long before the minute is over
    EXPECT_FALSE(listener.ExitRequest());
}

TEST(Listener, StopsWhileWaitingForAConnection)
{
    TListenerSettings settings;
    settings.Port = harness::FreePort();
    TListener listener(settings);
    ASSERT_TRUE(listener.Start());
    std::this_thread::sleep_for(200ms);
    listener.Stop(); // the waiting accept is woken
    EXPECT_FALSE(listener.ExitRequest());
}

} // namespace
