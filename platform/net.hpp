// TCP sockets over IPv4 and IPv6 as the daemon uses them: owner objects, listen/accept,
// non-blocking receive with poll waits, whole sends, shutdown, addresses, reverse lookups.
// An IPv4 client reaching an IPv6 socket is seen in the IPv4 form of its address.
// Every socket is close-on-exec; sends never raise SIGPIPE.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/sock_addr.hpp"

namespace plat
{

/// The system's largest listen backlog (SOMAXCONN); larger values are cut to it.
extern const int kMaxListenBacklog;

/// Outcome of a socket operation.
enum TNetError : std::uint8_t {
    neOk = 0,
    neWouldBlock,   // nothing waiting (non-blocking receive) or no room (non-blocking send)
    neClosed,       // the peer ended the stream, or the socket is shut down
    neAddrInUse,    // bind: the port is taken
    neAddrNotAvail, // bind: no local interface has the address
    neInterrupted,  // a signal cut a wait short
    neNoResources,  // out of descriptors or memory
    neTimedOut,     // a send made no progress within its limit
    neGeneral,      // anything else; LastNetErrorNumber() tells what
};

/// The operating system's error number of the last socket call on this thread (0 after a
/// call that succeeded). Shown on console lines; nothing decides on it.
std::int32_t LastNetErrorNumber();

enum class TShutdownHow : std::uint8_t {
    sdReceive,
    sdSend,
    sdBoth,
};

enum class TWaitResult : std::uint8_t {
    wrReady,   // readable (or writable): data, end of stream or an error is waiting
    wrTimeout, // the time ran out
    wrError,   // the wait itself failed (closed socket)
};

class TSocket;

/// One socket of a wait over several: what is waited for, and what the wait found.
struct TPollItem
{
    const TSocket* Socket = nullptr;
    bool WantRead = false;
    bool WantWrite = false;
    /// Data, the end of the stream, an error, or (listening) a connection to accept.
    bool Readable = false;
    /// Room to send, or an error.
    bool Writable = false;
};

/// Waits up to timeoutMs (negative: no limit) until one of the items is ready as asked, and
/// marks every item that is. An item that asks for nothing, or whose socket is closed, is
/// passed over. False when the wait itself failed; a signal that cuts it short gives true
/// with nothing marked.
bool WaitForSockets(std::span<TPollItem> items, int timeoutMs);

/// Owns one socket descriptor; closing it happens once, on Close() or destruction.
/// Shutdown() may be called from another thread while the owner uses the socket, as long as
/// the owner does not close it meanwhile (see the session's stop callbacks).
class TSocket
{
public:
    TSocket() = default;
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    TSocket(TSocket&& other) noexcept;
    TSocket& operator=(TSocket&& other) noexcept;
    ~TSocket();

    /// A new TCP stream socket of the family; closed (IsOpen false) on failure (also when the
    /// system has no such family).
    static TSocket CreateTcp(TAddrFamily family = afIpv4);

    bool IsOpen() const { return fd_ >= 0; }
    /// The descriptor number, for console and log lines only; 0 when closed.
    std::int32_t Number() const { return fd_ >= 0 ? fd_ : 0; }

    /// SO_REUSEADDR, so a restarted daemon binds at once instead of waiting out TIME_WAIT.
    TNetError SetReuseAddress();
    /// IPV6_V6ONLY off on an IPv6 socket: bound to "::" it serves IPv4 clients too, whatever
    /// the system's default is.
    TNetError SetDualStack();
    /// O_NONBLOCK: Accept on a listening socket then returns neWouldBlock at once when no
    /// connection waits, instead of waiting for one. Costs nothing on a socket that this object
    /// made non-blocking already (here or by its accept).
    TNetError SetNonBlocking();
    /// True when the peer has already ended its side (or the connection failed) and nothing
    /// is left to read: a connection no one will read from any more. Does not wait.
    bool PeerGone() const;
    /// TCP_NODELAY: each write goes out at once instead of waiting for the acknowledgement of
    /// the one before.
    TNetError SetNoDelay();
    /// SO_OOBINLINE: a byte the peer sends as urgent data stays in the stream, where receives
    /// read it in its place, instead of being held apart (and lost to them).
    TNetError SetOobInline();
    /// Binds to the address and its port (an all-zero address: every local address of its
    /// family). The socket must be of the address's family.
    TNetError Bind(const TSockAddr& address);
    TNetError Listen(int backlog);
    /// Waits for a connection; peer gets the client's address. A closed socket on failure.
    /// Shutting the listening socket down from another thread wakes the wait. On a
    /// non-blocking socket it never waits: neWouldBlock when no connection is waiting. There
    /// it first asks whether one waits (a poll that does not wait), since an accept that finds
    /// none costs the kernel a socket and a descriptor made and freed again; a WaitReadable
    /// that has just found the socket ready spares the next Accept that question.
    /// nonBlocking: the new connection comes non-blocking (O_NONBLOCK) from the accept itself.
    TSocket Accept(TSockAddr& peer, TNetError& err, bool nonBlocking = false);
    /// Connects (blocking) to address.
    TNetError Connect(const TSockAddr& address);
    /// Starts a connect to address on a non-blocking socket: neOk when connected at once,
    /// neWouldBlock while it is under way (it has ended once the socket is writable; SO_ERROR
    /// tells how), neClosed when refused, neGeneral on any other failure.
    TNetError BeginConnect(const TSockAddr& address);

    /// Takes what is waiting, at most size bytes, without ever blocking. neWouldBlock when
    /// nothing waits, neClosed at the end of the stream (got 0 in both).
    TNetError Receive(void* buffer, std::size_t size, std::size_t& got);
    /// Copies what is waiting, at most size bytes, without taking it from the stream and
    /// without blocking: a Receive afterwards gets the same bytes first. Results as Receive.
    TNetError Peek(void* buffer, std::size_t size, std::size_t& got);
    /// Waits up to timeoutMs (negative: no limit) until a receive would not block.
    /// May be called while another thread accepts on the same socket.
    TWaitResult WaitReadable(int timeoutMs);
    /// Sends all size bytes, blocking while the connection is full. Fails when the peer is
    /// gone or the socket was shut down.
    TNetError SendAll(const void* data, std::size_t size);
    /// Sends all size bytes, waiting while the connection is full, but never longer than
    /// stallLimitMs without any byte going out: neTimedOut then (a client that reads nothing).
    /// Fails at once when the peer is gone or the socket was shut down.
    TNetError SendAllWithin(const void* data, std::size_t size, int stallLimitMs);
    /// Sends what fits now without blocking; sent tells how much went.
    TNetError SendNow(const void* data, std::size_t size, std::size_t& sent);
    /// Shuts the connection down in one or both directions; the result is not reported.
    void Shutdown(TShutdownHow how);
    void Close();
    /// Closes with a reset (SO_LINGER 0) instead of an orderly end: whatever is still queued
    /// for the peer is dropped and the peer learns at once that the connection is gone.
    void CloseWithReset();

    /// Local and peer addresses; nothing when the socket has none.
    std::optional<TSockAddr> LocalAddress() const;
    std::optional<TSockAddr> PeerAddress() const;

    /// Makes a connected pair (a local stream pair), for tests of the protocol code.
    static bool MakePair(TSocket& a, TSocket& b);

private:
    // A TLS connection works on the descriptor itself.
    friend class TTlsChannel;
    friend bool WaitForSockets(std::span<TPollItem> items, int timeoutMs);
    explicit TSocket(int fd, bool nonBlocking = false) : fd_(fd), nonBlocking_(nonBlocking) {}
    /// recv with the flags given (MSG_DONTWAIT among them), results as Receive.
    TNetError ReceiveWith(void* buffer, std::size_t size, std::size_t& got, int flags);
    int fd_ = -1;
    bool nonBlocking_ = false; // O_NONBLOCK is known to be set
    // Set by a WaitReadable that found the socket ready, taken by the next Accept: the accept
    // is tried without asking first. Only a hint (a stale one costs one accept that finds
    // nothing), shared by the thread that waits and the one that accepts.
    std::atomic<bool> readySeen_{false};
};

/// The host name registered for the address (getnameinfo with NI_NAMEREQD), kept only
/// when a forward lookup of that name gives the same address back: whoever controls the
/// reverse zone of a client's network could otherwise claim any name, and access rules
/// select logins by it. Nothing when no name is found or it does not confirm, when both
/// lookups together take longer than limit, or when stop is triggered first. The lookups
/// run on a thread of their own that the caller never waits for beyond that; a resolver that
/// hangs costs that thread, not the caller (and with too many of them hanging already, the
/// lookup counts as not found at once).
std::optional<std::string> ReverseLookup(const TSockAddr& address, std::chrono::milliseconds limit,
                                         const std::stop_token& stop);

/// The address an IPv4 literal "a.b.c.d" or an IPv6 literal (any text form the system takes,
/// no zone) names, port 0; nothing for any other text.
std::optional<TSockAddr> ParseAddressText(std::string_view text);
/// As ParseAddressText, and an IPv6 literal may name its interface after a "%" (fe80::1%eth0,
/// or the interface's number): nothing when no such interface exists.
std::optional<TSockAddr> ParseAddressWithZone(std::string_view text);

} // namespace plat
