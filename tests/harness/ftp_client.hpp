// A small FTP control-connection client for tests: connect to the daemon (127.0.0.1 or ::1),
// send raw bytes or lines, read whole replies (multi-line included) and the end of stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace harness
{

class FtpClient
{
public:
    FtpClient() = default;
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;
    FtpClient(FtpClient&& other) noexcept;
    FtpClient& operator=(FtpClient&& other) noexcept;

    /// Connects to host:port (an IPv4 or IPv6 literal); false when the connection is refused.
    bool Connect(int port, const std::string& host = "127.0.0.1");
    /// The same from the local address source (another loopback address such as 127.0.0.2
    /// plays another host).
    bool ConnectFrom(const std::string& source, int port, const std::string& host = "127.0.0.1");
    bool Connected() const { return fd_ >= 0; }
    /// One whole reply, every line with its CR LF: continuation lines ("ddd-") up to the
    /// final line ("ddd "). Nothing when the connection ends or the time runs out first.
    std::optional<std::string> ReadReply(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Bytes exactly as given.
    bool SendRaw(const std::string& bytes);
    /// The line and CR LF.
    bool SendLine(const std::string& line);
    /// Bytes in one send as urgent data (MSG_OOB): their last byte is the urgent byte, as
    /// when a client sends an abort or the Telnet synch that way.
    bool SendUrgent(const std::string& bytes);
    /// Everything that arrives until the server closes the connection; nothing when the
    /// time runs out first.
    std::optional<std::string> ReadUntilClose(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// True when nothing arrives and the connection stays open for the given time.
    bool QuietFor(std::chrono::milliseconds time);
    void Close();
    /// Closes with a reset instead of an orderly end (SO_LINGER 0), as a crashed peer does.
    void Reset();

private:
    /// Reads more bytes into buffer_; false at the end of stream, an error or the deadline.
    bool Fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    bool ended_ = false;
    std::string buffer_;
};

} // namespace harness
