// TLS for the daemon's connections over OpenSSL: a server context made from a certificate
// chain and key (TLS 1.2 and 1.3 only, the library's default ciphers at security level 2),
// a store that makes a new context when the files change on disk, and one TLS connection
// over a socket, with deadlines and non-blocking waits as the plain sockets have.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/net.hpp"

namespace plat
{

/// A server context: certificate chain, key, protocol range. Shared by every connection made
/// with it; data connections use the one their control connection began with, whose ticket
/// keys can resume its session.
class TTlsContext;

/// The certificate and key files of the daemon. Current() looks at the files' modification
/// times and makes a new context when they changed; a pair that does not load keeps the one
/// in use. Safe to use from every session thread.
class TTlsCertStore
{
public:
    TTlsCertStore(std::string certFile, std::string keyFile);
    ~TTlsCertStore();
    TTlsCertStore(const TTlsCertStore&) = delete;
    TTlsCertStore& operator=(const TTlsCertStore&) = delete;

    /// The first load; false with a console text naming the file and the reason.
    bool Load(std::string& error);
    /// The context for a new TLS connection. When the files changed and the new pair does not
    /// load, the previous context stays and note gets a console text, once per change of the
    /// files.
    std::shared_ptr<const TTlsContext> Current(std::string& note);

private:
    struct TFileTimes
    {
        std::int64_t Cert = -1;
        std::int64_t Key = -1;
        bool operator==(const TFileTimes&) const = default;
    };
    TFileTimes Times() const;

    const std::string certFile_;
    const std::string keyFile_;
    std::mutex lock_;
    std::shared_ptr<const TTlsContext> current_;
    TFileTimes loaded_;  // the times of the pair in use
    TFileTimes refused_; // the times of a pair that did not load, reported already
};

/// The name of a TLS session's context: a data connection may resume only the session its own
/// control connection negotiated, never one of another connection.
using TTlsSessionName = std::array<std::uint8_t, 32>;

/// A fresh random session name.
TTlsSessionName NewTlsSessionName();

/// What a server handshake came to.
enum class TTlsHandshake : std::uint8_t {
    thDone,
    thNotResumed, // the client offered no resumption of the control connection's session
    thFailed,     // refused, broken, or the peer went away
    thTimedOut,   // not finished by the deadline
};

/// One TLS connection on a socket the caller owns and keeps open for as long as this object
/// lives. Puts the socket into non-blocking mode. Used by one thread at a time.
class TTlsChannel
{
public:
    /// Nothing when the library cannot make the connection object. requireResumption: the
    /// handshake succeeds only when the client resumes a session named sessionName.
    static std::unique_ptr<TTlsChannel> Create(std::shared_ptr<const TTlsContext> context, TSocket& socket,
                                               const TTlsSessionName& sessionName, bool requireResumption);
    ~TTlsChannel();
    TTlsChannel(const TTlsChannel&) = delete;
    TTlsChannel& operator=(const TTlsChannel&) = delete;

    /// The server handshake, until deadline; a shutdown of the socket (the session's stop)
    /// ends it early. failure gets the reason when it does not end in thDone.
    TTlsHandshake Accept(std::chrono::steady_clock::time_point deadline, std::string& failure);
    /// "TLSv1.3", and the cipher's name, once the handshake is done.
    std::string Protocol() const;
    std::string Cipher() const;
    const std::shared_ptr<const TTlsContext>& Context() const { return context_; }
    const TTlsSessionName& SessionName() const { return sessionName_; }

    // As TSocket's operations of the same names, through TLS.
    TNetError Receive(void* buffer, std::size_t size, std::size_t& got);
    TWaitResult WaitReadable(int timeoutMs);
    TNetError SendAllWithin(const void* data, std::size_t size, int stallLimitMs);

    /// Lower-level steps for the data streams: one read or write, telling what it waits for.
    enum class TStep : std::uint8_t { tsOk, tsWantRead, tsWantWrite, tsEnd, tsFailed };
    TStep ReadSome(void* buffer, std::size_t size, std::size_t& got);
    TStep WriteSome(const void* data, std::size_t size, std::size_t& put);
    /// Sends what writes have left gathered (data connections gather records before they go):
    /// tsOk once all of it has gone.
    TStep Flush();
    /// True when decrypted bytes wait inside the connection (a wait on the socket would miss them).
    bool Buffered() const;
    /// Sends the closing alert without waiting for the peer's (nothing when it cannot go now).
    void SendClose();
    int Fd() const { return fd_; }

private:
    /// What a read or write that did not succeed asks for next (the error queue cleared on
    /// failure); a write treats tsEnd as tsFailed.
    TStep StepAfterFailure();
    TTlsChannel() = default;
    struct TImpl;
    std::shared_ptr<const TTlsContext> context_;
    TTlsSessionName sessionName_{};
    int fd_ = -1;
    std::unique_ptr<TImpl> impl_;
};

} // namespace plat
