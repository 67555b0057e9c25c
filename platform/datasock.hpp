// Data connections at the socket level: connecting with a deadline, and a connected data
// stream that sends bytes, sends a file range (sendfile) and receives into a file, each
// bounded by a stall limit and ended early by the session's stop token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/tls.hpp"

namespace plat
{

/// Outcome of a data-stream operation.
enum class TDataResult : std::uint8_t {
    drDone,    // everything moved (receive: the client ended the stream)
    drFailed,  // the connection broke
    drLocalError, // the file could not be read or written here (I/O error, disk full)
    drStalled, // nothing moved for the stall limit
    drStopped, // the session is being ended
};

/// What bounds one data-stream operation.
struct TDataLimits
{
    /// Triggered when the session is being ended; the operation then returns drStopped.
    std::stop_token Stop;
    /// Longest time without any byte moving before the operation gives up. A send counts the
    /// bytes the peer acknowledges, not only those the kernel takes in.
    std::chrono::milliseconds StallLimit{60000};
};

/// Called after each block that moved, with the bytes moved so far by the operation.
using TDataProgress = std::function<void(std::int64_t moved)>;

/// A connected data connection. It registers itself on the stop token given at creation:
/// a stop request shuts the socket down in both directions, which wakes any wait of the
/// stream at once. The socket is closed when the stream is closed or destroyed.
class TDataStream
{
public:
    TDataStream() = default;
    TDataStream(TSocket socket, const std::stop_token& stop);
    TDataStream(const TDataStream&) = delete;
    TDataStream& operator=(const TDataStream&) = delete;
    TDataStream(TDataStream&&) noexcept;
    TDataStream& operator=(TDataStream&&) noexcept;
    ~TDataStream();

    bool IsOpen() const { return socket_.IsOpen(); }
    /// The descriptor number, for log lines only.
    std::int32_t Number() const { return socket_.Number(); }

    /// Connects the stream's socket (made, not yet connected) to address, waiting until
    /// deadline; a stop request ends the wait early. neOk when connected; neClosed when
    /// stopped or refused; neGeneral when the time ran out or the connect failed otherwise.
    TNetError Connect(const TSockAddr& address, std::chrono::steady_clock::time_point deadline,
                      const std::stop_token& stop);

    /// Sends all size bytes.
    TDataResult Send(const void* data, std::size_t size, const TDataLimits& limits);
    /// Sends length bytes of file starting at offset (the file's position is not used or
    /// moved); sent tells how many went. drFailed also when the file ends early.
    TDataResult SendFile(TFileHandle& file, std::int64_t offset, std::int64_t length,
                         const TDataLimits& limits, std::int64_t& sent, const TDataProgress& progress = {});
    /// Receives until the client ends the stream and writes it all at the file's current
    /// position; received tells how many bytes were written.
    TDataResult ReceiveToFile(TFileHandle& file, const TDataLimits& limits, std::int64_t& received,
                              const TDataProgress& progress = {});

    /// Makes the stream a TLS server connection on which the client must resume the session
    /// named sessionName of context, within deadline (the session's stop ends it early); the
    /// operations below then go through TLS. failure tells why when it is not thDone.
    TTlsHandshake StartTls(std::shared_ptr<const TTlsContext> context, const TTlsSessionName& sessionName,
                           std::chrono::steady_clock::time_point deadline, std::string& failure);

    /// Ends the connection: shutdown for receiving, then close; after an operation that did
    /// not end in drDone (a broken, stalled or stopped transfer) a reset instead. Safe to
    /// call twice.
    void Close();

private:
    /// Notes a transfer that did not complete, for Close.
    TDataResult Outcome(TDataResult result);
    TDataResult SendBytes(const void* data, std::size_t size, const TDataLimits& limits);
    TDataResult SendFileRange(TFileHandle& file, std::int64_t offset, std::int64_t length,
                              const TDataLimits& limits, std::int64_t& sent, const TDataProgress& progress);
    TDataResult ReceiveIntoFile(TFileHandle& file, const TDataLimits& limits, std::int64_t& received,
                                const TDataProgress& progress);

    // Through TLS (platform/tls_stream.cpp).
    TDataResult TlsSendBytes(const void* data, std::size_t size, const TDataLimits& limits);
    TDataResult TlsSendFileRange(TFileHandle& file, std::int64_t offset, std::int64_t length,
                                 const TDataLimits& limits, std::int64_t& sent, const TDataProgress& progress);
    TDataResult TlsReceiveIntoFile(TFileHandle& file, const TDataLimits& limits, std::int64_t& received,
                                   const TDataProgress& progress);
    /// Sends the closing alert after a transfer that completed, then lets the TLS state go.
    void TlsClose();

    /// Shuts the socket down when the session's stop is requested.
    struct TWake
    {
        int Fd;
        void operator()() const;
    };

    TSocket socket_;
    bool aborted_ = false; // an operation ended without drDone: Close resets the connection
    // Declared after the socket: destroyed first, so it never shuts down a closed number.
    std::unique_ptr<std::stop_callback<TWake>> wake_;
    std::unique_ptr<TTlsChannel> tls_; // after StartTls
};

/// A random number from 0 to range - 1 from the kernel's random source; 0 when range is 0.
std::uint32_t RandomBelow(std::uint32_t range);

} // namespace plat
