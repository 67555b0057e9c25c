// Load storms against the running daemon on loopback: more connections at once than the slot
// table holds, clients that vanish without QUIT, releases that race each other, and sessions
// killed by an administrator in the middle of transfers and passive waits. Counts and times
// are printed, one line per test; the checks are about answers, hangs and leftovers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/wait.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::AllowDescriptors;
using harness::Daemon;
using harness::DaemonOptions;
using harness::DataConnection;
using harness::FtpClient;
using harness::WaitUntil;

constexpr int kSlots = 257;
const std::string k221 = "221 Service closing control connection.\r\n";
const std::string k421 = "421 Service not available, closing control connection.\r\n";
const std::string k530 = "530 Not logged in, please login.\r\n";

/// Threads and open descriptors of the daemon process.
struct TUsage
{
    int Threads = 0;
    int Descriptors = 0;
    bool operator==(const TUsage&) const = default;
};

TUsage UsageOf(Daemon& daemon)
{
    const int pid = daemon.Process().Pid();
    return {harness::RunningThreads(pid), harness::OpenDescriptors(pid)};
}

std::string Describe(const TUsage& usage)
{
    return std::to_string(usage.Threads) + " threads, " + std::to_string(usage.Descriptors) + " descriptors";
}

/// How long until the daemon's threads and descriptors are back at baseline; nothing when
/// they are not within limit.
std::optional<std::chrono::milliseconds> TimeToBaseline(Daemon& daemon, const TUsage& baseline,
                                                        std::chrono::milliseconds limit)
{
    const auto start = Clock::now();
    if (!WaitUntil([&] { return UsageOf(daemon) == baseline; }, limit, 5ms))
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::string Shown(const std::optional<std::chrono::milliseconds>& time)
{
    return time ? std::to_string(time->count()) + " ms" : "never";
}

int ConnectNonBlocking(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// One connection of a storm: what it received until its first line end or the close.
struct TStormClient
{
    int Fd = -1;
    std::string Got;
    bool Done = false;
};

/// Opens count connections at once and reads from all of them until each has a whole first
/// line or was closed, or the limit passes. The clients come back still open.
std::vector<TStormClient> Storm(int port, int count, std::chrono::milliseconds limit)
{
    std::vector<TStormClient> clients(static_cast<std::size_t>(count));
    for (auto& c : clients)
        c.Fd = ConnectNonBlocking(port);
    const auto deadline = Clock::now() + limit;
    for (;;)
    {
        std::vector<pollfd> waiting;
        std::vector<TStormClient*> owners;
        for (auto& c : clients)
        {
            if (c.Fd >= 0 && !c.Done)
            {
                waiting.push_back({c.Fd, POLLIN, 0});
                owners.push_back(&c);
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (waiting.empty() || left.count() <= 0)
            break;
        if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0)
            continue;
        for (std::size_t i = 0; i < waiting.size(); ++i)
        {
            if (!waiting[i].revents)
                continue;
            TStormClient& c = *owners[i];
            char buffer[512];
            const ssize_t n = ::recv(c.Fd, buffer, sizeof buffer, 0);
            if (n > 0)
                c.Got.append(buffer, static_cast<std::size_t>(n));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                c.Got.find("\r\n") != std::string::npos)
                c.Done = true;
        }
    }
    return clients;
}

void CloseAll(std::vector<TStormClient>& clients)
{
    for (auto& c : clients)
        if (c.Fd >= 0)
            ::close(c.Fd);
}

/// Closes a socket with a reset instead of the orderly end.
void Reset(int fd)
{
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

TEST(Storm, ThousandConnectionsBeyondAFullSlotTable)
{
    constexpr int kExtra = 1000;
    AllowDescriptors(4096);
    DaemonOptions options;
    options.ExtraConfig = "accept_pause_ms: 1\r\n"; // the default 10 ms would make this take 10 s
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    const TUsage baseline = UsageOf(daemon);

    std::vector<FtpClient> held(kSlots);
    for (int i = 0; i < kSlots; ++i)
        ASSERT_TRUE(daemon.Connect(held[static_cast<std::size_t>(i)])) << i;

    // The held sessions (not logged in: NOOP gets the 530 line) answer all through the storm.
    std::atomic<bool> storming{true};
    std::atomic<int> heldAnswers{0};
    std::atomic<int> heldSilent{0};
    std::thread prober([&] {
        std::size_t next = 0;
        while (storming)
        {
            FtpClient& client = held[next++ % held.size()];
            if (client.SendLine("NOOP") && client.ReadReply(10s) == k530)
                ++heldAnswers;
            else
                ++heldSilent;
            std::this_thread::sleep_for(2ms); // a steady trickle, not a second storm
        }
    });

    const auto started = Clock::now();
    std::vector<TStormClient> extra = Storm(daemon.Port(), kExtra, 60s);
    const auto stormTime = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    storming = false;
    prober.join();

    int refused = 0;
    int greeted = 0;
    int hung = 0;
    int other = 0;
    for (const auto& c : extra)
    {
        if (!c.Done)
            ++hung;
        else if (c.Got == k421)
            ++refused;
        else if (c.Got.starts_with("220 "))
            ++greeted;
        else
            ++other;
    }
    CloseAll(extra);
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(refused + greeted, kExtra);
    EXPECT_GT(heldAnswers.load(), 0);
    EXPECT_EQ(heldSilent.load(), 0);

    for (auto& client : held)
    {
        EXPECT_TRUE(client.SendLine("QUIT"));
        EXPECT_EQ(client.ReadUntilClose(10s), k221);
    }
    const auto back = TimeToBaseline(daemon, baseline, 2s);
    std::cout << "storm: " << kSlots << " held + " << kExtra << " extra connections in " << stormTime.count()
              << " ms: " << refused << " got 421, " << greeted << " a greeting, " << other
              << " something else, " << hung << " hung; held sessions answered " << heldAnswers << " NOOPs, "
              << heldSilent << " unanswered; back to " << Describe(baseline) << " " << Shown(back)
              << " after the last QUIT" << std::endl;
    EXPECT_TRUE(back.has_value()) << "now " << Describe(UsageOf(daemon));
}

TEST(Storm, ClientsThatResetOrCloseWithoutQuitFreeTheirSlots)
{
    constexpr int kClients = 200;
    AllowDescriptors(4096);
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    const TUsage baseline = UsageOf(daemon);

    std::vector<TStormClient> clients = Storm(daemon.Port(), kClients, 30s);
    int greeted = 0;
    for (const auto& c : clients)
        greeted += c.Got.starts_with("220 ") ? 1 : 0;
    ASSERT_EQ(greeted, kClients);
    // Half of them say something first, so some sessions are between lines when the end comes.
    for (std::size_t i = 0; i < clients.size(); ++i)
    {
        if (i % 2)
            (void)!::send(clients[i].Fd, "SYST\r\nNOO", 9, MSG_NOSIGNAL);
        if (i % 4 < 2)
            Reset(clients[i].Fd);
        else
            ::close(clients[i].Fd);
    }
    const auto back = TimeToBaseline(daemon, baseline, 1s);

    // Every slot serves again: a whole table of new sessions is greeted.
    std::vector<TStormClient> again = Storm(daemon.Port(), kSlots, 30s);
    int greetedAgain = 0;
    for (const auto& c : again)
        greetedAgain += c.Got.starts_with("220 ") ? 1 : 0;
    CloseAll(again);
    std::cout << "vanishing clients: " << kClients << " greeted and gone without QUIT (half reset), back to "
              << Describe(baseline) << " " << Shown(back) << " after the last close; then " << greetedAgain
              << " of " << kSlots << " new connections greeted" << std::endl;
    EXPECT_TRUE(back.has_value()) << "now " << Describe(UsageOf(daemon));
    EXPECT_EQ(greetedAgain, kSlots);
}

TEST(Storm, IdleSweepSigtermAndQuitAtTheSameMoment)
{
    constexpr int kRounds = 5;
    constexpr int kSessions = 40;
    AllowDescriptors(4096);
    int goodbyes = 0;
    int quits = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        DaemonOptions options;
        options.DefaultTimeout = 1;
        Daemon daemon(options);
        ASSERT_TRUE(daemon.Start());
        std::vector<FtpClient> clients(kSessions);
        for (auto& client : clients)
            ASSERT_TRUE(daemon.Connect(client));
        // The sweep takes sessions idle for more than a second; QUIT and SIGTERM are aimed at
        // the same moment, a little later each round.
        std::this_thread::sleep_for(1000ms + round * 150ms);
        std::vector<std::thread> quitters;
        std::atomic<bool> go{false};
        for (std::size_t i = 0; i < clients.size(); i += 2)
            quitters.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                clients[i].SendLine("QUIT");
            });
        go = true;
        daemon.Process().Signal(SIGTERM);
        for (auto& t : quitters)
            t.join();
        quits += static_cast<int>(quitters.size());
        for (std::size_t i = 0; i < clients.size(); ++i)
        {
            const std::optional<std::string> rest = clients[i].ReadUntilClose(10s);
            ASSERT_TRUE(rest.has_value()) << "round " << round << ", session " << i << " was not ended";
            // Exactly one goodbye, however many releases met.
            EXPECT_EQ(*rest, k221) << "round " << round << ", session " << i;
            goodbyes += *rest == k221 ? 1 : 0;
        }
        const std::optional<int> code = daemon.Process().Wait(10s);
        ASSERT_TRUE(code.has_value()) << "round " << round << ": the daemon did not end";
        EXPECT_EQ(*code, 0) << "round " << round << "\n" << daemon.Output();
    }
    std::cout << "release races: " << kRounds << " rounds of " << kSessions << " sessions (" << quits
              << " QUITs against the sweep and SIGTERM): " << goodbyes << " ended with exactly one 221"
              << std::endl;
}

/// What a killed session is doing when the kill comes.
enum class TDoing {
    dRetrReading, // RETR of a 5 GB file, the client reading slowly
    dStorSending, // STOR, the client sending slowly
    dWaitForList, // PASV, then LIST; the client never connects
    dWaitForRetr, // PASV, then RETR
    dWaitForStor, // PASV, then STOR
};

const char* NameOf(TDoing doing)
{
    switch (doing)
    {
    case TDoing::dRetrReading:
        return "RETR reading";
    case TDoing::dStorSending:
        return "STOR sending";
    case TDoing::dWaitForList:
        return "LIST waiting";
    case TDoing::dWaitForRetr:
        return "RETR waiting";
    case TDoing::dWaitForStor:
        return "STOR waiting";
    }
    return "?";
}

/// One session that is to be killed, with the thread that keeps its data connection busy.
struct TVictim
{
    TDoing Doing{};
    FtpClient Control;
    DataConnection Data;
    int PassivePort = 0;
    std::thread Pump;
    std::atomic<bool> DataEnded{false}; // the daemon ended the data connection
    ~TVictim()
    {
        if (Pump.joinable())
            Pump.join();
    }
};

/// A daemon serving a 5 GB sparse file and an upload directory, with an administrator
/// logged in on slot 0 and passive waits that would last ten minutes.
class StormKillTest : public filedrive::FileDriveTest
{
protected:
    static constexpr std::uintmax_t kBigFile = 5'000'000'000;
    static constexpr std::size_t kChunk = 64 * 1024;
    static constexpr auto kPumpLimit = 30s; // how long a pump keeps at it before it gives up
    static constexpr auto kStall = 10s;     // a data connection that moves nothing this long is stuck

    /// Moves a chunk at a time with a short pause between, until a move fails. DataEnded
    /// tells whether it failed because the daemon ended the connection (at once, rather than
    /// after a stall or the pump's limit).
    template <class TMove> static void Pump(TVictim& v, TMove move)
    {
        const auto deadline = Clock::now() + kPumpLimit;
        while (Clock::now() < deadline)
        {
            const auto asked = Clock::now();
            if (!move())
            {
                v.DataEnded = Clock::now() - asked < kStall;
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    void SetUp() override
    {
        WriteFile(drive_ / "ftp/pub/f150.bin", std::string(150, 'x'));
        WriteFile(drive_ / "ftp/pub/big.bin", "");
        std::filesystem::resize_file(drive_ / "ftp/pub/big.bin", kBigFile);
        std::filesystem::create_directories(drive_ / "ftp/pub/up");
        MakeDaemon("data_timeout: 600\r\n");
        Acct({"-au", "admin", "boss", "-s"});
        Share("C:/ftp/pub", "r----");
        Share("C:/ftp/pub/up", "rw---");
        ASSERT_TRUE(daemon_->Start());
        ASSERT_TRUE(daemon_->Connect(admin_));
        ASSERT_EQ(Say(admin_, "USER admin"), "331 Password required for admin.\r\n");
        ASSERT_EQ(Say(admin_, "PASS boss"), "230 User admin logged in.\r\n");
        baseline_ = UsageOf(*daemon_);
    }

    /// Logs a session in and sets it doing what it is to do when the kill comes.
    void Begin(TVictim& v, TDoing doing, const std::string& upload)
    {
        v.Doing = doing;
        LogIn(v.Control);
        const std::optional<int> port = harness::PassivePort(Say(v.Control, "PASV"));
        ASSERT_TRUE(port);
        v.PassivePort = *port;
        switch (doing)
        {
        case TDoing::dRetrReading: {
            ASSERT_TRUE(v.Data.Connect(*port));
            ASSERT_TRUE(Say(v.Control, "RETR big.bin").starts_with("150 "));
            // A megabyte read: the transfer runs. The pump reads on, a little at a time.
            ASSERT_TRUE(v.Data.ReadAtLeast(1 << 20));
            v.Pump = std::thread(
                [&v] { Pump(v, [&v] { return v.Data.ReadAtLeast(kChunk, kStall).has_value(); }); });
            break;
        }
        case TDoing::dStorSending: {
            ASSERT_TRUE(v.Data.Connect(*port));
            ASSERT_TRUE(Say(v.Control, "STOR up/" + upload).starts_with("150 "));
            v.Pump = std::thread([&v] {
                const std::string chunk(kChunk, 's');
                Pump(v, [&] { return v.Data.SendWithin(chunk, kStall); });
            });
            // Bytes on disk: the daemon is receiving.
            ASSERT_TRUE(WaitUntil([&] {
                std::error_code err;
                return std::filesystem::file_size(drive_ / "ftp/pub/up" / upload, err) > 0 && !err;
            }));
            break;
        }
        case TDoing::dWaitForList:
            EXPECT_TRUE(Say(v.Control, "LIST").starts_with("150 "));
            break;
        case TDoing::dWaitForRetr:
            EXPECT_TRUE(Say(v.Control, "RETR f150.bin").starts_with("150 "));
            break;
        case TDoing::dWaitForStor:
            EXPECT_TRUE(Say(v.Control, "STOR up/" + upload).starts_with("150 "));
            break;
        }
    }

    /// Slots of the sessions ADMIN WHO lists for user demo.
    std::vector<int> DemoSlots()
    {
        std::vector<int> slots;
        std::istringstream who(Say(admin_, "SITE ADMIN WHO"));
        for (std::string line; std::getline(who, line);)
        {
            std::istringstream row(line.substr(std::min<std::size_t>(line.size(), 4)));
            int slot = -1;
            std::string name;
            if (line.starts_with("200-  ") && row >> slot >> name && name == "demo")
                slots.push_back(slot);
        }
        return slots;
    }

    /// Rounds of sessions doing each of the given things, two of each, killed by one SITE
    /// ADMIN KILL. Each must get the 221 line and lose its connections; the daemon must be
    /// back at its threads and descriptors of before. Prints one line of figures.
    void KillStorm(const std::string& title, const std::vector<TDoing>& doings)
    {
        constexpr int kRounds = 4;
        constexpr int kEach = 2;
        int sessions = 0;
        int killed = 0;
        int goodbyes = 0;
        int hung = 0;
        std::chrono::milliseconds slowest{0};
        for (int round = 0; round < kRounds; ++round)
        {
            std::vector<std::unique_ptr<TVictim>> victims;
            for (TDoing doing : doings)
            {
                for (int i = 0; i < kEach; ++i)
                {
                    victims.push_back(std::make_unique<TVictim>());
                    const std::string upload =
                        "r" + std::to_string(round) + "-" + std::to_string(victims.size());
                    Begin(*victims.back(), doing, upload);
                    if (HasFatalFailure())
                        return;
                }
            }
            sessions += static_cast<int>(victims.size());
            const std::vector<int> slots = DemoSlots();
            ASSERT_EQ(slots.size(), victims.size()) << "round " << round;
            std::string kill = "SITE ADMIN KILL";
            for (int slot : slots)
                kill += " " + std::to_string(slot);
            const std::string reply = Say(admin_, kill);
            EXPECT_TRUE(reply.ends_with("200 SITE command completed.\r\n")) << reply;
            int killedNow = 0;
            for (std::size_t at = 0; (at = reply.find(", killed.\r\n", at)) != std::string::npos; ++at)
                ++killedNow;
            EXPECT_EQ(killedNow, static_cast<int>(victims.size())) << reply;
            killed += killedNow;

            for (const auto& v : victims)
            {
                const std::optional<std::string> rest = v->Control.ReadUntilClose(10s);
                hung += rest ? 0 : 1;
                goodbyes += rest == k221 ? 1 : 0;
                EXPECT_EQ(rest.value_or("<still open>"), k221)
                    << "round " << round << ", " << NameOf(v->Doing);
            }
            for (const auto& v : victims)
            {
                if (v->Pump.joinable())
                {
                    v->Pump.join();
                    EXPECT_TRUE(v->DataEnded) << "round " << round << ", " << NameOf(v->Doing)
                                              << ": the data connection was left open";
                }
                else
                {
                    // The passive port is closed with the session.
                    DataConnection late;
                    EXPECT_FALSE(late.Connect(v->PassivePort))
                        << "round " << round << ", " << NameOf(v->Doing);
                }
            }
            const auto back = TimeToBaseline(*daemon_, baseline_, 5s);
            EXPECT_TRUE(back.has_value()) << "round " << round << ": now " << Describe(UsageOf(*daemon_))
                                          << ", before " << Describe(baseline_);
            slowest = std::max(slowest, back.value_or(5s));
            // The administrator's session goes on.
            ASSERT_EQ(Say(admin_, "NOOP"), "220 Ok.\r\n");
        }
        std::cout << "kill storm (" << title << "): " << kRounds << " rounds, " << sessions << " sessions, "
                  << killed << " killed, " << goodbyes << " got the 221 line, " << hung << " hung; back to "
                  << Describe(baseline_) << " within " << slowest.count()
                  << " ms of the last close (slowest round)" << std::endl;
    }

    FtpClient admin_;
    TUsage baseline_;
};

TEST_F(StormKillTest, SessionsKilledInTheMiddleOfTransfers)
{
    KillStorm("transfers", {TDoing::dRetrReading, TDoing::dStorSending});
}

TEST_F(StormKillTest, SessionsKilledWhileWaitingForAPassiveConnection)
{
    KillStorm("passive waits", {TDoing::dWaitForList, TDoing::dWaitForRetr, TDoing::dWaitForStor});
}

} // namespace
