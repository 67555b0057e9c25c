// The control connection of a session: command lines in, replies out, and the gate every line
// of the session (reply, usage log, console) passes, closed for good when the session ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/net.hpp"
#include "platform/tls.hpp"
#include "support/short_string.hpp"

namespace plat
{
class TResolvedPath;
}

/// How a release ends a session.
enum class TEndHow : std::uint8_t {
    ehSayGoodbye,   // the client gets the 221 line first (sweep, keys, SITE ADMIN KILL)
    ehQuitAnswered, // the session's own end after QUIT already answered 221
};

/// One claim's control connection. The session thread reads and writes through it; other
/// threads end it with End(). Shared (std::shared_ptr) between the slot, its session thread
/// and any releaser at work, so the socket is closed once, after the last of them lets go.
class TControlConnection
{
public:
    TControlConnection(plat::TSocket socket, std::uint32_t generation);
    TControlConnection(const TControlConnection&) = delete;
    TControlConnection& operator=(const TControlConnection&) = delete;

    std::uint32_t Generation() const { return generation_; }
    /// The socket's number, as console and log lines show it.
    std::int32_t SocketNumber() const { return socketNumber_; }
    /// Triggered when the session is being ended; the session thread installs it for its waits.
    std::stop_token StopToken() const { return stop_.get_token(); }
    /// True once a release has begun: the session sends and logs nothing more and leaves.
    bool Ended() const { return stop_.stop_requested(); }
    /// True once a send has failed or stalled: the connection is shut down and the session
    /// ends as when the client closes it.
    bool Failed() const { return failed_.load(); }
    /// How long a reply may wait for the client to make room before the connection counts
    /// as failed (the session's command_timeout).
    void SetSendLimit(std::chrono::milliseconds limit) { sendLimit_ = limit; }

    /// Runs write with the gate held, unless the session is being ended; false when dropped.
    template <class TWrite> bool PassGate(TWrite&& write)
    {
        std::lock_guard held(gate_);
        if (stop_.stop_requested())
            return false;
        write();
        return true;
    }

    /// Ends the session: its waits and the sockets registered on its stop token are woken,
    /// the gate closes for good, lastLine (when given) runs as the claim's last output, the
    /// client gets the 221 line (ehSayGoodbye) and the control socket is shut down. Waits
    /// for the gate until gateDeadline at most: a line stuck on a client that reads nothing
    /// is broken off then. Does not wait for the session thread; may run on it.
    void End(TEndHow how, const std::function<void()>& lastLine = {},
             std::chrono::steady_clock::time_point gateDeadline = {});

    /// Sends bytes under the gate, within the send limit; a failure or a stall marks the
    /// connection failed and shuts it down. False when nothing was sent.
    bool Send(std::string_view bytes);
    /// Send for the session's own closing line (221 after QUIT, 421): once it has passed the
    /// gate, a release that follows adds no 221 line of its own.
    bool SendClosing(std::string_view bytes);

    // For the session thread only.
    plat::TSocket& Socket() { return socket_; }
    /// Turns the connection into a TLS server connection: the handshake with context, until
    /// deadline. From thDone on, replies and command lines go through TLS; otherwise the
    /// connection is of no further use (failure tells why). Bytes the client sent in clear
    /// after its request for TLS are dropped: none of them may pass for protected ones.
    plat::TTlsHandshake StartTls(std::shared_ptr<const plat::TTlsContext> context,
                                 std::chrono::steady_clock::time_point deadline, std::string& failure);
    /// The TLS connection once its handshake is done; null before.
    const plat::TTlsChannel* Tls() const { return tlsReady_ ? tls_.get() : nullptr; }
    /// True once a handshake has begun: no line may be sent in clear any more.
    bool TlsBegun() const { return tlsBegun_.load(); }
    /// Receive and wait on the socket, through TLS once it is up.
    plat::TNetError Receive(void* buffer, std::size_t size, std::size_t& got);
    plat::TWaitResult WaitReadable(int timeoutMs);
    /// Bytes received after the last line end, kept for the next ReadControlLine.
    std::string& Pending() { return pending_; }
    /// True once a receive has found the end of the client's stream (or a broken
    /// connection): nothing more will arrive.
    bool InputEnded() const { return inputEnded_; }

private:
    /// Send with the gate held.
    bool SendHeld(std::string_view bytes);

    /// A lock with a bounded wait, built on mutex and condition variable (whose waits every
    /// tool understands, unlike a timed mutex's).
    class TGate
    {
    public:
        void lock();
        void unlock();
        bool try_lock_until(std::chrono::steady_clock::time_point deadline);

    private:
        std::mutex mutex_;
        std::condition_variable freed_;
        bool held_ = false;
    };

    plat::TSocket socket_;
    std::int32_t socketNumber_ = 0;
    std::uint32_t generation_ = 0;
    std::string pending_;
    bool inputEnded_ = false; // the session thread's
    std::chrono::milliseconds sendLimit_{std::chrono::seconds(300)};
    std::atomic<bool> failed_{false};
    bool closingSent_ = false; // under the gate
    std::unique_ptr<plat::TTlsChannel> tls_; // the session thread's; sends under the gate
    bool tlsReady_ = false;
    std::atomic<bool> tlsBegun_{false};
    std::stop_source stop_;
    TGate gate_;
};

/// How long End() waits by default for a line that is on its way out before it breaks the
/// connection to get the gate (a client that reads nothing would otherwise hold the release
/// until the send limit).
inline constexpr std::chrono::milliseconds kGateWait{250};

/// The line the reader makes of the bytes before a line end: the first 255 of them, CR and
/// LF stripped at both ends.
ShortString ReceivedLine(std::string_view raw);

/// Reads one command line: only LF ends it; CR and LF are stripped at both ends; beyond 255
/// characters the rest of the line is dropped. False when no complete line arrived within
/// timeoutSeconds of the call, when the connection has ended or failed (at once; an
/// unfinished line is dropped), or when the session is being ended.
bool ReadControlLine(TControlConnection& conn, ShortString& line, std::int32_t timeoutSeconds);

/// Sends the bytes of text exactly as they are.
void SendText(TControlConnection& conn, const ShortString& text);
/// Code, a blank, text and CR LF as one line (cut at 255 characters, line end included).
void Reply(TControlConnection& conn, std::uint16_t code, const ShortString& text);
/// The lines of a text file as "code-line" continuation lines, then Reply(code, text). Just
/// the final line when the file is missing or cannot be opened.
void ReplyWithFile(TControlConnection& conn, std::uint16_t code, const ShortString& text,
                   const ShortString& fileName);
/// The same for the file a resolution found, opened where it was found.
void ReplyWithFile(TControlConnection& conn, std::uint16_t code, const ShortString& text,
                   const plat::TResolvedPath& path);

/// 530 "Not logged in, please login."
void ReplyNotLoggedIn(TControlConnection& conn);
/// A reply-table entry as one line ending in exactly one CR LF.
void SendReplyLine(TControlConnection& conn, std::string_view entry);
/// A console line of this session; dropped once the session is being ended.
void SessionConsoleLine(TControlConnection& conn, const ShortString& text);
