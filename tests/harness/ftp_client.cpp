// A small FTP control-connection client for tests.
#include "tests/harness/ftp_client.hpp"
#include "tests/harness/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace harness
{

FtpClient::~FtpClient()
{
    Close();
}

FtpClient::FtpClient(FtpClient&& other) noexcept
    : fd_(other.fd_), ended_(other.ended_), buffer_(std::move(other.buffer_))
{
    // buffer_ moves along with the descriptor, so replies received but not yet read stay with the
    // connection. The source is left closed and its destructor does nothing.
    other.fd_ = -1;
}

FtpClient& FtpClient::operator=(FtpClient&& other) noexcept
{
    if (this != &other)
    {
        // The connection held so far is closed before its descriptor is overwritten, or it would
        // leak.
        Close();
        fd_ = other.fd_;
        ended_ = other.ended_;
        buffer_ = std::move(other.buffer_);
        other.fd_ = -1;
    }
    return *this;
}

bool FtpClient::Connect(int port, const std::string& host)
{
    return ConnectFrom("", port, host);
}

bool FtpClient::ConnectFrom(const std::string& source, int port, const std::string& host)
{
    Close();
    const std::optional<SocketAddress> a = AddressOf(host, port);
    if (!a)
        return false;
    fd_ = ::socket(a->Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    const std::optional<SocketAddress> local = source.empty() ? std::nullopt : AddressOf(source, 0);
    if (!source.empty() && (!local || ::bind(fd_, local->Raw(), local->Length) != 0))
    {
        Close();
        return false;
    }
    if (::connect(fd_, a->Raw(), a->Length) != 0)
    {
        Close();
        return false;
    }
    ended_ = false;
    buffer_.clear();
    return true;
}

void FtpClient::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void FtpClient::Reset()
{
    if (fd_ < 0)
        return;
    // With a linger time of zero, close discards unsent data and resets the connection.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
}

bool FtpClient::Fill(std::chrono::steady_clock::time_point deadline)
{
    if (fd_ < 0 || ended_)
        return false;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Exactly 0 still goes on to poll, so bytes already waiting are read even with no time
        // left.
        if (left.count() < 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0)
        {
            // One successful recv is enough to return; callers loop until they have what they
            // need, since a reply may arrive in pieces.
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Both an orderly end and a receive error set ended_, but a timeout does not.
        // ReadUntilClose and QuietFor rely on that difference.
        ended_ = true;
        return false;
    }
}

std::optional<std::string> FtpClient::ReadReply(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        // Look for a final line: three digits and a blank at the start of a line.
        std::size_t lineStart = 0;
        // The scan restarts at the front of buffer_ after each Fill, because continuation lines
        // stay there until their final line arrives. It runs before Fill, so complete replies are
        // still handed out after the server has closed.
        for (;;)
        {
            const std::size_t end = buffer_.find("\r\n", lineStart);
            if (end == std::string::npos)
                break;
            const std::string line = buffer_.substr(lineStart, end - lineStart);
            lineStart = end + 2;
            // The size test guards the four index accesses. "220-Hello" fails on its fourth
            // character and is passed over, while "220 Ready" ends the reply.
            if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                std::isdigit(static_cast<unsigned char>(line[1])) &&
                std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ')
            {
                // The reply runs from the buffer's start through this line. Bytes after it stay
                // for the next call, so two replies received together are returned one at a time.
                std::string reply = buffer_.substr(0, lineStart);
                buffer_.erase(0, lineStart);
                return reply;
            }
        }
        if (!Fill(deadline))
            return std::nullopt;
    }
}

bool FtpClient::SendRaw(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool FtpClient::SendUrgent(const std::string& bytes)
{
    return ::send(fd_, bytes.data(), bytes.size(), MSG_OOB | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

bool FtpClient::SendLine(const std::string& line)
{
    return SendRaw(line + "\r\n");
}

std::optional<std::string> FtpClient::ReadUntilClose(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Fill(deadline))
    {
    }
    // Fill also returns false on a timeout. The bytes read so far then remain in buffer_ for a
    // later call.
    if (!ended_)
        return std::nullopt;
    std::string all = std::move(buffer_);
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    buffer_.clear();
    return all;
}

bool FtpClient::QuietFor(std::chrono::milliseconds time)
{
    // Bytes already buffered do not count as noise; only growth during the wait does.
    const std::size_t before = buffer_.size();
    Fill(std::chrono::steady_clock::now() + time);
    // The result of Fill is not used, since false can mean either silence or the end of the
    // stream; ended_ tells them apart.
    return buffer_.size() == before && !ended_;
}

} // namespace harness
