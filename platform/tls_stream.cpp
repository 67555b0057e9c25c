// Data streams through TLS: the server handshake that requires the control connection's
// session, file ranges read in large blocks and written through TLS (the kernel's sendfile
// cannot encrypt), and uploads read through TLS into a large buffer. Each wait is bounded by
// the stall limit, with acknowledgements counting as progress as on plain streams.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/datasock.hpp"

namespace plat
{

namespace
{

using Clock = std::chrono::steady_clock;
using TStep = TTlsChannel::TStep;

/// Bytes read from a file per block, and the size of the receive buffer.
constexpr std::size_t kTlsBlock = 256 * 1024;
/// While a send waits for room, how often it looks whether the peer has taken bytes.
constexpr std::chrono::milliseconds kProgressLook{200};

TDataResult Ended(const TDataLimits& limits, TDataResult otherwise)
{
    return limits.Stop.stop_requested() ? TDataResult::drStopped : otherwise;
}

/// Bytes the socket still holds for the peer; -1 when the system does not tell.
int QueuedForPeer(int fd)
{
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

/// Waits for what the TLS step asked for until the stall deadline; while waiting to write,
/// each acknowledgement that shrinks the socket's queue moves the deadline. Nothing when the
/// stream goes on, else the result it ends with.
std::optional<TDataResult> WaitForStep(int fd, TStep step, Clock::time_point& deadline, const TDataLimits& limits)
{
    const bool writing = step == TStep::tsWantWrite;
    int queued = writing ? QueuedForPeer(fd) : -1;
    for (;;)
    {
        const auto now = Clock::now();
        const auto until = std::min(deadline, now + kProgressLook);
        const auto left = std::max<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0);
        pollfd p{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0)
            return (p.revents & POLLNVAL) ? std::optional(Ended(limits, TDataResult::drFailed)) : std::nullopt;
        if (rc < 0 && errno != EINTR)
            return Ended(limits, TDataResult::drFailed);
        if (limits.Stop.stop_requested())
            return TDataResult::drStopped;
        if (writing)
        {
            const int nowQueued = QueuedForPeer(fd);
            if (nowQueued >= 0 && queued >= 0 && nowQueued < queued)
                deadline = Clock::now() + limits.StallLimit;
            queued = nowQueued;
        }
        if (Clock::now() >= deadline)
            return Ended(limits, TDataResult::drStalled);
    }
}

} // namespace

TTlsHandshake TDataStream::StartTls(std::shared_ptr<const TTlsContext> context, const TTlsSessionName& sessionName,
                                    Clock::time_point deadline, std::string& failure)
{
    std::unique_ptr<TTlsChannel> channel = TTlsChannel::Create(std::move(context), socket_, sessionName, true);
    if (!channel)
    {
        failure = "no TLS connection could be made";
        aborted_ = true;
        return TTlsHandshake::thFailed;
    }
    const TTlsHandshake result = channel->Accept(deadline, failure);
    if (result != TTlsHandshake::thDone)
    {
        aborted_ = true;
        return result;
    }
    tls_ = std::move(channel);
    return result;
}

void TDataStream::TlsClose()
{
    if (!tls_)
        return;
    // After a completed transfer the client learns from the closing alert that the stream
    // ended in full; a broken one is reset instead.
    if (!aborted_)
        tls_->SendClose();
    tls_.reset();
}

TDataResult TDataStream::TlsSendBytes(const void* data, std::size_t size, const TDataLimits& limits)
{
    const auto* p = static_cast<const char*>(data);
    auto deadline = Clock::now() + limits.StallLimit;
    bool flushed = false;
    while (!flushed)
    {
        if (limits.Stop.stop_requested())
            return TDataResult::drStopped;
        std::size_t put = 0;
        // Once all bytes are in records, the records gathered still have to go.
        const TStep step = size > 0 ? tls_->WriteSome(p, size, put) : tls_->Flush();
        if (step == TStep::tsOk)
        {
            p += put;
            size -= put;
            flushed = put == 0 && size == 0;
            deadline = Clock::now() + limits.StallLimit;
            continue;
        }
        if (step != TStep::tsWantRead && step != TStep::tsWantWrite)
            return Ended(limits, TDataResult::drFailed);
        if (const auto ended = WaitForStep(tls_->Fd(), step, deadline, limits))
            return *ended;
    }
    return TDataResult::drDone;
}

TDataResult TDataStream::TlsSendFileRange(TFileHandle& file, std::int64_t offset, std::int64_t length,
                                          const TDataLimits& limits, std::int64_t& sent,
                                          const TDataProgress& progress)
{
    sent = 0;
    if (file.fd_ < 0 || offset < 0)
        return TDataResult::drFailed;
    std::vector<char> block(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(length, 1),
                                                                            kTlsBlock)));
    while (sent < length)
    {
        if (limits.Stop.stop_requested())
            return TDataResult::drStopped;
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, block.size()));
        const ssize_t n = ::pread(file.fd_, block.data(), want, static_cast<off_t>(offset + sent));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return TDataResult::drLocalError; // a read error, or the file is shorter than it was
        const TDataResult result = TlsSendBytes(block.data(), static_cast<std::size_t>(n), limits);
        if (result != TDataResult::drDone)
            return result;
        sent += n;
        if (progress)
            progress(sent);
    }
    return TDataResult::drDone;
}

TDataResult TDataStream::TlsReceiveIntoFile(TFileHandle& file, const TDataLimits& limits, std::int64_t& received,
                                            const TDataProgress& progress)
{
    received = 0;
    if (!file.IsOpen())
        return TDataResult::drFailed;
    std::vector<char> buffer(kTlsBlock);
    std::size_t filled = 0;
    auto deadline = Clock::now() + limits.StallLimit;
    // Writes what has gathered; false when the file refused it.
    const auto flush = [&]() {
        if (filled == 0)
            return true;
        std::size_t put = 0;
        const bool whole = file.Write(buffer.data(), filled, put) == feOk && put == filled;
        received += static_cast<std::int64_t>(put);
        filled = 0;
        if (whole && progress)
            progress(received);
        return whole;
    };
    for (;;)
    {
        if (limits.Stop.stop_requested())
            return TDataResult::drStopped;
        std::size_t got = 0;
        const TStep step = tls_->ReadSome(buffer.data() + filled, buffer.size() - filled, got);
        if (step == TStep::tsOk)
        {
            filled += got;
            deadline = Clock::now() + limits.StallLimit;
            // Records arrive 16 KiB at a time: the file is written once the buffer is full or
            // nothing more is waiting.
            if (filled == buffer.size() && !flush())
                return TDataResult::drLocalError;
            continue;
        }
        if (!flush())
            return TDataResult::drLocalError;
        // The client's closing alert, or the end of the stream; a stop's shutdown reads the same.
        if (step == TStep::tsEnd)
            return Ended(limits, TDataResult::drDone);
        if (step == TStep::tsFailed)
            return Ended(limits, TDataResult::drFailed);
        if (const auto ended = WaitForStep(tls_->Fd(), step, deadline, limits))
            return *ended;
    }
}

} // namespace plat
