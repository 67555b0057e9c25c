// The data side of an FTP client for tests.
#include "tests/harness/data_client.hpp"
#include "tests/harness/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <sstream>

namespace harness
{

namespace
{

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline)
{
    // A negative timeout makes poll wait without limit, so a deadline already passed must become
    // 0, which only checks the present state.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

/// Entries of a directory; -1 when it cannot be read.
int EntriesOf(const std::filesystem::path& dir)
{
    // The error_code forms keep a directory that vanishes during the walk, such as that of a
    // process that ends, from throwing; the count so far is then dropped for -1.
    std::error_code ec;
    int count = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return ec ? -1 : count;
}

} // namespace

std::optional<int> PassivePort(const std::string& reply)
{
    const std::size_t open = reply.find('(');
    // The search starts at the opening bracket, so an earlier closing one cannot give a negative
    // length to substr.
    const std::size_t close = reply.find(')', open == std::string::npos ? 0 : open);
    if (reply.rfind("227 ", 0) != 0 || open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    std::array<int, 6> numbers{};
    std::istringstream in(reply.substr(open + 1, close - open - 1));
    for (std::size_t i = 0; i < numbers.size(); ++i)
    {
        char comma = ',';
        // No comma follows the sixth number, so comma starts out as ',' to let that round pass the
        // last test.
        if (!(in >> numbers[i]) || (i + 1 < numbers.size() && !(in >> comma)) || comma != ',')
            return std::nullopt;
    }
    // The port comes as high byte, then low byte: "(127,0,0,1,195,80)" gives 195 * 256 + 80 =
    // 50000.
    return numbers[4] * 256 + numbers[5];
}

DataConnection::~DataConnection()
{
    Close();
}

DataConnection::DataConnection(DataConnection&& other) noexcept : fd_(other.fd_)
{
    // The source must give up the descriptor, or its destructor would close the socket now owned
    // here.
    other.fd_ = -1;
}

DataConnection& DataConnection::operator=(DataConnection&& other) noexcept
{
    // Without this test, moving an object onto itself would close its own connection.
    if (this != &other)
    {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool DataConnection::Connect(int port, const std::string& from)
{
    Close();
    const std::optional<SocketAddress> local = AddressOf(from, 0);
    if (!local)
        return false;
    const std::optional<SocketAddress> server =
        AddressOf(local->Family() == AF_INET6 ? "::1" : "127.0.0.1", port);
    fd_ = ::socket(local->Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, local->Raw(), local->Length) != 0 ||
        ::connect(fd_, server->Raw(), server->Length) != 0)
    {
        Close();
        return false;
    }
    return true;
}

bool DataConnection::ConnectTo(const std::string& host, int port)
{
    Close();
    const std::optional<SocketAddress> server = AddressOf(host, port);
    if (!server)
        return false;
    fd_ = ::socket(server->Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, server->Raw(), server->Length) != 0)
    {
        Close();
        return false;
    }
    return true;
}

std::optional<std::string> DataConnection::ReadAll(std::chrono::milliseconds limit)
{
    if (fd_ < 0)
        return std::nullopt;
    // One deadline covers the whole read, so a server that trickles bytes cannot extend it.
    const auto deadline = Clock::now() + limit;
    std::string all;
    std::array<char, 65536> buffer{};
    for (;;)
    {
        pollfd p{fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        // On a timeout the bytes gathered so far are dropped, so a returned string always means
        // that the stream ended.
        if (rc <= 0)
            return std::nullopt;
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n == 0)
            return all;
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            // A reset after the data still ends the stream the server wrote.
            return all;
        }
        all.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

bool DataConnection::ClosedEmpty(std::chrono::milliseconds limit)
{
    const std::optional<std::string> all = ReadAll(limit);
    // A timeout gives no value and so counts as false, as does a stream that carried data.
    return all && all->empty();
}

bool DataConnection::Send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process. send may take only part of the bytes, hence the
        // running offset.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool DataConnection::SendWithin(const std::string& bytes, std::chrono::milliseconds limit)
{
    // The deadline is set once for the whole call, and progress does not renew it.
    const auto deadline = Clock::now() + limit;
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size())
    {
        pollfd p{fd_, POLLOUT, 0};
        const int rc = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        // POLLOUT promises room for some bytes, not for all. Without MSG_DONTWAIT a large send
        // could block past the deadline; EAGAIN just leads back to poll.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    // With a closed socket the loop never runs, so only an empty string counts as sent.
    return done == bytes.size();
}

void DataConnection::Reset()
{
    if (fd_ < 0)
        return;
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
}

void DataConnection::Close()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
        // Clearing the descriptor makes a second Close harmless; the number could by then belong
        // to another open file.
        fd_ = -1;
    }
}

ActiveListener::ActiveListener(const std::string& host) : host_(host)
{
    const std::optional<SocketAddress> a = AddressOf(host, 0);
    if (!a)
        return;
    fd_ = ::socket(a->Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    if (::bind(fd_, a->Raw(), a->Length) != 0 || ::listen(fd_, 4) != 0 || (port_ = LocalPort(fd_)) == 0)
    {
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

ActiveListener::~ActiveListener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string ActiveListener::PortArgument() const
{
    std::string host = host_;
    std::replace(host.begin(), host.end(), '.', ',');
    return host + "," + std::to_string(port_ / 256) + "," + std::to_string(port_ % 256);
}

std::string ActiveListener::EprtArgument() const
{
    const char* family = host_.find(':') == std::string::npos ? "1" : "2";
    return std::string("|") + family + "|" + host_ + "|" + std::to_string(port_) + "|";
}

DataConnection ActiveListener::Accept(std::chrono::milliseconds limit)
{
    DataConnection conn;
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return conn;
    // A failed accept returns -1, which is also the closed state, so the caller needs only IsOpen
    // for both failures.
    conn.fd_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn;
}

int OpenDescriptors(int pid)
{
    // A descriptor the target process opens or closes during the walk may or may not be counted.
    return EntriesOf("/proc/" + std::to_string(pid) + "/fd");
}

int RunningThreads(int pid)
{
    return EntriesOf("/proc/" + std::to_string(pid) + "/task");
}

std::optional<std::string> DataConnection::ReadAtLeast(std::size_t count, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::string bytes;
    std::array<char, 65536> buffer;
    while (fd_ >= 0 && bytes.size() < count)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, MillisecondsLeft(deadline)) <= 0)
            return std::nullopt;
        // recv takes whatever has arrived, up to the buffer size: with count 10 and 25 bytes
        // waiting, all 25 are returned.
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return std::nullopt;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

} // namespace harness
