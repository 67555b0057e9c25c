// Data connections against the running daemon, as real clients and strangers use them: one
// connection per transfer command, slow and stopped readers, a small passive port range used
// over and over, connections from other addresses, and the ports PORT may name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/data_client.hpp"
#include "tests/harness/wait.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using filedrive::FileDriveTest;
using harness::DataConnection;
using harness::FtpClient;

const std::string kRefused = "550 Requested action not taken.\r\n";
const std::string kNoList = "550 No access to list directory.\r\n";
const std::string kComplete = "226 Transfer complete.\r\n";
const std::string kAborted = "426 Connection closed; transfer aborted.\r\n";
const std::string kPort200 = "200 PORT command successful.\r\n";
const std::string kPort501 = "501 Syntax error in parameters or arguments.\r\n";

/// Bytes that tell round and offset apart.
std::string Bytes(int round, std::size_t length)
{
    std::string bytes = "round " + std::to_string(round) + ":";
    while (bytes.size() < length)
        bytes += static_cast<char>('a' + (bytes.size() * 7 + static_cast<std::size_t>(round)) % 26);
    return bytes;
}

int Count(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

/// A passive data connection read by hand: a small receive buffer (so what the client holds
/// unread stays small), reads of a given size, and the way the connection ended.
class RawReader
{
public:
    RawReader() = default;
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;
    ~RawReader()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool Connect(int port, int receiveBuffer)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        // Set before the connect: it fixes the window the client offers.
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }

    enum class Result { Data, End, Reset, OtherError, Timeout };

    /// One read of at most size bytes, waiting up to limit; got holds what came.
    Result Read(std::size_t size, std::string& got, std::chrono::milliseconds limit = 10s)
    {
        got.clear();
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return Result::Timeout;
        std::string buffer(size, '\0');
        const ssize_t n = ::recv(fd_, buffer.data(), size, 0);
        if (n > 0)
        {
            got.assign(buffer.data(), static_cast<std::size_t>(n));
            return Result::Data;
        }
        if (n == 0)
            return Result::End;
        return errno == ECONNRESET ? Result::Reset : Result::OtherError;
    }

private:
    int fd_ = -1;
};

/// size consecutive ports on which nothing listens or is bound now; nothing when none found.
std::optional<int> FreePortRange(int size)
{
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        // Below the system's usual range of ephemeral ports (32768 on), where a client
        // connection of this very test could take one of them meanwhile.
        const int first = 10000 + static_cast<int>(random() % 20000);
        std::vector<int> held;
        bool free = true;
        for (int port = first; port < first + size && free; ++port)
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // As the daemon's passive listeners do: a port that only a closed connection's
            // TIME-WAIT still holds can be bound again, and is free for this test.
            const int reuse = 1;
            if (fd >= 0)
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<std::uint16_t>(port));
            free = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
            if (fd >= 0)
                held.push_back(fd);
        }
        for (int fd : held)
            ::close(fd);
        if (free)
            return first;
    }
    return std::nullopt;
}

/// Drive C: holds ftp/pub (read for everybody, write too in ftp/pub/up) and closed (no share).
class DataRulesTest : public FileDriveTest
{
protected:
    void StartWith(const std::string& daemonSettings = "")
    {
        std::filesystem::create_directories(drive_ / "ftp/pub/up");
        WriteFile(drive_ / "ftp/pub/up/taken.bin", "already here");
        WriteFile(drive_ / "ftp/pub/small.txt", "small\r\n");
        WriteFile(drive_ / "closed/secret.txt", "secret");
        MakeDaemon(daemonSettings);
        Share("C:/ftp/pub", "r--v-");
        Share("C:/ftp/pub/up", "rw-v-");
        StartAndLogIn();
    }

    std::optional<int> Pasv(FtpClient& client) { return harness::PassivePort(Say(client, "PASV")); }
};

enum class Order { ConnectFirst, ConnectAfter150 };

struct Refusal
{
    std::string Line;
    std::string Reply;
};

TEST_F(DataRulesTest, ConnectionOpenedForARefusedCommandNeverCarriesTheNextUpload)
{
    StartWith();
    const std::vector<Refusal> refusals{
        {"STOR up/taken.bin", kRefused}, // the name exists
        {"RETR missing.bin", kRefused},
        {"LIST /closed", kNoList},
    };
    for (int round = 0; round < 54; ++round)
    {
        const Refusal& refusal = refusals[static_cast<std::size_t>(round) % refusals.size()];
        const Order order = (round / 3) % 2 == 0 ? Order::ConnectFirst : Order::ConnectAfter150;
        const std::string trace = "round " + std::to_string(round) + ", after " + refusal.Line +
                                  (order == Order::ConnectFirst ? ", connect first" : ", connect after 150");
        // The client opens its connection and then sends the command, as ftplib and curl do.
        const std::optional<int> port = Pasv(client_);
        ASSERT_TRUE(port) << trace;
        {
            DataConnection opened;
            ASSERT_TRUE(opened.Connect(*port)) << trace;
            ASSERT_EQ(Say(refusal.Line), refusal.Reply) << trace;
        } // and closes it on the refusal
        // The next upload, in the same passive mode, on a connection of its own.
        const std::string name = "up/r" + std::to_string(round) + ".bin";
        const std::string bytes = Bytes(round, 1000 + static_cast<std::size_t>(round) * 37);
        DataConnection data;
        if (order == Order::ConnectFirst)
        {
            ASSERT_TRUE(data.Connect(*port)) << trace;
        }
        ASSERT_EQ(Say("STOR " + name), "150 Opening ASCII mode data connection for \"" + name + "\".\r\n")
            << trace;
        if (order == Order::ConnectAfter150)
        {
            ASSERT_TRUE(data.Connect(*port)) << trace;
        }
        EXPECT_TRUE(data.Send(bytes)) << trace;
        data.Close();
        ASSERT_EQ(client_.ReadReply(), kComplete) << trace;
        ASSERT_EQ(ReadFile(drive_ / "ftp/pub" / name), bytes) << trace;
    }
    EXPECT_TRUE(harness::WaitUntil([&] { return Count(daemon_->Log(), "Received file") == 54; }))
        << daemon_->Log();
}

TEST_F(DataRulesTest, NewPasvDropsAConnectionOpenedBeforeIt)
{
    StartWith();
    const std::optional<int> port = Pasv(client_);
    ASSERT_TRUE(port);
    DataConnection early;
    ASSERT_TRUE(early.Connect(*port));
    // Passive mode stays on with the same port; the connection opened before goes.
    ASSERT_EQ(harness::PassivePort(Say("PASV")), port);
    EXPECT_TRUE(early.ClosedEmpty());
    DataConnection data;
    ASSERT_TRUE(data.Connect(*port));
    ASSERT_TRUE(client_.SendLine("RETR small.txt"));
    ASSERT_TRUE(client_.ReadReply().value_or("").starts_with("150 "));
    EXPECT_EQ(data.ReadAll(), "small\r\n");
    EXPECT_EQ(client_.ReadReply(), kComplete);
}

/// A daemon whose stall limit is two seconds, serving a file larger than the daemon's send
/// buffer (the kernel lets it grow to 4 MiB) and the client's receive buffer together.
class StallTest : public DataRulesTest
{
protected:
    static constexpr int kStallSeconds = 2;
    static constexpr std::size_t kFileSize = 5 * 1024 * 1024 + 12345;
    static constexpr int kReceiveBuffer = 64 * 1024;

    void SetUp() override
    {
        file_ = Bytes(7, kFileSize);
        WriteFile(drive_ / "ftp/pub/large.bin", file_);
        StartWith("data_timeout: " + std::to_string(kStallSeconds) + "\r\n");
    }

    std::string file_;
};

TEST_F(StallTest, SteadySlowReaderGetsEveryByte)
{
    // 16 KiB every 50 ms, about 320 KB/s: the two seconds of the stall limit take some 650 KB,
    // far less than the third of a full send buffer the kernel wants free before it reports
    // room to send.
    const std::optional<int> port = Pasv(client_);
    ASSERT_TRUE(port);
    RawReader reader;
    ASSERT_TRUE(reader.Connect(*port, kReceiveBuffer));
    ASSERT_TRUE(client_.SendLine("RETR large.bin"));
    ASSERT_TRUE(client_.ReadReply().value_or("").starts_with("150 "));
    std::string received;
    for (;;)
    {
        std::string got;
        const RawReader::Result result = reader.Read(16 * 1024, got);
        if (result != RawReader::Result::Data)
        {
            EXPECT_EQ(result, RawReader::Result::End) << received.size() << " bytes read";
            break;
        }
        received += got;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(received.size(), file_.size());
    EXPECT_TRUE(received == file_);
    EXPECT_EQ(client_.ReadReply(), kComplete);
}

TEST_F(StallTest, ReaderThatStopsGets426AndAReset)
{
    const std::optional<int> port = Pasv(client_);
    ASSERT_TRUE(port);
    RawReader reader;
    ASSERT_TRUE(reader.Connect(*port, kReceiveBuffer));
    ASSERT_TRUE(client_.SendLine("RETR large.bin"));
    ASSERT_TRUE(client_.ReadReply().value_or("").starts_with("150 "));
    std::size_t before = 0;
    while (before < 512 * 1024)
    {
        std::string got;
        ASSERT_EQ(reader.Read(64 * 1024, got), RawReader::Result::Data);
        before += got.size();
    }
    // The reader stops: nothing moves from now on.
    const auto stopped = Clock::now();
    EXPECT_EQ(client_.ReadReply(std::chrono::seconds(kStallSeconds + 20)), kAborted);
    // Within the stall limit and a little more; generous, for a loaded machine.
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(kStallSeconds + 3));
    // What the client holds in its own buffer may still come, then the reset: never the
    // megabytes the daemon had queued.
    std::size_t after = 0;
    RawReader::Result result = RawReader::Result::Data;
    for (std::string got; (result = reader.Read(64 * 1024, got)) == RawReader::Result::Data;)
        after += got.size();
    EXPECT_EQ(result, RawReader::Result::Reset) << after << " bytes after the stop";
    EXPECT_LT(after, 1024U * 1024U);
    EXPECT_TRUE(daemon_->WaitForLog("Aborted sending file"));
}

TEST_F(StallTest, SteadySlowUploadLongerThanTheStallLimitCompletes)
{
    const std::optional<int> port = Pasv(client_);
    ASSERT_TRUE(port);
    DataConnection data;
    ASSERT_TRUE(data.Connect(*port));
    ASSERT_TRUE(client_.SendLine("STOR up/slow.bin"));
    ASSERT_TRUE(client_.ReadReply().value_or("").starts_with("150 "));
    std::string sent;
    const auto until = Clock::now() + std::chrono::seconds(kStallSeconds * 2);
    for (int piece = 0; Clock::now() < until; ++piece)
    {
        const std::string bytes = Bytes(piece, 4096);
        ASSERT_TRUE(data.Send(bytes));
        sent += bytes;
        std::this_thread::sleep_for(100ms);
    }
    data.Close();
    EXPECT_EQ(client_.ReadReply(), kComplete);
    EXPECT_TRUE(ReadFile(drive_ / "ftp/pub/up/slow.bin") == sent);
}

/// A daemon whose passive ports are ten free ports chosen now.
class PortRangeTest : public DataRulesTest
{
protected:
    void SetUp() override
    {
        const std::optional<int> first = FreePortRange(kPorts);
        ASSERT_TRUE(first) << "no ten free ports in a row";
        first_ = *first;
        StartWith("pasv_ports: " + std::to_string(first_) + "-" + std::to_string(first_ + kPorts - 1) + "\r\n");
    }

    static constexpr int kPorts = 10;
    int first_ = 0;
};

TEST_F(PortRangeTest, TenPortsServeSessionAfterSessionAndTenAtOnce)
{
    // Each session reads to the daemon's end of the stream, so the daemon closes first and
    // each port used keeps a connection in TIME_WAIT for a minute.
    for (int session = 0; session < 3 * kPorts; ++session)
    {
        FtpClient client;
        LogIn(client);
        const std::string pasv = Say(client, "PASV");
        const std::optional<int> port = harness::PassivePort(pasv);
        ASSERT_TRUE(port) << "session " << session << ": " << pasv;
        EXPECT_GE(*port, first_);
        EXPECT_LT(*port, first_ + kPorts);
        DataConnection data;
        ASSERT_TRUE(data.Connect(*port));
        ASSERT_TRUE(client.SendLine(session % 2 == 0 ? "RETR small.txt" : "NLST"));
        ASSERT_TRUE(client.ReadReply().value_or("").starts_with("150 ")) << "session " << session;
        EXPECT_TRUE(data.ReadAll().has_value());
        EXPECT_EQ(client.ReadReply(), kComplete);
        EXPECT_EQ(Say(client, "QUIT"), "221 Service closing control connection.\r\n");
    }
    std::vector<std::unique_ptr<FtpClient>> holders;
    std::set<int> ports;
    for (int session = 0; session < kPorts; ++session)
    {
        holders.push_back(std::make_unique<FtpClient>());
        LogIn(*holders.back());
        const std::string pasv = Say(*holders.back(), "PASV");
        const std::optional<int> port = harness::PassivePort(pasv);
        ASSERT_TRUE(port) << "holder " << session << ": " << pasv;
        ports.insert(*port);
    }
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kPorts));
}

TEST_F(DataRulesTest, ForeignConnectionsLogTheFirstAndThenACount)
{
    StartWith();
    const std::optional<int> port = Pasv(client_);
    ASSERT_TRUE(port);
    const auto refuse = [&](const std::string& from) {
        DataConnection stranger;
        ASSERT_TRUE(stranger.Connect(*port, from));
        EXPECT_TRUE(stranger.ClosedEmpty()); // the daemon has taken it in and closed it
    };
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.4", "127.0.0.3"})
        refuse(from);
    // A transfer ends the count so far.
    DataConnection data;
    ASSERT_TRUE(data.Connect(*port));
    ASSERT_TRUE(client_.SendLine("NLST"));
    EXPECT_TRUE(data.ReadAll().has_value());
    EXPECT_TRUE(client_.ReadReply().value_or("").starts_with("150 "));
    EXPECT_EQ(client_.ReadReply(), kComplete);
    EXPECT_TRUE(daemon_->WaitForLog("Passive data connections refused from other addresses: 5."));
    // Later ones are counted anew, and the session's end writes their count.
    refuse("127.0.0.5");
    refuse("127.0.0.2");
    EXPECT_EQ(Say("QUIT"), "221 Service closing control connection.\r\n");
    EXPECT_TRUE(daemon_->WaitForLog("User logged out"));
    const std::vector<std::string> messages = LogMessages();
    std::vector<std::string> refused;
    for (const std::string& message : messages)
        if (message.find("efused") != std::string::npos || message == "User logged out")
            refused.push_back(message);
    EXPECT_EQ(refused, (std::vector<std::string>{
                           "Refused passive data connection from 127.0.0.2.",
                           "Passive data connections refused from other addresses: 5.",
                           "Passive data connections refused from other addresses: 2.",
                           "User logged out",
                       }));
}

struct PortCase
{
    std::string Port; // p1,p2 of the argument, or "own" for the daemon's listening port
    bool LowPortsAllowed;
    std::string Reply;
};

TEST_F(DataRulesTest, PortRefusesSystemPortsUnlessAllowedAndAlwaysTheDaemonsOwn)
{
    const std::vector<PortCase> cases{
        {"3,255", false, kPort501}, // 1023
        {"0,21", false, kPort501},
        {"0,0", false, kPort501},
        {"0,1", false, kPort501},
        {"4,0", false, kPort200},   // 1024
        {"255,255", false, kPort200},
        {"own", false, kPort501},
        {"3,255", true, kPort200},
        {"0,21", true, kPort200},
        {"4,0", true, kPort200},
        {"own", true, kPort501},
    };
    for (const bool allowed : {false, true})
    {
        StartWith(allowed ? "port_low_ports: 1\r\n" : "");
        const int own = daemon_->Port();
        for (const PortCase& c : cases)
        {
            if (c.LowPortsAllowed != allowed)
                continue;
            const std::string port =
                c.Port == "own" ? std::to_string(own / 256) + "," + std::to_string(own % 256) : c.Port;
            EXPECT_EQ(Say("PORT 127,0,0,1," + port), c.Reply) << c.Port << (allowed ? " allowed" : "");
        }
        client_.Close();
        daemon_.reset();
    }
}

} // namespace
