// Data connections over POSIX: non-blocking connect with poll, sends and sendfile with poll
// waits bounded by a stall limit, receives into a file through a large buffer, the control
// connection's watch looked at between blocks and waited for with the data, and the kernel's
// random source for passive ports.
#include "platform/datasock.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/stream_wait.hpp"

namespace plat
{

namespace
{

using Clock = std::chrono::steady_clock;

/// Bytes handed to sendfile in one call, and the receive buffer's size.
constexpr std::size_t kFileChunk = 1 << 20;
constexpr std::size_t kReceiveBuffer = 256 * 1024;

/// While a send waits for room, how often it looks whether the peer has taken bytes.
constexpr std::chrono::milliseconds kProgressLook{200};

/// The errors of a sendfile that come from the connection; the others come from the file.
bool SocketBroke(int err)
{
    // SendFileRange turns these into drFailed and everything else into drLocalError, because
    // sendfile reports errors of both its descriptors through the one errno.
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN || err == ETIMEDOUT ||
           err == EHOSTUNREACH || err == ENETUNREACH || err == ENETDOWN || err == EBADF;
}

bool WouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

} // namespace

// Keeps a busy transfer loop from looking at the control connection for every block: between two
// looks at least kLookInterval passes, and calls in between answer false at the cost of one clock
// reading. Once endAsked_ is set, every call answers true without a new look until Restart clears
// it.
bool TDataWatch::LookWhenDue()
{
    if (endAsked_)
        return true;
    const auto now = Clock::now();
    if (now < nextLook_)
        return false;
    nextLook_ = now + kLookInterval;
    return Look();
}

// Prepares the watch for another transfer. The zero time point lies before any current clock
// value, so the first LookWhenDue afterwards looks at once.
void TDataWatch::Restart()
{
    moved_ = 0;
    endAsked_ = false;
    nextLook_ = {};
}

// Waits until fd is ready, the deadline passes or the watch reports an end. A stop request is not
// tested here: it shows up as readiness, because the stream's stop callback shuts the socket down,
// so callers test the stop token themselves.
TStreamWait WaitOnStream(int fd, bool writing, Clock::time_point deadline, const TDataLimits& limits)
{
    TDataWatch* const watch = limits.Watch;
    // Bytes the watch's connection holds already (inside TLS too) are taken in here: its
    // socket shows only what has arrived since.
    if (watch != nullptr && watch->LookWhenDue())
        return TStreamWait::swAborted;
    for (;;)
    {
        const auto now = Clock::now();
        if (now >= deadline)
            return TStreamWait::swTimeout;
        // Rounded up, so that 0.4 ms left becomes a poll of 1 ms; rounded down it would be 0, and
        // the timeout would be reported before the deadline. The cap below keeps the count within
        // poll's int.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // Asked again on each turn, since the look further down may change what the watch has to
        // wait for. Null means that only the data socket is polled.
        const TSocket* control = watch != nullptr ? watch->WaitSocket() : nullptr;
        pollfd p[2] = {{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0},
                       {control != nullptr ? control->Number() : -1, POLLIN, 0}};
        const int rc =
            ::poll(p, control != nullptr ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
        if (rc == 0)
            return TStreamWait::swTimeout;
        if (rc < 0)
        {
            if (errno == EINTR)
                continue;
            return TStreamWait::swError;
        }
        // The control connection goes before the data, so an abort wins when both are ready. When
        // the look finds no end, the data socket's result still counts, and without one the loop
        // polls again with the time that is left.
        if (control != nullptr && p[1].revents != 0 && watch->Look())
            return TStreamWait::swAborted;
        // POLLERR and POLLHUP count as ready too: the send, recv or SO_ERROR query that follows
        // then fetches the actual error. Only an invalid descriptor is an error here.
        if (p[0].revents != 0)
            return (p[0].revents & POLLNVAL) ? TStreamWait::swError : TStreamWait::swReady;
    }
}

TStreamWait WaitForInput(const TSocket& socket, Clock::time_point deadline, const TDataLimits& limits)
{
    if (!socket.IsOpen())
        return TStreamWait::swError;
    return WaitOnStream(socket.Number(), false, deadline, limits);
}

// The test before each block; an empty result means carry on. The stop request comes first because
// it costs no system call, and it also wins over an abort seen at the same time.
std::optional<TDataResult> Interrupted(const TDataLimits& limits)
{
    if (limits.Stop.stop_requested())
        return TDataResult::drStopped;
    if (limits.Watch != nullptr && limits.Watch->LookWhenDue())
        return Ended(limits, TDataResult::drAborted);
    return std::nullopt;
}

// A stop shuts the socket down under a running transfer, which then looks like a failure or a
// normal end of stream. Asking the token last gives such an ending its true cause.
TDataResult Ended(const TDataLimits& limits, TDataResult otherwise)
{
    return limits.Stop.stop_requested() ? TDataResult::drStopped : otherwise;
}

// SIOCOUTQ counts the bytes in the send queue that the peer has not acknowledged, so a falling
// number proves that the peer is still taking data.
std::optional<int> QueuedForPeer(int fd)
{
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
        return std::nullopt;
    return queued;
}

// Empty when there is something to read, otherwise the transfer's final result. The deadline is
// passed by value: waiting never extends it, only bytes received do, in the caller.
std::optional<TDataResult> WaitToReceive(int fd, Clock::time_point deadline, const TDataLimits& limits)
{
    switch (WaitOnStream(fd, false, deadline, limits))
    {
    case TStreamWait::swReady:
        return std::nullopt;
    case TStreamWait::swTimeout:
        return Ended(limits, TDataResult::drStalled);
    case TStreamWait::swAborted:
        return Ended(limits, TDataResult::drAborted);
    case TStreamWait::swError:
        break;
    }
    return Ended(limits, TDataResult::drFailed);
}

// Waits for room in slices of kProgressLook. A slow peer can drain the queue for a long time
// before poll reports room, so each slice that finds the queue shorter renews the caller's
// deadline. With 300000 bytes queued at one look and 250000 at the next, the full StallLimit
// starts again; with 300000 both times it keeps running down.
std::optional<TDataResult> WaitToSend(int fd, Clock::time_point& deadline, const TDataLimits& limits)
{
    std::optional<int> queued = QueuedForPeer(fd);
    for (;;)
    {
        switch (WaitOnStream(fd, true, std::min(deadline, Clock::now() + kProgressLook), limits))
        {
        case TStreamWait::swReady:
            return std::nullopt;
        case TStreamWait::swError:
            return Ended(limits, TDataResult::drFailed);
        case TStreamWait::swAborted:
            return Ended(limits, TDataResult::drAborted);
        // Either a slice or the whole deadline has run out; the clock test at the end of the loop
        // tells which.
        case TStreamWait::swTimeout:
            break;
        }
        if (limits.Stop.stop_requested())
            return TDataResult::drStopped;
        const std::optional<int> now = QueuedForPeer(fd);
        if (now && queued && *now < *queued)
            deadline = Clock::now() + limits.StallLimit;
        // Each look is compared with the one before it, not with the first. If the queue could not
        // be read, the deadline stays as it is until two looks in a row succeed.
        queued = now;
        if (Clock::now() >= deadline)
            return Ended(limits, TDataResult::drStalled);
    }
}

// Gives neOk once connected and neClosed for a stop or a refused connection; an abort by the
// watch, a timeout and other failures of the wait give neGeneral.
TNetError TDataStream::Connect(const TSockAddr& address, Clock::time_point deadline,
                               const std::stop_token& stop, TDataWatch* watch)
{
    const int fd = socket_.Number();
    if (!socket_.IsOpen())
        return neGeneral;
    const TNetError begun = socket_.BeginConnect(address);
    if (begun != neOk && begun != neWouldBlock)
        return begun;
    // Tested after the connect has begun: from then on a stop's shutdown wakes the poll.
    if (stop.stop_requested())
        return neClosed;
    if (begun == neWouldBlock)
    {
        const TDataLimits limits{.Stop = stop, .Watch = watch};
        // The token is tested even after swReady, because the shutdown made by a stop also makes
        // the socket ready.
        if (WaitOnStream(fd, true, deadline, limits) != TStreamWait::swReady || stop.stop_requested())
            return stop.stop_requested() ? neClosed : neGeneral;
        // Writable only means that the attempt has finished; SO_ERROR holds whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return err == ECONNREFUSED ? neClosed : neGeneral;
    }
    return neOk;
}

// Runs on the thread that requests the stop. It only shuts the connection down, which wakes a poll
// on it; the descriptor stays open and is closed by the stream alone, so its number cannot pass to
// another file meanwhile.
void TDataStream::TWake::operator()() const
{
    ::shutdown(Fd, SHUT_RDWR);
}

TDataStream::TDataStream(TSocket socket, const std::stop_token& stop) : socket_(std::move(socket))
{
    if (!socket_.IsOpen())
        return;
    // Every wait of the stream is a poll with its own limit; a passive connection comes
    // non-blocking from its accept already.
    socket_.SetNonBlocking();
    // Runs at once when the stop was requested already.
    wake_ = std::make_unique<std::stop_callback<TWake>>(stop, TWake{socket_.Number()});
}

// A stop_callback cannot be moved, so it lives behind a pointer and stays registered where it is.
// It holds just the descriptor number, which moves along with the socket. Clearing the source's
// aborted_ keeps its destructor from attempting a reset.
TDataStream::TDataStream(TDataStream&& other) noexcept
    : socket_(std::move(other.socket_)), aborted_(std::exchange(other.aborted_, false)),
      wake_(std::move(other.wake_)), tls_(std::move(other.tls_))
{
}

TDataStream& TDataStream::operator=(TDataStream&& other) noexcept
{
    if (this != &other)
    {
        // The old connection has to end first, while its own callback, TLS state and aborted_ flag
        // still belong to the socket being closed.
        Close();
        socket_ = std::move(other.socket_);
        aborted_ = std::exchange(other.aborted_, false);
        wake_ = std::move(other.wake_);
        tls_ = std::move(other.tls_);
    }
    return *this;
}

TDataStream::~TDataStream()
{
    Close();
}

void TDataStream::Close()
{
    // The callback goes first; its destruction waits for a shutdown running on another thread.
    wake_.reset();
    // TLS is closed while the socket is still open, before either way of closing it below.
    TlsClose();
    if (aborted_)
    {
        // The client learns at once that the transfer is over, instead of reading what was
        // still queued for it and taking the end of the stream for the end of the file.
        socket_.CloseWithReset();
        aborted_ = false;
    }
    else if (socket_.IsOpen())
    {
        socket_.Shutdown(TShutdownHow::sdReceive);
        socket_.Close();
    }
}

TDataResult TDataStream::Send(const void* data, std::size_t size, const TDataLimits& limits)
{
    return Outcome(SendBytes(data, size, limits));
}

TDataResult TDataStream::SendFile(TFileHandle& file, std::int64_t offset, std::int64_t length,
                                  const TDataLimits& limits, std::int64_t& sent, const TDataProgress& progress)
{
    return Outcome(SendFileRange(file, offset, length, limits, sent, progress));
}

TDataResult TDataStream::ReceiveToFile(TFileHandle& file, const TDataLimits& limits, std::int64_t& received,
                                       const TDataProgress& progress)
{
    return Outcome(ReceiveIntoFile(file, limits, received, progress));
}

// Each public transfer call passes its result through here. Anything but drDone marks the stream
// for a reset in Close, and a later success does not take the mark away.
TDataResult TDataStream::Outcome(TDataResult result)
{
    if (result != TDataResult::drDone)
        aborted_ = true;
    return result;
}

TDataResult TDataStream::SendBytes(const void* data, std::size_t size, const TDataLimits& limits)
{
    if (tls_)
        return TlsSendBytes(data, size, limits);
    const int fd = socket_.Number();
    if (!socket_.IsOpen())
        return TDataResult::drFailed;
    const auto* p = static_cast<const char*>(data);
    auto deadline = Clock::now() + limits.StallLimit;
    while (size > 0)
    {
        if (const auto ended = Interrupted(limits))
            return *ended;
        // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE. A send may take
        // only part of the block, so the pointer and the size advance by what was taken.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n > 0)
        {
            p += n;
            size -= static_cast<std::size_t>(n);
            NoteMoved(limits, n);
            deadline = Clock::now() + limits.StallLimit;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !WouldBlock(errno))
            return Ended(limits, TDataResult::drFailed);
        // Reached when the socket has no room. WaitToSend may push this deadline forward while the
        // peer drains the queue.
        if (const auto ended = WaitToSend(fd, deadline, limits))
            return *ended;
    }
    return TDataResult::drDone;
}

TDataResult TDataStream::SendFileRange(TFileHandle& file, std::int64_t offset, std::int64_t length,
                                       const TDataLimits& limits, std::int64_t& sent,
                                       const TDataProgress& progress)
{
    if (tls_)
        return TlsSendFileRange(file, offset, length, limits, sent, progress);
    // Reset before the checks, so that a refused call reports 0 bytes.
    sent = 0;
    const int fd = socket_.Number();
    if (!socket_.IsOpen() || file.fd_ < 0 || offset < 0)
        return TDataResult::drFailed;
    off_t at = static_cast<off_t>(offset);
    auto deadline = Clock::now() + limits.StallLimit;
    while (sent < length)
    {
        if (const auto ended = Interrupted(limits))
            return *ended;
        // Blocks of at most 1 MiB let stop, watch and progress get their turn: a length of 2500000
        // goes out as at most 1048576, 1048576 and 402848 bytes, in more steps when the socket
        // takes less.
        const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, kFileChunk));
        // sendfile advances the variable at by what it sent and leaves the file's own position
        // alone. It has no counterpart to MSG_NOSIGNAL, so EPIPE comes back as an error only while
        // the process ignores SIGPIPE.
        const ssize_t n = ::sendfile(fd, file.fd_, &at, chunk);
        if (n > 0)
        {
            sent += n;
            NoteMoved(limits, n);
            deadline = Clock::now() + limits.StallLimit;
            if (progress)
                progress(sent);
            continue;
        }
        if (n == 0)
            return TDataResult::drLocalError; // the file is shorter than it was said to be
        if (errno == EINTR)
            continue;
        if (!WouldBlock(errno))
            return Ended(limits, SocketBroke(errno) ? TDataResult::drFailed : TDataResult::drLocalError);
        if (const auto ended = WaitToSend(fd, deadline, limits))
            return *ended;
    }
    return TDataResult::drDone;
}

TDataResult TDataStream::ReceiveIntoFile(TFileHandle& file, const TDataLimits& limits, std::int64_t& received,
                                         const TDataProgress& progress)
{
    if (tls_)
        return TlsReceiveIntoFile(file, limits, received, progress);
    received = 0;
    const int fd = socket_.Number();
    if (!socket_.IsOpen() || !file.IsOpen())
        return TDataResult::drFailed;
    std::vector<char> buffer(kReceiveBuffer);
    auto deadline = Clock::now() + limits.StallLimit;
    for (;;)
    {
        if (const auto ended = Interrupted(limits))
            return *ended;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0)
        {
            NoteMoved(limits, n);
            std::size_t put = 0;
            if (file.Write(buffer.data(), static_cast<std::size_t>(n), put) != feOk ||
                put != static_cast<std::size_t>(n))
            {
                // A short write still counts the bytes that reached the file, so received matches
                // what was stored and not what came over the network.
                received += static_cast<std::int64_t>(put);
                return TDataResult::drLocalError;
            }
            received += n;
            // Renewed after the write, so time spent on a slow disk is not charged to the peer.
            deadline = Clock::now() + limits.StallLimit;
            if (progress)
                progress(received);
            continue;
        }
        // The end of the stream; a shutdown by a stop request reads the same way.
        if (n == 0)
            return Ended(limits, TDataResult::drDone);
        if (errno == EINTR)
            continue;
        if (!WouldBlock(errno))
            return Ended(limits, TDataResult::drFailed);
        if (const auto ended = WaitToReceive(fd, deadline, limits))
            return *ended;
    }
}

// Gives a value from 0 to range - 1; a range of 0 gives 0, which also avoids a division by zero.
std::uint32_t RandomBelow(std::uint32_t range)
{
    if (range == 0)
        return 0;
    // Rejection keeps every value equally likely.
    const std::uint32_t limit = UINT32_MAX - UINT32_MAX % range;
    for (;;)
    {
        std::uint32_t value = 0;
        const ssize_t n = ::getrandom(&value, sizeof value, 0);
        if (n != static_cast<ssize_t>(sizeof value))
        {
            if (n < 0 && errno == EINTR)
                continue;
            return 0;
        }
        // The limit is a multiple of range. For 1000 it is 4294967000, and the 296 values from
        // there up are drawn again; kept, they would make the remainders 0 to 295 slightly more
        // frequent than the others.
        if (value < limit)
            return value % range;
    }
}

} // namespace plat
