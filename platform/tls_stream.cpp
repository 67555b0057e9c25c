// Data streams through TLS: the server handshake that requires the control connection's
// session, file ranges read in large blocks and written through TLS (the kernel's sendfile
// cannot encrypt), and uploads read through TLS into a large buffer. Each wait is bounded by
// the stall limit, with acknowledgements counting as progress, and watches the control
// connection, as on plain streams.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/datasock.hpp"
#include "platform/stream_wait.hpp"

namespace plat
{

namespace
{

using Clock = std::chrono::steady_clock;
using TStep = TTlsChannel::TStep;

/// Bytes read from a file per block, and the size of the receive buffer.
constexpr std::size_t kTlsBlock = 256 * 1024;

/// Waits for what the TLS step asked for until the stall deadline, as a plain stream waits.
/// Nothing when the stream goes on, else the result it ends with.
std::optional<TDataResult> WaitForStep(int fd, TStep step, Clock::time_point& deadline, const TDataLimits& limits)
{
    if (step == TStep::tsWantWrite)
        return WaitToSend(fd, deadline, limits);
    return WaitToReceive(fd, deadline, limits);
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
        if (const auto ended = Interrupted(limits))
            return *ended;
        std::size_t put = 0;
        // Once all bytes are in records, the records gathered still have to go.
        const TStep step = size > 0 ? tls_->WriteSome(p, size, put) : tls_->Flush();
        if (step == TStep::tsOk)
        {
            p += put;
            size -= put;
            NoteMoved(limits, static_cast<std::int64_t>(put));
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
        if (const auto ended = Interrupted(limits))
            return *ended;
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
        if (const auto ended = Interrupted(limits))
        {
            // What arrived before the end is kept, as on a plain stream.
            if (!flush())
                return TDataResult::drLocalError;
            return *ended;
        }
        std::size_t got = 0;
        const TStep step = tls_->ReadSome(buffer.data() + filled, buffer.size() - filled, got);
        if (step == TStep::tsOk)
        {
            filled += got;
            NoteMoved(limits, static_cast<std::int64_t>(got));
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
