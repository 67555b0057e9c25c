// Fuzz target: what a client sends once it has asked for TLS, through the daemon's own TLS
// server side (the context the certificate store makes, as at start-up, with a certificate
// made when the target starts). The first byte picks what the bytes are:
//   0  raw bytes instead of a handshake on the control connection: it must never complete;
//   1  a real client's handshake, then the bytes as protected command lines, cut into records
//      at arbitrary points: the lines read are exactly those sent;
//   2  a real handshake and protected lines, then raw bytes as if they were records: no line
//      the client did not protect comes through, and the reader ends;
//   3  raw bytes instead of a handshake on a data connection: it must never complete;
//   4  a data connection after a real control handshake, offering nothing, the control
//      connection's own session or that session under another connection's name: only the
//      control connection's own session is let through.
// The second byte chooses the client's highest version (1.2 or 1.3) and seeds the cuts; the
// rest is the byte stream. Every wait has a deadline, so no input can hang the target.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/broken_pipe.hpp"
#include "platform/datasock.hpp"
#include "platform/net.hpp"
#include "platform/tls.hpp"
#include "session/control.hpp"

namespace
{

using Clock = std::chrono::steady_clock;
constexpr auto kHandshakeLimit = std::chrono::seconds(2);
constexpr int kClientWaitMs = 2000;
constexpr std::size_t kMaxInput = 16 * 1024;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// ---- The server's certificate, made once -------------------------------------------------

struct TFreeKey
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TFreeCert
{
    void operator()(X509* cert) const { X509_free(cert); }
};

/// Writes a fresh self-signed Ed25519 certificate and its key as PEM files into directory
/// (the cheapest signature, so that the handshakes cost the target little time).
bool WriteCertificate(const std::filesystem::path& directory, std::string& certFile, std::string& keyFile)
{
    std::unique_ptr<EVP_PKEY, TFreeKey> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::unique_ptr<X509, TFreeCert> cert(X509_new());
    if (!key || !cert)
        return false;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), nullptr) == 0)
        return false;
    certFile = (directory / "fuzz.crt").string();
    keyFile = (directory / "fuzz.key").string();
    bool written = true;
    if (FILE* f = std::fopen(certFile.c_str(), "w"))
    {
        written = PEM_write_X509(f, cert.get()) == 1 && written;
        std::fclose(f);
    }
    else
        return false;
    if (FILE* f = std::fopen(keyFile.c_str(), "w"))
    {
        written = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 && written;
        std::fclose(f);
    }
    else
        return false;
    return written;
}

/// The daemon's context, from the certificate store as the daemon loads it.
std::shared_ptr<const plat::TTlsContext> ServerContext()
{
    static const std::shared_ptr<const plat::TTlsContext> context = [] {
        std::random_device random;
        const std::filesystem::path directory =
            std::filesystem::temp_directory_path() / ("vusk-tls-fuzz-" + std::to_string(random()));
        std::filesystem::create_directories(directory);
        std::string certFile;
        std::string keyFile;
        if (!WriteCertificate(directory, certFile, keyFile))
            Fail("no certificate could be made");
        plat::TTlsCertStore store(certFile, keyFile);
        std::string error;
        if (!store.Load(error))
        {
            std::fprintf(stderr, "%s\n", error.c_str());
            Fail("the certificate store did not load the certificate");
        }
        std::string note;
        auto current = store.Current(note);
        std::filesystem::remove_all(directory);
        return current;
    }();
    return context;
}

// ---- A real client over memory buffers, on the other end of a socket pair ---------------

SSL_CTX* ClientContext()
{
    static SSL_CTX* const context = [] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr)
            Fail("no client context");
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // The cheapest key exchange the server takes, whatever the system's settings put first:
        // the target's time goes to the daemon's code, not to arithmetic.
        if (SSL_CTX_set1_groups_list(ctx, "X25519") != 1)
            Fail("the client cannot offer X25519");
        return ctx;
    }();
    return context;
}

struct TFreeSession
{
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using TSession = std::unique_ptr<SSL_SESSION, TFreeSession>;

class TTestClient
{
public:
    TTestClient(plat::TSocket& socket, bool upToTls12, SSL_SESSION* resume) : socket_(socket)
    {
        ssl_ = SSL_new(ClientContext());
        if (ssl_ == nullptr)
            Fail("no client connection");
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in, out);
        in_ = in;
        out_ = out;
        SSL_set_connect_state(ssl_);
        SSL_set_max_proto_version(ssl_, upToTls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
        if (resume != nullptr)
            SSL_set_session(ssl_, resume);
    }
    ~TTestClient() { SSL_free(ssl_); }
    TTestClient(const TTestClient&) = delete;
    TTestClient& operator=(const TTestClient&) = delete;

    /// The whole client handshake; false when the server refused it or went away.
    bool Handshake()
    {
        for (;;)
        {
            const int rc = SSL_do_handshake(ssl_);
            if (!Flush())
                return false;
            if (rc == 1)
                return true;
            if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ || !Feed())
                return false;
        }
    }

    /// Protects bytes and sends them as one or more records.
    bool Write(std::string_view bytes)
    {
        std::size_t put = 0;
        return bytes.empty() || (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1 && Flush());
    }

    /// The session, once the server's ticket has arrived (TLS 1.3 sends it after the handshake).
    TSession ResumableSession()
    {
        for (int round = 0; round < 20; ++round)
        {
            if (TSession session = CurrentSession())
                return session;
            // A read takes in the ticket records that have arrived; then a wait for more.
            char sink[256];
            std::size_t got = 0;
            if (SSL_read_ex(ssl_, sink, sizeof sink, &got) == 1)
                continue;
            if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ)
                break;
            if (TSession session = CurrentSession())
                return session;
            if (!Feed())
                break;
        }
        return nullptr;
    }

    bool Reused() const { return SSL_session_reused(ssl_) == 1; }

private:
    TSession CurrentSession() const
    {
        TSession session(SSL_get1_session(ssl_));
        return session && SSL_SESSION_is_resumable(session.get()) == 1 ? std::move(session) : nullptr;
    }
    bool Flush()
    {
        char chunk[4096];
        int n = 0;
        while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0)
            if (socket_.SendAll(chunk, static_cast<std::size_t>(n)) != plat::neOk)
                return false;
        return true;
    }
    bool Feed()
    {
        if (socket_.WaitReadable(kClientWaitMs) != plat::TWaitResult::wrReady)
            return false;
        char chunk[4096];
        std::size_t got = 0;
        if (socket_.Receive(chunk, sizeof chunk, got) != plat::neOk)
            return false;
        return BIO_write(in_, chunk, static_cast<int>(got)) == static_cast<int>(got);
    }

    plat::TSocket& socket_;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

// ---- Expectations ------------------------------------------------------------------------

/// The lines the reader must give for a byte stream: each piece before a line feed, its
/// first 255 bytes, CR and LF stripped at both ends. A piece without a line feed is no line.
std::vector<std::string> ExpectedLines(std::string_view stream)
{
    std::vector<std::string> lines;
    for (std::size_t lf = stream.find('\n'); lf != std::string_view::npos; lf = stream.find('\n'))
    {
        std::string_view line = stream.substr(0, lf).substr(0, ShortString::kCapacity);
        while (!line.empty() && (line.front() == '\r' || line.front() == '\n'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        stream.remove_prefix(lf + 1);
    }
    return lines;
}

/// Every line the control connection yields until it ends.
std::vector<std::string> ReadAllLines(TControlConnection& conn)
{
    std::vector<std::string> lines;
    ShortString line;
    while (ReadControlLine(conn, line, 2))
        lines.emplace_back(line.view());
    return lines;
}

/// Sends the stream through the client in records cut where the seed says.
bool WriteInPieces(TTestClient& client, std::string_view stream, std::uint32_t seed)
{
    while (!stream.empty())
    {
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>(1 + (seed >> 16) % 600, stream.size());
        if (!client.Write(stream.substr(0, piece)))
            return false;
        stream.remove_prefix(piece);
    }
    return true;
}

plat::TTlsHandshake ServerHandshake(TControlConnection& conn)
{
    std::string failure;
    return conn.StartTls(ServerContext(), Clock::now() + kHandshakeLimit, failure);
}

// ---- The cases ---------------------------------------------------------------------------

/// The server's end of a pair on which the client has sent bytes and ended its side; a closed
/// socket when no pair could be made.
plat::TSocket AfterClientSent(std::string_view bytes)
{
    plat::TSocket server;
    plat::TSocket client;
    if (!plat::TSocket::MakePair(server, client))
        return {};
    if (client.SendAll(bytes.data(), bytes.size()) != plat::neOk)
        Fail("send to the pair failed");
    client.Shutdown(plat::TShutdownHow::sdSend);
    return server;
}

void RawControl(std::string_view bytes)
{
    plat::TSocket server = AfterClientSent(bytes);
    if (!server.IsOpen())
        return;
    TControlConnection conn(std::move(server), 1);
    if (ServerHandshake(conn) == plat::TTlsHandshake::thDone)
        Fail("raw bytes completed a control handshake");
    if (conn.Tls() != nullptr)
        Fail("a failed handshake left a TLS connection in use");
}

/// protectedBytes through TLS, then rawBytes as they are; the lines read must be the
/// protected ones.
void LinesThroughTls(std::string_view protectedBytes, std::string_view rawBytes, bool upToTls12,
                     std::uint32_t seed)
{
    plat::TSocket server;
    plat::TSocket clientSocket;
    if (!plat::TSocket::MakePair(server, clientSocket))
        return;
    bool clientDone = false;
    std::thread client([&] {
        TTestClient tls(clientSocket, upToTls12, nullptr);
        clientDone = tls.Handshake() && WriteInPieces(tls, protectedBytes, seed) &&
                     clientSocket.SendAll(rawBytes.data(), rawBytes.size()) == plat::neOk;
        clientSocket.Shutdown(plat::TShutdownHow::sdSend);
    });
    std::vector<std::string> lines;
    plat::TTlsHandshake result = plat::TTlsHandshake::thFailed;
    {
        TControlConnection conn(std::move(server), 1);
        result = ServerHandshake(conn);
        if (result == plat::TTlsHandshake::thDone)
            lines = ReadAllLines(conn);
    } // the server's end closes here, so a client still waiting for it wakes
    client.join();
    if (result != plat::TTlsHandshake::thDone)
        Fail("a real client's handshake failed");
    const std::vector<std::string> expected = ExpectedLines(protectedBytes);
    if (rawBytes.empty())
    {
        if (!clientDone)
            Fail("the client could not send its lines");
        if (lines != expected)
            Fail("the lines read through TLS differ from those sent");
        return;
    }
    // Raw bytes cannot pass for records: what was read is the protected lines, or the first
    // of them when the garbage ended the reading early.
    if (lines.size() > expected.size() || !std::equal(lines.begin(), lines.end(), expected.begin()))
        Fail("a line came through that the client did not protect");
}

void RawData(std::string_view bytes)
{
    plat::TSocket server = AfterClientSent(bytes);
    if (!server.IsOpen())
        return;
    std::stop_source stop;
    plat::TDataStream stream(std::move(server), stop.get_token());
    std::string failure;
    if (stream.StartTls(ServerContext(), plat::NewTlsSessionName(), Clock::now() + kHandshakeLimit,
                        failure) == plat::TTlsHandshake::thDone)
        Fail("raw bytes completed a data connection's handshake");
}

enum class TOffer : std::uint8_t { toNothing, toOwnSession, toSessionUnderOtherName };

void DataResumption(TOffer offer, bool upToTls12)
{
    plat::TSocket controlServer;
    plat::TSocket controlClient;
    plat::TSocket dataServer;
    plat::TSocket dataClient;
    if (!plat::TSocket::MakePair(controlServer, controlClient) ||
        !plat::TSocket::MakePair(dataServer, dataClient))
        return;
    bool reused = false;
    bool ticket = false;
    std::thread client([&] {
        TTestClient control(controlClient, upToTls12, nullptr);
        TSession session;
        if (control.Handshake())
            session = control.ResumableSession();
        ticket = session != nullptr;
        if (!ticket)
        {
            // The server side of the data connection sees the end.
            dataClient.Shutdown(plat::TShutdownHow::sdBoth);
            return;
        }
        TTestClient data(dataClient, upToTls12, offer == TOffer::toNothing ? nullptr : session.get());
        reused = data.Handshake() && data.Reused();
        dataClient.Shutdown(plat::TShutdownHow::sdSend);
    });
    plat::TTlsHandshake controlResult = plat::TTlsHandshake::thFailed;
    plat::TTlsHandshake dataResult = plat::TTlsHandshake::thFailed;
    {
        TControlConnection conn(std::move(controlServer), 1);
        controlResult = ServerHandshake(conn);
        if (controlResult == plat::TTlsHandshake::thDone)
        {
            const plat::TTlsSessionName name = offer == TOffer::toSessionUnderOtherName
                                                   ? plat::NewTlsSessionName()
                                                   : conn.Tls()->SessionName();
            std::stop_source stop;
            plat::TDataStream stream(std::move(dataServer), stop.get_token());
            std::string failure;
            dataResult =
                stream.StartTls(conn.Tls()->Context(), name, Clock::now() + kHandshakeLimit, failure);
        }
        else
            dataServer.Close();
    }
    client.join();
    if (controlResult != plat::TTlsHandshake::thDone)
        Fail("a real client's control handshake failed");
    if (!ticket)
        Fail("the control connection gave the client no session to resume");
    const bool admitted = dataResult == plat::TTlsHandshake::thDone;
    if (offer == TOffer::toOwnSession && !admitted)
        Fail("a data connection resuming its own control session was refused");
    if (offer != TOffer::toOwnSession && admitted)
        Fail("a data connection was let through without resuming its own control session");
    if (admitted != reused)
        Fail("the client and the server disagree whether the session was resumed");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // As in the daemon: the library writes to sockets whose peer may have gone.
    plat::IgnoreBrokenPipe();
    // The certificate is made once, before the first input.
    ServerContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > kMaxInput)
        return 0;
    const std::uint8_t mode = data[0] % 5;
    const std::uint8_t flags = data[1];
    const bool upToTls12 = (flags & 1) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (mode)
    {
    case 0:
        RawControl(bytes);
        break;
    case 1:
        LinesThroughTls(bytes, {}, upToTls12, flags);
        break;
    case 2: {
        // The first byte of the stream says where the protected part ends.
        const std::size_t split =
            bytes.empty() ? 0 : 1 + (static_cast<unsigned char>(bytes[0]) * bytes.size()) / 256;
        const std::string_view stream = bytes.substr(std::min<std::size_t>(1, bytes.size()));
        const std::size_t cut = std::min(split, stream.size());
        LinesThroughTls(stream.substr(0, cut),
                        stream.substr(cut).empty() ? std::string_view("\x17\x03\x03\x00\x01x")
                                                   : stream.substr(cut),
                        upToTls12, flags);
        break;
    }
    case 3:
        RawData(bytes);
        break;
    default:
        DataResumption(static_cast<TOffer>((flags >> 1) % 3), upToTls12);
        break;
    }
    return 0;
}
