// The data connection object on loopback: passive connections from the client only, the
// connection that arrived last, waits bounded by the data timeout and cut short by a stop,
// active connects, file ranges sent and files received, and nothing left open afterwards.
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/net.hpp"
#include "session/dataconn.hpp"
#include "tests/harness/address.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/wait.hpp"

namespace
{

using namespace std::chrono_literals;
using harness::DataConnection;

TSockAddr Loopback()
{
    // The port is not set here. A test that needs a real target puts one on its own copy with
    // SetHostPort before handing it to Port.
    TSockAddr a;
    a.Addr = {127, 0, 0, 1};
    return a;
}

TSockAddr Literal(const char* text)
{
    // Text that does not parse becomes a default TSockAddr, with no failure reported here, so a
    // mistyped literal shows up only later as a wrong address.
    return plat::ParseAddressText(text).value_or(TSockAddr{});
}

// The value counts in seconds: Fixture(1) has to wait at least 1s in
// PassiveWaitEndsAfterTheDataTimeout.
TDataSettings WithTimeout(std::int32_t dataTimeout)
{
    TDataSettings settings;
    settings.DataTimeout = dataTimeout;
    return settings;
}

/// A data connection for a client at 127.0.0.1 (or another address, reaching the daemon at
/// local), with the usage-log lines it wrote.
struct Fixture
{
    std::stop_source Stop;
    std::mutex LogLock;
    std::vector<std::string> Log;
    TSockAddr Local;
    // Must stay the last member. Members are destroyed in reverse order, so the connection object
    // goes first, while LogLock and Log, which its callback reaches through this, still exist.
    // Being a pointer, it can also be destroyed early, as the stop test does with reset.
    std::unique_ptr<TDataConnection> Data;

    explicit Fixture(std::int32_t dataTimeout = 5) : Fixture(WithTimeout(dataTimeout), Loopback(), Loopback())
    {
    }

    Fixture(const TDataSettings& settings, const TSockAddr& client, const TSockAddr& local) : Local(local)
    {
        Data = std::make_unique<TDataConnection>(settings, client, local, Stop.get_token(),
                                                 [this](const ShortString& line) {
                                                     // Refusals can be logged from the accept thread
                                                     // while the test thread reads, so both this callback
                                                     // and Lines take LogLock.
                                                     std::lock_guard held(LogLock);
                                                     Log.push_back(line.str());
                                                 });
    }

    std::vector<std::string> Lines()
    {
        // The copy is made while the lock is held, so callers compare a snapshot that later log
        // lines cannot change.
        std::lock_guard held(LogLock);
        return Log;
    }

    /// PASV; the port announced.
    int Passive()
    {
        TSockAddr announced{};
        // Expects prEntered, so this helper suits only the first PASV of a fixture. A repeated one
        // answers prAlready and has to go through Data->Passive directly.
        EXPECT_EQ(Data->Passive(announced), TPassiveResult::prEntered);
        // Compares the host alone with the address given as the daemon's own, which makes the
        // check hold for IPv6 fixtures as well.
        EXPECT_TRUE(announced.SameHost(Local)) << plat::AddressText(announced);
        return announced.HostPort();
    }

    /// Opens the transfer's stream, sends text on it and closes it.
    bool SendOver(const std::string& text)
    {
        plat::TDataStream stream;
        if (!Data->OpenForTransfer(stream))
            return false;
        // The result is stored before closing, so the stream is closed after a failed send too.
        // The close is what lets the client's ReadAll come to an end.
        const bool sent = stream.Send(text.data(), text.size(), Data->Limits()) == plat::TDataResult::drDone;
        Data->CloseAfterTransfer(stream);
        return sent;
    }
};

TEST(DataConnection, RepeatedPassiveAnswersTheSamePortInTheRange)
{
    Fixture f;
    const int port = f.Passive();
    EXPECT_GE(port, 60000);
    EXPECT_LE(port, 65535);
    TSockAddr again{};
    // The second answer must still fill in the address, since a client that repeats PASV connects
    // to whatever it is told last.
    EXPECT_EQ(f.Data->Passive(again), TPassiveResult::prAlready);
    EXPECT_EQ(again.HostPort(), port);
    EXPECT_TRUE(f.Data->PassiveOn());
    EXPECT_TRUE(f.Data->Ready());
}

TEST(DataConnection, PassiveConnectionFromAnotherAddressIsRefusedAndTheClientsServes)
{
    Fixture f;
    const int port = f.Passive();
    DataConnection stranger;
    // The second argument is the address the stranger connects from, as the log line below shows.
    // Connect succeeds because the refusal comes only after the TCP connection exists, as a close
    // without data.
    ASSERT_TRUE(stranger.Connect(port, "127.0.0.2"));
    EXPECT_TRUE(stranger.ClosedEmpty());
    // The client may see the close before the log line is written, so the test polls for the line
    // instead of reading the log once.
    EXPECT_TRUE(harness::WaitUntil([&] { return !f.Lines().empty(); }));
    EXPECT_EQ(f.Lines(), std::vector<std::string>{"Refused passive data connection from 127.0.0.2."});

    // The refusal must not use up passive mode: the same port still has to serve the rightful
    // client.
    DataConnection client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(f.SendOver("hello"));
    EXPECT_EQ(client.ReadAll(), "hello");
}

TEST(DataConnection, OnePassiveServesTransfersEachOnTheConnectionThatArrivedLast)
{
    Fixture f;
    const int port = f.Passive();
    DataConnection first;
    DataConnection second;
    ASSERT_TRUE(first.Connect(port));
    // The older connection is closed by the server once the newer one has been taken in.
    ASSERT_TRUE(second.Connect(port));
    // Besides checking the close, this waits until the server has taken the second connection in,
    // so the transfer below cannot pick the first.
    EXPECT_TRUE(first.ClosedEmpty());
    ASSERT_TRUE(f.SendOver("one"));
    EXPECT_EQ(second.ReadAll(), "one");

    // No new PASV is sent: the listener outlives the first transfer and takes another connection
    // on the same port.
    DataConnection third;
    ASSERT_TRUE(third.Connect(port));
    ASSERT_TRUE(f.SendOver("two"));
    EXPECT_EQ(third.ReadAll(), "two");
}

TEST(DataConnection, TransferWaitsForThePendingPassiveConnection)
{
    Fixture f;
    const int port = f.Passive();
    DataConnection client;
    // Connects 200 ms into the transfer, well inside the default timeout of 5 s, so
    // OpenForTransfer has to wait for the connection and not fail because none is there yet.
    std::thread late([&] {
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(client.Connect(port));
    });
    EXPECT_TRUE(f.SendOver("late"));
    // The thread writes to client, so it has to be joined before client is read.
    late.join();
    EXPECT_EQ(client.ReadAll(), "late");
}

TEST(DataConnection, PassiveWaitEndsAfterTheDataTimeout)
{
    Fixture f(1);
    f.Passive();
    plat::TDataStream stream;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.Data->OpenForTransfer(stream));
    // Only the lower bound is checked, so a slow machine cannot fail the test, while a wait that
    // gives up early does.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(stream.IsOpen());
}

TEST(DataConnection, StopRequestEndsThePassiveWaitAndTheListener)
{
    // A timeout of 60 s lies far beyond the 100 ms after which the stop is requested, so the
    // timeout plays no part in ending the wait.
    Fixture f(60);
    const int port = f.Passive();
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        f.Stop.request_stop();
    });
    plat::TDataStream stream;
    EXPECT_FALSE(f.Data->OpenForTransfer(stream));
    releaser.join();
    // Destroying the object must leave nothing listening on the port, which the failed connect
    // below confirms.
    f.Data.reset();
    DataConnection client;
    EXPECT_FALSE(client.Connect(port));
}

TEST(DataConnection, PortConnectsToTheClientOncePerPort)
{
    Fixture f;
    harness::ActiveListener listener;
    ASSERT_TRUE(listener.IsOpen());
    // With neither PASV nor PORT given there is no way to reach the client, so the object is not
    // ready yet.
    EXPECT_FALSE(f.Data->Ready());
    TSockAddr target = Loopback();
    target.SetHostPort(static_cast<std::uint16_t>(listener.Port()));
    f.Data->Port(target);
    EXPECT_TRUE(f.Data->Ready());
    // The transfer runs on its own thread so that this one can accept the connection the server
    // opens.
    std::thread sender([&] { EXPECT_TRUE(f.SendOver("active")); });
    DataConnection accepted = listener.Accept();
    sender.join();
    EXPECT_EQ(accepted.ReadAll(), "active");
    // The socket of one PORT serves one transfer.
    EXPECT_FALSE(f.Data->Ready());
    // PASV keeps serving, but a PORT is used up by its transfer, so a second open without a new
    // PORT has to fail.
    plat::TDataStream stream;
    EXPECT_FALSE(f.Data->OpenForTransfer(stream));
}

TEST(DataConnection, PortLeavesPassiveModeAndClosesTheListener)
{
    Fixture f;
    const int port = f.Passive();
    // Only the change of mode matters here. No transfer follows, so the address needs no listener
    // behind it.
    f.Data->Port(Loopback());
    EXPECT_FALSE(f.Data->PassiveOn());
    DataConnection client;
    EXPECT_FALSE(client.Connect(port));
}

TEST(DataConnection, ActiveConnectRefusedFails)
{
    Fixture f;
    TSockAddr target = Loopback();
    // Nothing is expected to listen on this port, so the connect is refused at once and
    // OpenForTransfer reports failure.
    target.SetHostPort(static_cast<std::uint16_t>(harness::FreePort()));
    f.Data->Port(target);
    plat::TDataStream stream;
    EXPECT_FALSE(f.Data->OpenForTransfer(stream));
}

TEST(DataConnection, IpvSixPassiveListensWhereTheClientCameAndTakesOnlyTheClient)
{
    if (!harness::Ipv6LoopbackUsable())
        GTEST_SKIP() << "::1 cannot be bound here";
    // Announced with the address the client reached; pasv_address belongs to 227 alone.
    TDataSettings settings = WithTimeout(5);
    settings.PasvAddress = std::array<std::uint8_t, 4>{10, 0, 0, 9};
    Fixture client(settings, Literal("::1"), Literal("::1"));
    const int port = client.Passive();
    DataConnection v4;
    EXPECT_FALSE(v4.Connect(port)) << "the IPv6 passive port is open on IPv4 too";
    DataConnection data;
    ASSERT_TRUE(data.Connect(port, "::1"));
    ASSERT_TRUE(client.SendOver("over six"));
    EXPECT_EQ(data.ReadAll(), "over six");
    EXPECT_TRUE(client.Lines().empty());

    // A client at ::2: the connection from ::1 is someone else's.
    Fixture other(WithTimeout(1), Literal("::2"), Literal("::1"));
    const int otherPort = other.Passive();
    DataConnection stranger;
    ASSERT_TRUE(stranger.Connect(otherPort, "::1"));
    EXPECT_TRUE(stranger.ClosedEmpty());
    EXPECT_TRUE(harness::WaitUntil([&] { return !other.Lines().empty(); }));
    EXPECT_EQ(other.Lines(), std::vector<std::string>{"Refused passive data connection from ::1."});
    // The refused connection must not be handed to the transfer. The wait then runs into this
    // fixture's timeout of 1 s.
    EXPECT_FALSE(other.SendOver("not for you"));
}

TEST(DataConnection, IpvSixPortConnectsToTheClient)
{
    if (!harness::Ipv6LoopbackUsable())
        GTEST_SKIP() << "::1 cannot be bound here";
    Fixture f(WithTimeout(5), Literal("::1"), Literal("::1"));
    harness::ActiveListener listener("::1");
    ASSERT_TRUE(listener.IsOpen());
    TSockAddr target = Literal("::1");
    target.SetHostPort(static_cast<std::uint16_t>(listener.Port()));
    f.Data->Port(target);
    std::thread sender([&] { EXPECT_TRUE(f.SendOver("active six")); });
    DataConnection accepted = listener.Accept();
    sender.join();
    EXPECT_EQ(accepted.ReadAll(), "active six");
}

TEST(DataConnection, FileRangeSentAndFileReceived)
{
    harness::TempDir dir;
    std::string content;
    // The letters repeat every 26 bytes, so a shifted range shows up: offset 1000 leaves 12 after
    // division by 26, and the range has to begin with 'm'.
    for (int i = 0; i < 300000; ++i)
        content += static_cast<char>('a' + i % 26);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is opened below.
    std::ofstream(dir / "source", std::ios::binary) << content;

    Fixture f;
    // One PASV serves both blocks, the download and then the upload, each over a connection of its
    // own.
    const int port = f.Passive();
    {
        plat::TFileHandle file;
        ASSERT_EQ(file.Open((dir / "source").string(), plat::TOpenAction::oaOpenExisting, 0x20), plat::feOk);
        DataConnection client;
        ASSERT_TRUE(client.Connect(port));
        plat::TDataStream stream;
        ASSERT_TRUE(f.Data->OpenForTransfer(stream));
        std::int64_t sent = 0;
        std::int64_t reported = 0;
        // The callback overwrites reported each time, so its last call has to carry the whole
        // 250000 and not just the size of the last piece.
        EXPECT_EQ(stream.SendFile(file, 1000, 250000, f.Data->Limits(), sent,
                                  [&](std::int64_t moved) { reported = moved; }),
                  plat::TDataResult::drDone);
        EXPECT_EQ(sent, 250000);
        EXPECT_EQ(reported, 250000);
        f.Data->CloseAfterTransfer(stream);
        EXPECT_EQ(client.ReadAll(), content.substr(1000, 250000));
    }
    {
        plat::TFileHandle file;
        ASSERT_EQ(file.Open((dir / "target").string(), plat::TOpenAction::oaCreateOrReplace, 0x22),
                  plat::feOk);
        DataConnection client;
        ASSERT_TRUE(client.Connect(port));
        plat::TDataStream stream;
        ASSERT_TRUE(f.Data->OpenForTransfer(stream));
        // The 300000 bytes may not fit into the socket buffers, so sending needs a thread of its
        // own while the receive drains them. Closing the connection marks the end of the file.
        std::thread writer([&] {
            EXPECT_TRUE(client.Send(content));
            client.Close();
        });
        std::int64_t received = 0;
        EXPECT_EQ(stream.ReceiveToFile(file, f.Data->Limits(), received), plat::TDataResult::drDone);
        writer.join();
        EXPECT_EQ(received, static_cast<std::int64_t>(content.size()));
        file.Close();
        std::ifstream in(dir / "target", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
}

TEST(DataConnection, StopDuringAReceiveEndsItAsStopped)
{
    harness::TempDir dir;
    Fixture f;
    const int port = f.Passive();
    plat::TFileHandle file;
    ASSERT_EQ(file.Open((dir / "target").string(), plat::TOpenAction::oaCreateOrReplace, 0x22), plat::feOk);
    DataConnection client;
    // The client connects but sends nothing, so the receive below stays blocked until the stop
    // arrives.
    ASSERT_TRUE(client.Connect(port));
    plat::TDataStream stream;
    ASSERT_TRUE(f.Data->OpenForTransfer(stream));
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        f.Stop.request_stop();
    });
    std::int64_t received = 0;
    EXPECT_EQ(stream.ReceiveToFile(file, f.Data->Limits(), received), plat::TDataResult::drStopped);
    releaser.join();
}

TEST(DataConnection, NothingStaysOpenAfterPassiveTransfersAndStop)
{
    // Counted before the block. The block's end destroys the fixture and the clients, so the
    // second count sees only what was left open.
    const int before = harness::OpenDescriptors(::getpid());
    {
        Fixture f;
        const int port = f.Passive();
        DataConnection client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(f.SendOver("x"));
        // Connected but never taken by a transfer: Stop has to close such a waiting connection
        // too.
        DataConnection unused;
        ASSERT_TRUE(unused.Connect(port));
        f.Data->Stop();
        EXPECT_TRUE(unused.ClosedEmpty());
    }
    EXPECT_EQ(harness::OpenDescriptors(::getpid()), before);
}

TEST(DataConnection, ConnectionOpenedBeforeARefusedCommandIsClosedAndALaterOneServes)
{
    // Opened before the command, left untaken by it (as when it is refused before its 150
    // line), whether the accept thread or the command's own look takes it in: closed at the
    // command's end. One opened while the command runs stays for the next transfer.
    for (const bool letAcceptThreadTakeIt : {false, true})
    {
        SCOPED_TRACE(letAcceptThreadTakeIt);
        Fixture f;
        const int port = f.Passive();
        DataConnection before;
        ASSERT_TRUE(before.Connect(port));
        // Without the pause the connection may still be waiting in the listener when the command
        // begins; 50 ms gives the accept thread time to take it in first.
        if (letAcceptThreadTakeIt)
            std::this_thread::sleep_for(50ms);
        f.Data->BeginTransferCommand();
        DataConnection during;
        ASSERT_TRUE(during.Connect(port));
        // Ending the command without OpenForTransfer plays a command that was refused before it
        // used a connection.
        f.Data->EndTransferCommand();
        EXPECT_TRUE(before.ClosedEmpty());
        f.Data->BeginTransferCommand();
        ASSERT_TRUE(f.SendOver("next"));
        f.Data->EndTransferCommand();
        EXPECT_EQ(during.ReadAll(), "next");
    }
}

TEST(DataConnection, RepeatedPassiveDropsWhatWasOpenedBeforeIt)
{
    Fixture f;
    const int port = f.Passive();
    DataConnection early;
    ASSERT_TRUE(early.Connect(port));
    TSockAddr again{};
    // The port stays the same, yet the waiting connection is dropped, so a transfer after a
    // repeated PASV gets a connection opened after that PASV.
    EXPECT_EQ(f.Data->Passive(again), TPassiveResult::prAlready);
    EXPECT_TRUE(early.ClosedEmpty());
    DataConnection client;
    ASSERT_TRUE(client.Connect(port));
    f.Data->BeginTransferCommand();
    ASSERT_TRUE(f.SendOver("after"));
    f.Data->EndTransferCommand();
    EXPECT_EQ(client.ReadAll(), "after");
}

} // namespace
