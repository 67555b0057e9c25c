// TCP sockets over POSIX, IPv4 and IPv6: owner object, listen/accept, non-blocking receive
// with poll, whole sends with MSG_NOSIGNAL, shutdown, addresses and reverse lookup.
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace plat
{

namespace
{

// Kept per thread, so another thread's failing call can't overwrite the number between a failure
// here and LastNetErrorNumber on the same thread.
thread_local std::int32_t gLastErrno = 0;

// Records err before sorting it into a coarse code, so the exact cause survives: a failed bind
// with EACCES comes back as neGeneral, yet LastNetErrorNumber still gives EACCES. Callers pass
// errno straight after the failing call, before anything else can change it.
TNetError Fail(int err)
{
    gLastErrno = err;
    switch (err)
    {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled in only where the two numbers differ; where they are equal, a second case label
    // with the same value would not compile.
    case EWOULDBLOCK:
#endif
        return neWouldBlock;
    case EADDRINUSE:
        return neAddrInUse;
    case EADDRNOTAVAIL:
        return neAddrNotAvail;
    case EINTR:
        return neInterrupted;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
        return neClosed;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return neNoResources;
    default:
        return neGeneral;
    }
}

// Clears the recorded number, so after a call that ends here LastNetErrorNumber is 0 instead of
// the number of some earlier failure.
TNetError Succeed()
{
    gLastErrno = 0;
    return neOk;
}

/// A system socket address of either family and its length.
struct TSystemAddress
{
    sockaddr_storage Storage{};
    socklen_t Length = 0;

    sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&Storage); }
    const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&Storage); }
};

// Port and address bytes are copied as they stand, with no htons, so TSockAddr must hold them in
// network order: port 8080 (0x1F90) is the bytes 0x1F, 0x90. Length is set to the size of the
// family's own structure, which is what bind, connect and getnameinfo are given.
TSystemAddress ToSockaddr(const TSockAddr& a)
{
    TSystemAddress out;
    if (a.IsIpv6())
    {
        auto* s = reinterpret_cast<sockaddr_in6*>(&out.Storage);
        s->sin6_family = AF_INET6;
        std::memcpy(&s->sin6_port, a.Port.data(), 2);
        std::memcpy(s->sin6_addr.s6_addr, a.Addr6.data(), a.Addr6.size());
        s->sin6_scope_id = a.ScopeId;
        out.Length = sizeof(sockaddr_in6);
        return out;
    }
    auto* s = reinterpret_cast<sockaddr_in*>(&out.Storage);
    s->sin_family = AF_INET;
    std::memcpy(&s->sin_port, a.Port.data(), 2);
    std::memcpy(&s->sin_addr.s_addr, a.Addr.data(), 4);
    out.Length = sizeof(sockaddr_in);
    return out;
}

/// Our form of a system address of either family; an IPv4-mapped IPv6 address (an IPv4 client
/// of an IPv6 socket) comes in its IPv4 form. Nothing for any other family.
std::optional<TSockAddr> FromSockaddr(const sockaddr_storage& storage)
{
    if (storage.ss_family == AF_INET6)
    {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&storage);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), s->sin6_addr.s6_addr, bytes.size());
        // The port starts as 0 and is then overwritten with the two raw bytes, which avoids a
        // conversion to host order and back.
        TSockAddr a = TSockAddr::Ipv6(bytes, 0, s->sin6_scope_id);
        std::memcpy(a.Port.data(), &s->sin6_port, 2);
        return a.Unmapped();
    }
    if (storage.ss_family != AF_INET)
        return std::nullopt;
    const auto* s = reinterpret_cast<const sockaddr_in*>(&storage);
    TSockAddr a;
    std::memcpy(a.Port.data(), &s->sin_port, 2);
    std::memcpy(a.Addr.data(), &s->sin_addr.s_addr, 4);
    return a;
}

} // namespace

const int kMaxListenBacklog = SOMAXCONN;

std::int32_t LastNetErrorNumber()
{
    return gLastErrno;
}

// The atomic flag can't be moved itself, so its value is exchanged out. The source is left with no
// descriptor and cleared flags, and its destructor then closes nothing.
TSocket::TSocket(TSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), nonBlocking_(std::exchange(other.nonBlocking_, false)),
      readySeen_(other.readySeen_.exchange(false, std::memory_order_relaxed))
{
}

// The descriptor held so far is closed first. Without the self-assignment test, that Close would
// destroy the very descriptor about to be taken over.
TSocket& TSocket::operator=(TSocket&& other) noexcept
{
    if (this != &other)
    {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        nonBlocking_ = std::exchange(other.nonBlocking_, false);
        readySeen_.store(other.readySeen_.exchange(false, std::memory_order_relaxed),
                         std::memory_order_relaxed);
    }
    return *this;
}

TSocket::~TSocket()
{
    Close();
}

// SOCK_CLOEXEC is set in the same call that makes the descriptor, so no fork and exec in another
// thread can inherit it in between. On failure the result is a socket that is not open, with the
// reason in LastNetErrorNumber.
TSocket TSocket::CreateTcp(TAddrFamily family)
{
    const int fd = ::socket(family == afIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        Fail(errno);
        return TSocket();
    }
    Succeed();
    return TSocket(fd);
}

// Must come before Bind to have an effect: it lets a restarted listener take its port while old
// connections on it are still in TIME_WAIT.
TNetError TSocket::SetReuseAddress()
{
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return Fail(errno);
    return Succeed();
}

// For IPv6 sockets only, and before Bind. IPv4 clients then arrive with IPv4-mapped addresses,
// which FromSockaddr turns back into plain IPv4.
TNetError TSocket::SetDualStack()
{
    const int off = 0;
    if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        return Fail(errno);
    return Succeed();
}

TNetError TSocket::SetNonBlocking()
{
    // The remembered flag saves both fcntl calls when the mode is already set. A socket that isn't
    // open skips the shortcut and fails in fcntl.
    if (fd_ >= 0 && nonBlocking_)
        return Succeed();
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)
        return Fail(errno);
    nonBlocking_ = true;
    return Succeed();
}

// Looks one byte ahead without consuming it or blocking. While unread data is queued the answer is
// false, even if the peer has already closed behind it; the end shows only once the data is read.
// "Nothing yet" and an interrupted call also count as still there. LastNetErrorNumber is left
// alone.
bool TSocket::PeerGone() const
{
    if (fd_ < 0)
        return true;
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

TNetError TSocket::SetNoDelay()
{
    const int on = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return Fail(errno);
    return Succeed();
}

// Urgent data then stays in its place in the normal stream, where Receive delivers it, instead of
// being held apart for MSG_OOB reads.
TNetError TSocket::SetOobInline()
{
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0)
        return Fail(errno);
    return Succeed();
}

TNetError TSocket::Bind(const TSockAddr& address)
{
    const TSystemAddress s = ToSockaddr(address);
    if (::bind(fd_, s.Raw(), s.Length) != 0)
        return Fail(errno);
    return Succeed();
}

TNetError TSocket::Listen(int backlog)
{
    if (::listen(fd_, backlog) != 0)
        return Fail(errno);
    return Succeed();
}

// On a non-blocking listener a zero-timeout poll comes first, unless WaitReadable has just
// reported it ready. That hint is good for one call: exchange clears it. If the hint is stale
// because another thread took the connection, accept4 merely reports EAGAIN, since the listener
// doesn't block. A blocking listener skips the poll and waits in accept4.
TSocket TSocket::Accept(TSockAddr& peer, TNetError& err, bool nonBlocking)
{
    if (fd_ >= 0 && nonBlocking_ && !readySeen_.exchange(false, std::memory_order_relaxed))
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0)
        {
            err = Fail(EAGAIN);
            return TSocket();
        }
    }
    TSystemAddress s;
    s.Length = sizeof s.Storage;
    // The new socket doesn't inherit the listener's blocking mode on Linux, so it is asked for
    // here; this saves the two fcntl calls of SetNonBlocking.
    const int fd = ::accept4(fd_, s.Raw(), &s.Length, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    if (fd < 0)
    {
        err = Fail(errno);
        return TSocket();
    }
    err = Succeed();
    // A peer of some other family leaves a default address, not one from an earlier call.
    peer = FromSockaddr(s.Storage).value_or(TSockAddr{});
    return TSocket(fd, nonBlocking);
}

TNetError TSocket::Connect(const TSockAddr& address)
{
    const TSystemAddress s = ToSockaddr(address);
    int rc;
    while ((rc = ::connect(fd_, s.Raw(), s.Length)) != 0 && errno == EINTR)
    {
    }
    if (rc != 0)
        return Fail(errno);
    return Succeed();
}

// Starts a connect without waiting for its outcome. neWouldBlock means it is under way, and the
// caller waits for the socket to become writable. Fail is called just to record the number,
// because its mapping doesn't fit here: it would turn EINPROGRESS into neGeneral. Of the real
// failures a refusal alone becomes neClosed.
TNetError TSocket::BeginConnect(const TSockAddr& address)
{
    const TSystemAddress s = ToSockaddr(address);
    if (::connect(fd_, s.Raw(), s.Length) == 0)
        return Succeed();
    // A signal does not stop a connect under way on a non-blocking socket.
    if (errno == EINPROGRESS || errno == EINTR)
    {
        Fail(errno);
        return neWouldBlock;
    }
    const int err = errno;
    Fail(err);
    return err == ECONNREFUSED ? neClosed : neGeneral;
}

// Never waits, whatever mode the socket is in, because MSG_DONTWAIT applies to the single call.
TNetError TSocket::Receive(void* buffer, std::size_t size, std::size_t& got)
{
    return ReceiveWith(buffer, size, got, MSG_DONTWAIT);
}

TNetError TSocket::Peek(void* buffer, std::size_t size, std::size_t& got)
{
    return ReceiveWith(buffer, size, got, MSG_DONTWAIT | MSG_PEEK);
}

// Shared by Receive and Peek. An orderly end and a broken connection both give neClosed;
// LastNetErrorNumber tells them apart, being 0 for the first and the errno value for the second.
// size must be above 0, as a zero-byte recv also returns 0 and would read as the end.
TNetError TSocket::ReceiveWith(void* buffer, std::size_t size, std::size_t& got, int flags)
{
    got = 0;
    for (;;)
    {
        const ssize_t n = ::recv(fd_, buffer, size, flags);
        if (n > 0)
        {
            got = static_cast<std::size_t>(n);
            return Succeed();
        }
        if (n == 0)
        {
            Succeed();
            return neClosed;
        }
        if (errno != EINTR)
        {
            const TNetError e = Fail(errno);
            // A broken connection reads as its end: nothing more will come.
            return e == neWouldBlock ? e : neClosed;
        }
    }
}

// Ready also covers a hang-up or an error, which the next receive then finds. The result leaves a
// hint that lets Accept skip its own poll. LastNetErrorNumber isn't updated here.
TWaitResult TSocket::WaitReadable(int timeoutMs)
{
    if (fd_ < 0)
        return TWaitResult::wrError;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0)
    {
        if (p.revents & POLLNVAL)
            return TWaitResult::wrError;
        readySeen_.store(true, std::memory_order_relaxed);
        return TWaitResult::wrReady;
    }
    if (rc == 0)
        return TWaitResult::wrTimeout;
    // A signal cut the wait short: the caller recomputes its deadline and waits again.
    return errno == EINTR ? TWaitResult::wrTimeout : TWaitResult::wrError;
}

// On a blocking socket this waits as long as the peer takes. On a non-blocking one a full buffer
// ends it with neWouldBlock after part of the data may have gone, and how much isn't reported.
// MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the process.
TNetError TSocket::SendAll(const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return Succeed();
}

// The limit applies to each wait for room, not to the whole transfer: with 5000 ms, a peer that
// takes a little every 4 seconds keeps the call going until all is sent. A signal during the wait
// starts the limit again. After neTimedOut part of the data may already be out.
TNetError TSocket::SendAllWithin(const void* data, std::size_t size, int stallLimitMs)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return Fail(errno);
        // Full: wait for room. A shutdown from another thread makes the socket writable, and
        // the next send then fails.
        pollfd pfd{fd_, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, stallLimitMs);
        if (ready == 0)
        {
            gLastErrno = ETIMEDOUT;
            return neTimedOut;
        }
        if (ready < 0 && errno != EINTR)
            return Fail(errno);
    }
    return Succeed();
}

// Makes a single successful send, which may take less than size; the caller keeps the rest. A full
// buffer gives neWouldBlock with sent at 0.
TNetError TSocket::SendNow(const void* data, std::size_t size, std::size_t& sent)
{
    sent = 0;
    for (;;)
    {
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
        {
            sent = static_cast<std::size_t>(n);
            return Succeed();
        }
        if (errno != EINTR)
            return Fail(errno);
    }
}

// Polls all items in one call and sets their flags anew. True with no flag set means a timeout or
// a signal, so callers recheck their deadline. Readiness found here doesn't set the hint Accept
// uses.
bool WaitForSockets(std::span<TPollItem> items, int timeoutMs)
{
    std::vector<pollfd> polled(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
    {
        TPollItem& item = items[i];
        item.Readable = item.Writable = false;
        const short events =
            static_cast<short>((item.WantRead ? POLLIN : 0) | (item.WantWrite ? POLLOUT : 0));
        // Items that want nothing must be left out, not just given empty events: poll reports
        // hang-ups regardless, so a dead connection would end each wait at once with no flag set
        // to explain it.
        const bool asked = item.Socket != nullptr && item.Socket->IsOpen() && events != 0;
        // A negative descriptor is one that poll passes over.
        polled[i] = pollfd{asked ? item.Socket->fd_ : -1, events, 0};
    }
    const int rc = ::poll(polled.data(), polled.size(), timeoutMs);
    if (rc < 0)
    {
        const int err = errno;
        Fail(err);
        return err == EINTR;
    }
    for (std::size_t i = 0; i < items.size(); ++i)
    {
        const short got = polled[i].revents;
        // An error or a hang-up is for the next receive or send to find.
        const bool broken = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        items[i].Readable = items[i].WantRead && (broken || (got & POLLIN));
        items[i].Writable = items[i].WantWrite && (broken || (got & POLLOUT));
    }
    return true;
}

// Leaves the descriptor open, so a thread blocked on the socket wakes up while the number can't
// yet be reused for something else. Close still has to follow.
void TSocket::Shutdown(TShutdownHow how)
{
    if (fd_ < 0)
        return;
    const int h = how == TShutdownHow::sdReceive ? SHUT_RD
                  : how == TShutdownHow::sdSend  ? SHUT_WR
                                                 : SHUT_RDWR;
    ::shutdown(fd_, h);
}

// Can be called repeatedly. Both flags are cleared with the descriptor, since they describe that
// descriptor and not the object.
void TSocket::Close()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
        fd_ = -1;
    }
    nonBlocking_ = false;
    readySeen_.store(false, std::memory_order_relaxed);
}

// Lingering switched on with a time of 0 makes close drop unsent data and send a reset instead of
// the normal closing exchange.
void TSocket::CloseWithReset()
{
    if (fd_ < 0)
        return;
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Close();
}

std::optional<TSockAddr> TSocket::LocalAddress() const
{
    TSystemAddress s;
    // Going in, the length is the room available; the system replaces it with the size of the
    // address.
    s.Length = sizeof s.Storage;
    if (::getsockname(fd_, s.Raw(), &s.Length) != 0)
    {
        Fail(errno);
        return std::nullopt;
    }
    return FromSockaddr(s.Storage);
}

std::optional<TSockAddr> TSocket::PeerAddress() const
{
    TSystemAddress s;
    s.Length = sizeof s.Storage;
    if (::getpeername(fd_, s.Raw(), &s.Length) != 0)
    {
        Fail(errno);
        return std::nullopt;
    }
    return FromSockaddr(s.Storage);
}

// These are Unix-domain sockets, so LocalAddress and PeerAddress give nothing for them. a and b
// close whatever they held, but only once the pair exists.
bool TSocket::MakePair(TSocket& a, TSocket& b)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    {
        Fail(errno);
        return false;
    }
    a = TSocket(fds[0]);
    b = TSocket(fds[1]);
    return true;
}

namespace
{

/// The reverse lookup and its forward confirmation, as long as the resolver takes.
std::optional<std::string> LookUpConfirmedName(const TSockAddr& address)
{
    const TSystemAddress s = ToSockaddr(address);
    std::array<char, NI_MAXHOST> host{};
    // NI_NAMEREQD makes an address without a name fail, instead of yielding its digits as if they
    // were a name.
    if (::getnameinfo(s.Raw(), s.Length, host.data(), host.size(), nullptr, 0, NI_NAMEREQD) != 0)
        return std::nullopt;

    addrinfo hints{};
    hints.ai_family = address.IsIpv6() ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.data(), nullptr, &hints, &found) != 0)
        return std::nullopt;
    // Whoever runs the reverse zone can put any name there, so the name counts only if its own
    // forward lookup leads back to the same address.
    bool confirmed = false;
    for (const addrinfo* a = found; a != nullptr && !confirmed; a = a->ai_next)
    {
        if (a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage forward{};
        std::memcpy(&forward, a->ai_addr, a->ai_addrlen);
        const std::optional<TSockAddr> back = FromSockaddr(forward);
        // The forward answer names no interface; the address bytes decide.
        confirmed = back && back->Family == address.Family && back->Addr == address.Addr &&
                    back->Addr6 == address.Addr6;
    }
    ::freeaddrinfo(found);
    if (!confirmed)
        return std::nullopt;
    return std::string(host.data());
}

/// Lookup threads still running; beyond the cap a new lookup is not started.
std::atomic<int> gLookupsRunning{0};
constexpr int kMaxLookupsRunning = 512;

/// What a lookup thread hands back; shared, so a caller that stopped waiting leaves it to the
/// thread.
struct TLookupResult
{
    std::mutex Lock;
    std::condition_variable_any Done;
    bool Finished = false;
    std::optional<std::string> Name;
};

} // namespace

// getnameinfo and getaddrinfo can't be cancelled, so they run on a detached thread and the caller
// waits for at most limit, or until stop is requested. An abandoned thread keeps running and
// counts against the cap until the resolver returns. Nothing comes back for a full cap, a failed
// thread start, a timeout, a stop or an unconfirmed name alike.
std::optional<std::string> ReverseLookup(const TSockAddr& address, std::chrono::milliseconds limit,
                                         const std::stop_token& stop)
{
    // fetch_add gives the count before this call: at 511 the lookup goes ahead as the 512th, at
    // 512 it is undone and refused. Counting first keeps simultaneous callers from passing the cap
    // together.
    if (gLookupsRunning.fetch_add(1) >= kMaxLookupsRunning)
    {
        gLookupsRunning.fetch_sub(1);
        return std::nullopt;
    }
    auto result = std::make_shared<TLookupResult>();
    try
    {
        // Both captures are copies, because the caller may have returned, and its address gone,
        // while the thread still runs.
        std::thread([result, address] {
            std::optional<std::string> name = LookUpConfirmedName(address);
            {
                std::lock_guard held(result->Lock);
                result->Name = std::move(name);
                result->Finished = true;
            }
            result->Done.notify_all();
            gLookupsRunning.fetch_sub(1);
        }).detach();
    }
    catch (const std::system_error&)
    {
        gLookupsRunning.fetch_sub(1);
        return std::nullopt;
    }
    std::unique_lock held(result->Lock);
    // The predicate decides the result, so an answer that arrives just as the time runs out or a
    // stop comes is still used.
    if (!result->Done.wait_for(held, stop, limit, [&] { return result->Finished; }))
        return std::nullopt;
    return result->Name;
}

std::optional<TSockAddr> ParseAddressText(std::string_view text)
{
    // Longer than any address literal: not one (and inet_pton needs its own NUL-ended copy).
    if (text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string copy(text);
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, copy.c_str(), v4.data()) == 1)
        return TSockAddr::Ipv4(v4);
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1)
        return TSockAddr::Ipv6(v6);
    return std::nullopt;
}

// Accepts "fe80::1%eth0" and "fe80::1%2". A zone is refused after an IPv4 address, when empty, or
// when longer than an interface name can be; a name is tried before a number.
std::optional<TSockAddr> ParseAddressWithZone(std::string_view text)
{
    const std::size_t percent = text.find('%');
    if (percent == std::string_view::npos)
        return ParseAddressText(text);
    std::optional<TSockAddr> address = ParseAddressText(text.substr(0, percent));
    const std::string zone(text.substr(percent + 1));
    if (!address || !address->IsIpv6() || zone.empty() || zone.size() >= IF_NAMESIZE)
        return std::nullopt;
    // An interface's name, or its number.
    unsigned index = ::if_nametoindex(zone.c_str());
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), number);
    std::array<char, IF_NAMESIZE> name{};
    // The whole zone must be digits, so "2x" is refused, and the number must belong to an existing
    // interface. Index 0 stands for no interface.
    if (index == 0 && ec == std::errc() && end == zone.data() + zone.size() &&
        ::if_indextoname(number, name.data()) != nullptr)
        index = number;
    if (index == 0)
        return std::nullopt;
    address->ScopeId = index;
    return address;
}

} // namespace plat
