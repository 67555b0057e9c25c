// The data side of an FTP client for tests: passive connections (also from another loopback
// address), an active listener for PORT, reading a data connection to its end, and counting
// a process's open descriptors and threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace harness
{

/// The port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" reply; nothing when the
/// reply has no such numbers.
std::optional<int> PassivePort(const std::string& reply);

/// One data connection, as the client sees it.
class DataConnection
{
public:
    DataConnection() = default;
    ~DataConnection();
    DataConnection(const DataConnection&) = delete;
    DataConnection& operator=(const DataConnection&) = delete;
    DataConnection(DataConnection&& other) noexcept;
    DataConnection& operator=(DataConnection&& other) noexcept;

    /// Connects to port of the loopback address of from's family (127.0.0.1 or ::1) from the
    /// local address from (another loopback address such as 127.0.0.2 plays a third host);
    /// false when that fails.
    bool Connect(int port, const std::string& from = "127.0.0.1");
    /// Connects to host:port from any local address; false when that fails.
    bool ConnectTo(const std::string& host, int port);
    bool IsOpen() const { return fd_ >= 0; }
    /// Everything until the server closes the connection; nothing when the time runs out first.
    std::optional<std::string> ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// True when the server has closed the connection (or does within limit) without sending
    /// anything.
    bool ClosedEmpty(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Ends the connection with a reset instead of an orderly close.
    void Reset();
    /// Sends bytes; false when the connection refuses them.
    bool Send(const std::string& bytes);
    /// Send that gives up when the peer has taken nothing for the given time (false then).
    bool SendWithin(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// At least count bytes (more when they came together); nothing when the connection ends
    /// or the time runs out first.
    std::optional<std::string> ReadAtLeast(std::size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
    void Close();

private:
    friend class ActiveListener;
    int fd_ = -1;
};

/// A listening socket on 127.0.0.1 (or another local address) for active mode.
class ActiveListener
{
public:
    explicit ActiveListener(const std::string& host = "127.0.0.1");
    ~ActiveListener();
    ActiveListener(const ActiveListener&) = delete;
    ActiveListener& operator=(const ActiveListener&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Port() const { return port_; }
    /// "127,0,0,1,p1,p2" (the listener's IPv4 address and port) for the PORT command.
    std::string PortArgument() const;
    /// "|1|127.0.0.1|port|" (or "|2|::1|port|" on an IPv6 host) for the EPRT command.
    std::string EprtArgument() const;
    /// The next connection, waiting up to limit; closed when none came.
    DataConnection Accept(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    int fd_ = -1;
    int port_ = 0;
    std::string host_;
};

/// Number of open descriptors of a process (entries of /proc/<pid>/fd); -1 when unreadable.
int OpenDescriptors(int pid);
/// Number of threads of a process (entries of /proc/<pid>/task); -1 when unreadable.
int RunningThreads(int pid);

} // namespace harness
