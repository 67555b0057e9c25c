// Data connections at the socket level: connecting with a deadline, and a connected data
// stream that sends bytes, sends a file range (sendfile) and receives into a file, each
// bounded by a stall limit, ended early by the session's stop token, and keeping an eye on
// the session's control connection meanwhile.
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
    drDone,       // everything moved (receive: the client ended the stream)
    drFailed,     // the connection broke
    drLocalError, // the file could not be read or written here (I/O error, disk full)
    drStalled,    // nothing moved for the stall limit
    drStopped,    // the session is being ended
    drAborted,    // the client asked for the end of the transfer (its watch said so)
};

/// What a transfer keeps an eye on besides its data connection: the session's control
/// connection, where the client may ask how far the transfer is or end it. The operations
/// of a data stream look at it between blocks, no more often than kLookInterval, and each of
/// their waits also waits for input on its socket; once it asks for the end they return
/// drAborted. Used by one thread, the one that runs the transfer.
class TDataWatch
{
public:
    /// How often a transfer that never has to wait looks: often enough that a client's abort
    /// takes effect at once, seldom enough to cost nothing measurable.
    static constexpr std::chrono::milliseconds kLookInterval{20};

    /// The socket whose input a wait of the transfer also waits for; null when there is
    /// nothing to wait for on it now.
    virtual const TSocket* WaitSocket() const = 0;
    /// Takes in what has arrived, without waiting. True when the transfer is to end now.
    virtual bool Look() = 0;

    /// Look() once kLookInterval has passed since the last time; until then only the clock
    /// is read. True when the transfer is to end now.
    bool LookWhenDue();
    /// True once the watch has asked for the end of the transfer.
    bool EndAsked() const { return endAsked_; }
    /// Bytes the operations have moved since Restart().
    std::int64_t Moved() const { return moved_; }
    /// Called by the operations for every piece that moved.
    void AddMoved(std::int64_t bytes) { moved_ += bytes; }

protected:
    TDataWatch() = default;
    ~TDataWatch() = default;
    TDataWatch(const TDataWatch&) = delete;
    TDataWatch& operator=(const TDataWatch&) = delete;
    /// A new transfer: nothing moved, nothing asked, the next LookWhenDue() looks.
    void Restart();
    void AskEnd() { endAsked_ = true; }

private:
    std::int64_t moved_ = 0;
    bool endAsked_ = false;
    std::chrono::steady_clock::time_point nextLook_{};
};

/// What bounds one data-stream operation.
struct TDataLimits
{
    /// Triggered when the session is being ended; the operation then returns drStopped.
    std::stop_token Stop;
    /// Longest time without any byte moving before the operation gives up. A send counts the
    /// bytes the peer acknowledges, not only those the kernel takes in.
    std::chrono::milliseconds StallLimit{60000};
    /// The control connection's watch; none: the operation watches nothing else.
    TDataWatch* Watch = nullptr;
};

/// What a wait of a data connection came to.
enum class TStreamWait : std::uint8_t {
    swReady,   // the socket is ready (or has the end of the stream, or an error, waiting)
    swTimeout, // the deadline passed
    swError,   // the wait itself failed (a closed socket)
    swAborted, // the limits' watch asked for the end meanwhile
};

/// Waits until deadline for input on socket (a listening socket: a connection), looking at
/// the limits' watch meanwhile and waiting for its input as well.
TStreamWait WaitForInput(const TSocket& socket, std::chrono::steady_clock::time_point deadline,
                         const TDataLimits& limits);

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
    /// deadline; a stop request ends the wait early, and so does the watch when it asks for
    /// the end. neOk when connected; neClosed when stopped or refused; neGeneral when the
    /// time ran out, the watch ended the wait or the connect failed otherwise.
    TNetError Connect(const TSockAddr& address, std::chrono::steady_clock::time_point deadline,
                      const std::stop_token& stop, TDataWatch* watch = nullptr);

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
