// TLS over OpenSSL 3: the server context, the store that renews it when the certificate files
// change, and one non-blocking TLS connection with poll waits bounded by deadlines.
#include "platform/tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace plat
{

class TTlsContext
{
public:
    explicit TTlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TTlsContext() { SSL_CTX_free(ctx_); }
    TTlsContext(const TTlsContext&) = delete;
    TTlsContext& operator=(const TTlsContext&) = delete;
    SSL_CTX* Get() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};

namespace
{

using Clock = std::chrono::steady_clock;

/// The library's reason for the last failure on this thread, emptied afterwards; the code
/// itself into lastCode when given.
std::string LastTlsError(unsigned long* lastCode = nullptr)
{
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0)
        last = code;
    if (lastCode != nullptr)
        *lastCode = last;
    if (last == 0)
        return "unknown error";
    const char* reason = ERR_reason_error_string(last);
    return reason != nullptr ? reason : "error " + std::to_string(last);
}

/// Read buffer of a data connection's TLS records.
constexpr std::size_t kDataReadBuffer = 256 * 1024;
/// Write buffer of a data connection: a block of file data (kTlsBlock) as records, headers
/// and tags included.
constexpr long kDataWriteBuffer = 272 * 1024;
/// Key exchanges of a data connection's resumption, which TLS 1.3 makes anew for every data
/// connection: the two that TLS 1.3 clients support (P-256 they must), each some 128 bits
/// strong and a fraction of the cost of the larger curves a system's settings may put first.
constexpr const char* kDataGroups = "X25519:P-256";
constexpr std::uint16_t kGroupX25519 = 29;
constexpr std::uint16_t kGroupP256 = 23;

/// True when the supported_groups extension of a ClientHello names X25519 or P-256.
bool OffersCheapGroup(SSL* ssl)
{
    const unsigned char* ext = nullptr;
    std::size_t size = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &ext, &size) != 1 || size < 2)
        return false;
    const std::size_t listSize = (std::size_t{ext[0]} << 8) | ext[1];
    if (listSize + 2 > size || listSize % 2 != 0)
        return false;
    for (std::size_t i = 2; i < listSize + 2; i += 2)
    {
        const auto group = static_cast<std::uint16_t>((ext[i] << 8) | ext[i + 1]);
        if (group == kGroupX25519 || group == kGroupP256)
            return true;
    }
    return false;
}

/// ClientHello callback of every connection: on a data connection whose client can do X25519
/// or P-256, only those two are taken, so that a client that offered its key for a larger
/// curve first is asked within the same handshake for one of these (one more round trip,
/// far less work on both sides). Any other client keeps the full choice.
int ChooseGroups(SSL* ssl, int* alert, void* arg)
{
    (void)alert;
    (void)arg;
    if (SSL_get_app_data(ssl) == nullptr || !OffersCheapGroup(ssl))
        return SSL_CLIENT_HELLO_SUCCESS;
    return SSL_set1_groups_list(ssl, kDataGroups) == 1 ? SSL_CLIENT_HELLO_SUCCESS : SSL_CLIENT_HELLO_ERROR;
}

/// A server context with the pair loaded; nothing, and error, when the pair does not load.
std::shared_ptr<const TTlsContext> MakeContext(const std::string& certFile, const std::string& keyFile,
                                               std::string& error)
{
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (raw == nullptr)
    {
        error = "TLS: no context: " + LastTlsError();
        return nullptr;
    }
    auto context = std::make_shared<const TTlsContext>(raw);
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
    SSL_CTX_set_security_level(raw, 2);
    // A client that closes without the closing alert ends its stream all the same (as FTP
    // clients commonly do); renegotiation is never needed.
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_client_hello_cb(raw, ChooseGroups, nullptr);
    if (SSL_CTX_use_certificate_chain_file(raw, certFile.c_str()) != 1)
    {
        error = "TLS: certificate file " + certFile + " cannot be used: " + LastTlsError();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(raw, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    {
        unsigned long code = 0;
        const std::string reason = LastTlsError(&code);
        if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH)
            error = "TLS: key file " + keyFile + " does not match certificate file " + certFile;
        else
            error = "TLS: key file " + keyFile + " cannot be used: " + reason;
        return nullptr;
    }
    if (SSL_CTX_check_private_key(raw) != 1)
    {
        error = "TLS: key file " + keyFile + " does not match certificate file " + certFile + ": " +
                LastTlsError();
        return nullptr;
    }
    return context;
}

/// Modification time of a file in nanoseconds; -1 when it cannot be read.
std::int64_t ModifiedNs(const std::string& name)
{
    struct stat st{};
    if (::stat(name.c_str(), &st) != 0)
        return -1;
    return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

/// Waits up to deadline for events on fd. False when the time ran out or the wait failed.
bool PollUntil(int fd, short events, Clock::time_point deadline)
{
    for (;;)
    {
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
        if (rc > 0)
            return (p.revents & POLLNVAL) == 0;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

/// Certificate callback of a data connection: it runs only for a full handshake, which a
/// data connection must never need; refusing it ends the handshake.
int RefuseFullHandshake(SSL* ssl, void* arg)
{
    (void)ssl;
    *static_cast<bool*>(arg) = true;
    return 0;
}

} // namespace

struct TTlsChannel::TImpl
{
    SSL* Ssl = nullptr;
    bool FullHandshakeRefused = false;
    bool RequireResumption = false;
    ~TImpl() { SSL_free(Ssl); }
};

TTlsCertStore::TTlsCertStore(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile))
{
}

TTlsCertStore::~TTlsCertStore() = default;

TTlsCertStore::TFileTimes TTlsCertStore::Times() const
{
    return TFileTimes{ModifiedNs(certFile_), ModifiedNs(keyFile_)};
}

bool TTlsCertStore::Load(std::string& error)
{
    const TFileTimes times = Times();
    auto context = MakeContext(certFile_, keyFile_, error);
    if (!context)
        return false;
    std::lock_guard held(lock_);
    current_ = std::move(context);
    loaded_ = times;
    return true;
}

std::shared_ptr<const TTlsContext> TTlsCertStore::Current(std::string& note)
{
    note.clear();
    const TFileTimes times = Times();
    std::lock_guard held(lock_);
    if (times == loaded_ || times == refused_)
        return current_;
    std::string error;
    if (auto context = MakeContext(certFile_, keyFile_, error))
    {
        current_ = std::move(context);
        loaded_ = times;
        refused_ = TFileTimes{};
        return current_;
    }
    refused_ = times;
    note = error + "; the certificate in use stays.";
    return current_;
}

TTlsSessionName NewTlsSessionName()
{
    TTlsSessionName name{};
    if (RAND_bytes(name.data(), static_cast<int>(name.size())) != 1)
        ERR_clear_error();
    return name;
}

std::unique_ptr<TTlsChannel> TTlsChannel::Create(std::shared_ptr<const TTlsContext> context, TSocket& socket,
                                                 const TTlsSessionName& sessionName, bool requireResumption)
{
    if (!context || !socket.IsOpen())
        return nullptr;
    std::unique_ptr<TTlsChannel> channel(new TTlsChannel());
    channel->impl_ = std::make_unique<TImpl>();
    ERR_clear_error();
    SSL* ssl = SSL_new(context->Get());
    if (ssl == nullptr)
        return nullptr;
    channel->impl_->Ssl = ssl;
    channel->context_ = std::move(context);
    channel->sessionName_ = sessionName;
    channel->fd_ = socket.fd_;
    const int flags = ::fcntl(channel->fd_, F_GETFL);
    if (flags < 0 || ::fcntl(channel->fd_, F_SETFL, flags | O_NONBLOCK) != 0)
        return nullptr;
    // Sessions carry this name: a session can be resumed only on a connection of the same name.
    if (SSL_set_session_id_context(ssl, sessionName.data(), static_cast<unsigned>(sessionName.size())) != 1 ||
        SSL_set_fd(ssl, channel->fd_) != 1)
        return nullptr;
    channel->impl_->RequireResumption = requireResumption;
    if (requireResumption)
    {
        SSL_set_cert_cb(ssl, RefuseFullHandshake, &channel->impl_->FullHandshakeRefused);
        // A data connection hands out no tickets of its own: the control connection's serve.
        SSL_set_num_tickets(ssl, 0);
        // Marks the connection as a data connection for the group choice.
        SSL_set_app_data(ssl, channel->impl_.get());
        // Uploads arrive in many records: reading ahead into a large buffer takes several
        // with one system call instead of two calls for each.
        SSL_set_default_read_buffer_len(ssl, kDataReadBuffer);
        SSL_set_read_ahead(ssl, 1);
        // Downloads leave in many records too: they gather in a buffer in front of the socket
        // and go out together, instead of one system call for each.
        BIO* socketBio = SSL_get_rbio(ssl);
        BIO* gather = BIO_new(BIO_f_buffer());
        if (gather == nullptr || BIO_up_ref(socketBio) != 1)
        {
            BIO_free(gather);
            return nullptr;
        }
        BIO_push(gather, socketBio);
        SSL_set0_wbio(ssl, gather);
        if (BIO_set_write_buffer_size(gather, kDataWriteBuffer) != 1)
            return nullptr;
    }
    return channel;
}

TTlsChannel::~TTlsChannel() = default;

TTlsHandshake TTlsChannel::Accept(Clock::time_point deadline, std::string& failure)
{
    SSL* ssl = impl_->Ssl;
    for (;;)
    {
        ERR_clear_error();
        const int rc = SSL_accept(ssl);
        if (rc == 1)
        {
            // Belt and braces: a data connection that did not resume is refused even should
            // the library have completed a full handshake without asking for the certificate.
            if (impl_->RequireResumption && SSL_session_reused(ssl) != 1)
            {
                failure = "no resumption of the control connection's session";
                return TTlsHandshake::thNotResumed;
            }
            return TTlsHandshake::thDone;
        }
        const int err = SSL_get_error(ssl, rc);
        short events = 0;
        if (err == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        if (events == 0)
            break;
        if (!PollUntil(fd_, events, deadline))
        {
            if (Clock::now() >= deadline)
            {
                failure = "timed out";
                return TTlsHandshake::thTimedOut;
            }
            failure = "connection lost";
            return TTlsHandshake::thFailed;
        }
    }
    if (impl_->FullHandshakeRefused)
    {
        ERR_clear_error();
        failure = "no resumption of the control connection's session";
        return TTlsHandshake::thNotResumed;
    }
    failure = LastTlsError();
    if (failure == "unknown error")
        failure = "connection lost";
    return TTlsHandshake::thFailed;
}

std::string TTlsChannel::Protocol() const
{
    return SSL_get_version(impl_->Ssl);
}

std::string TTlsChannel::Cipher() const
{
    const char* name = SSL_get_cipher_name(impl_->Ssl);
    return name != nullptr ? name : "";
}

TTlsChannel::TStep TTlsChannel::StepAfterFailure()
{
    switch (SSL_get_error(impl_->Ssl, 0))
    {
    case SSL_ERROR_WANT_READ:
        return TStep::tsWantRead;
    case SSL_ERROR_WANT_WRITE:
        return TStep::tsWantWrite;
    case SSL_ERROR_ZERO_RETURN:
        // The peer closed the TLS session cleanly: for a read the end of the stream; a write
        // cannot go on either.
        return TStep::tsEnd;
    default:
        ERR_clear_error();
        return TStep::tsFailed;
    }
}

TTlsChannel::TStep TTlsChannel::ReadSome(void* buffer, std::size_t size, std::size_t& got)
{
    got = 0;
    ERR_clear_error();
    if (SSL_read_ex(impl_->Ssl, buffer, size, &got) == 1)
        return TStep::tsOk;
    return StepAfterFailure();
}

TTlsChannel::TStep TTlsChannel::WriteSome(const void* data, std::size_t size, std::size_t& put)
{
    put = 0;
    ERR_clear_error();
    if (SSL_write_ex(impl_->Ssl, data, size, &put) == 1)
        return TStep::tsOk;
    return StepAfterFailure();
}

TTlsChannel::TStep TTlsChannel::Flush()
{
    ERR_clear_error();
    BIO* out = SSL_get_wbio(impl_->Ssl);
    if (BIO_flush(out) == 1)
        return TStep::tsOk;
    if (BIO_should_retry(out))
        return TStep::tsWantWrite;
    ERR_clear_error();
    return TStep::tsFailed;
}

bool TTlsChannel::Buffered() const
{
    // Records read ahead but not yet decrypted count too.
    return SSL_has_pending(impl_->Ssl) == 1;
}

void TTlsChannel::SendClose()
{
    ERR_clear_error();
    SSL_shutdown(impl_->Ssl);
    ERR_clear_error();
}

TNetError TTlsChannel::Receive(void* buffer, std::size_t size, std::size_t& got)
{
    switch (ReadSome(buffer, size, got))
    {
    case TStep::tsOk:
        return neOk;
    case TStep::tsWantRead:
    case TStep::tsWantWrite:
        return neWouldBlock;
    case TStep::tsEnd:
    case TStep::tsFailed:
        break;
    }
    return neClosed;
}

TWaitResult TTlsChannel::WaitReadable(int timeoutMs)
{
    if (Buffered())
        return TWaitResult::wrReady;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0)
        return (p.revents & POLLNVAL) ? TWaitResult::wrError : TWaitResult::wrReady;
    if (rc == 0)
        return TWaitResult::wrTimeout;
    return errno == EINTR ? TWaitResult::wrTimeout : TWaitResult::wrError;
}

TNetError TTlsChannel::SendAllWithin(const void* data, std::size_t size, int stallLimitMs)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0)
    {
        std::size_t put = 0;
        const TStep step = WriteSome(p, size, put);
        if (step == TStep::tsOk)
        {
            p += put;
            size -= put;
            continue;
        }
        if (step != TStep::tsWantRead && step != TStep::tsWantWrite)
            return neClosed;
        // The same bytes are offered again once the socket is ready; nothing moved for the
        // whole limit is a client that reads nothing.
        const short events = step == TStep::tsWantRead ? POLLIN : POLLOUT;
        if (!PollUntil(fd_, events, Clock::now() + std::chrono::milliseconds(stallLimitMs)))
            return neTimedOut;
    }
    return neOk;
}

} // namespace plat
