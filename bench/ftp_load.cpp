// Load client for bench/transfer.py: N clients, each logged in once, repeat PASV + RETR of one
// file for a fixed time; prints transfers per second and latency percentiles as one JSON line.
// The time starts when every client has logged in, so a server's password hashing (slow by
// design in some) does not count as transfer time.
//
// --tls: explicit FTPS as clients speak it: AUTH TLS, then the login through TLS, PBSZ 0 and
// PROT P; every data connection is a TLS client connection that resumes the control
// connection's session (what servers that check the data connection's client require).
// --sync: prints "ready" once every client has logged in and waits for a line on standard
// input before the clock starts; prints "done" once the last transfer has ended and waits for
// another line before the clients log out. The caller measures between the two (the servers'
// processor time), so neither the logins nor the logouts count.
//
// Build: c++ -O2 -std=c++20 -pthread bench/ftp_load.cpp -o ftp_load -lssl -lcrypto
// Usage: ftp_load PORT USER PASSWORD FILE CLIENTS SECONDS [--tls] [--sync]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

int ConnectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that stops answering counts as an error instead of hanging the run; generous,
    // because a hundred logins at once to a server with a memory-hard password hash take long.
    const timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

/// The one client context: TLS 1.2 or 1.3, the library's defaults otherwise (as curl and
/// lftp use it); the servers' certificates are self-signed, so nothing is verified.
SSL_CTX* ClientContext()
{
    static SSL_CTX* const context = [] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // The client keeps the sessions itself (SSL_get1_session); nothing to cache.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        return ctx;
    }();
    return context;
}

/// A connected socket, plain or through TLS once StartTls has succeeded. Owns both.
class Stream
{
public:
    explicit Stream(int fd) : fd_(fd) {}
    ~Stream()
    {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool Open() const { return fd_ >= 0; }
    /// The client handshake, offering resume (when given) for resumption.
    bool StartTls(SSL_SESSION* resume)
    {
        ssl_ = SSL_new(ClientContext());
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1)
            return false;
        if (resume != nullptr)
            SSL_set_session(ssl_, resume);
        const bool connected = SSL_connect(ssl_) == 1;
        ERR_clear_error();
        return connected;
    }
    /// The closing alert, as clients send it when the data has ended. Without it the library
    /// takes the connection for a broken one and no longer offers the session it resumed,
    /// which the data connections share with the control connection.
    void SendClose()
    {
        if (ssl_ != nullptr)
            SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    bool Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }
    /// The session to offer on data connections (a new reference).
    SSL_SESSION* Session() const { return ssl_ != nullptr ? SSL_get1_session(ssl_) : nullptr; }

    bool SendAll(const std::string& bytes)
    {
        if (ssl_ != nullptr)
        {
            std::size_t put = 0;
            return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1 && put == bytes.size();
        }
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// Bytes received, 0 at the end of the stream (a closing alert or the socket's end), -1 on
    /// an error.
    long Receive(char* buffer, std::size_t size)
    {
        if (ssl_ == nullptr)
            return static_cast<long>(::recv(fd_, buffer, size, 0));
        std::size_t got = 0;
        if (SSL_read_ex(ssl_, buffer, size, &got) == 1)
            return static_cast<long>(got);
        const int err = SSL_get_error(ssl_, 0);
        ERR_clear_error();
        // Servers differ in whether they send the closing alert before they close.
        return err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL ? 0 : -1;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
};

/// The control connection: whole replies (continuation lines skipped), the final line's code.
class Control
{
public:
    explicit Control(Stream& stream) : stream_(stream) {}
    bool Send(const std::string& line) { return stream_.SendAll(line + "\r\n"); }
    /// Code of the next whole reply, 0 when the connection ends; text gets its final line.
    int Reply(std::string& text)
    {
        for (;;)
        {
            std::string line;
            if (!Line(line))
                return 0;
            if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[3] == ' ')
            {
                text = line;
                return std::atoi(line.substr(0, 3).c_str());
            }
        }
    }
    /// Sends a command and tells whether its reply has the code wanted.
    bool Ask(const std::string& line, int wanted, std::string& text)
    {
        return Send(line) && Reply(text) == wanted;
    }

private:
    bool Line(std::string& line)
    {
        for (;;)
        {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos)
            {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            char chunk[4096];
            const long n = stream_.Receive(chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    Stream& stream_;
    std::string buffer_;
};

int PassivePort(const std::string& text)
{
    const std::size_t open = text.find('(');
    if (open == std::string::npos)
        return -1;
    int h[6];
    if (std::sscanf(text.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6)
        return -1;
    return h[4] * 256 + h[5];
}

struct Totals
{
    std::mutex Lock;
    std::string FirstError; // what went wrong first, for the caller's standard error
    std::vector<double> LatenciesMs;
    long Errors = 0;
    long Bytes = 0;
    long NotResumed = 0;
};

/// Where the clients meet: each counts itself logged in (or failed), then all start together
/// once the main thread has set the deadline; after the transfers each counts itself done and
/// waits for the main thread before it logs out.
struct Start
{
    explicit Start(int clients) : LoggedIn(clients), Finished(clients) {}
    std::latch LoggedIn;
    std::latch Go{1};
    std::latch Finished;
    std::latch LogOut{1};
    Clock::time_point Deadline;
};

struct Options
{
    int Port = 0;
    std::string User;
    std::string Password;
    std::string File;
    bool Tls = false;
};

/// AUTH TLS (when asked for), the login and TYPE I; false when any step fails.
bool LogIn(const Options& options, Stream& stream, Control& control)
{
    std::string text;
    if (!stream.Open() || control.Reply(text) != 220)
        return false;
    if (options.Tls && (!control.Ask("AUTH TLS", 234, text) || !stream.StartTls(nullptr)))
        return false;
    if (!control.Send("USER " + options.User))
        return false;
    int code = control.Reply(text);
    if (code == 331 && control.Send("PASS " + options.Password))
        code = control.Reply(text);
    if (code != 230)
        return false;
    if (options.Tls && (!control.Ask("PBSZ 0", 200, text) || !control.Ask("PROT P", 200, text)))
        return false;
    return control.Ask("TYPE I", 200, text);
}

void Client(const Options& options, Start& start, Totals& totals)
{
    std::vector<double> latencies;
    long errors = 0;
    long bytes = 0;
    long notResumed = 0;
    std::string failure;
    Stream stream(ConnectTo(options.Port));
    Control control(stream);
    const bool ready = LogIn(options, stream, control);
    if (!ready)
        failure = "login failed";
    start.LoggedIn.count_down();
    start.Go.wait();
    if (ready)
    {
        const Clock::time_point deadline = start.Deadline;
        std::vector<char> buffer(1 << 16);
        std::string text;
        while (Clock::now() < deadline)
        {
            const auto begun = Clock::now();
            if (!control.Ask("PASV", 227, text))
            {
                failure = "PASV: " + text;
                ++errors;
                break;
            }
            Stream data(ConnectTo(PassivePort(text)));
            if (!data.Open() || !control.Send("RETR " + options.File))
            {
                failure = "no data connection";
                ++errors;
                break;
            }
            int code = control.Reply(text);
            long got = 0;
            if (code == 150 || code == 125)
            {
                if (options.Tls)
                {
                    // The control connection's session as it stands now: under TLS 1.3 its
                    // ticket came after the handshake, with the first replies.
                    SSL_SESSION* session = stream.Session();
                    const bool connected = data.StartTls(session);
                    SSL_SESSION_free(session);
                    if (!connected)
                    {
                        failure = "data connection handshake failed";
                        got = -1;
                    }
                    else if (!data.Resumed())
                        ++notResumed;
                }
                while (got >= 0)
                {
                    const long n = data.Receive(buffer.data(), buffer.size());
                    if (n <= 0)
                    {
                        if (n < 0)
                            got = -1;
                        break;
                    }
                    got += n;
                }
                data.SendClose();
                code = control.Reply(text);
            }
            if (code != 226 || got < 0)
            {
                if (failure.empty())
                    failure = got < 0 ? "data connection broken" : "RETR: " + text;
                ++errors;
                break;
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
            bytes += got;
        }
    }
    start.Finished.count_down();
    start.LogOut.wait();
    if (ready)
        control.Send("QUIT");
    std::lock_guard held(totals.Lock);
    if (totals.FirstError.empty())
        totals.FirstError = failure;
    totals.LatenciesMs.insert(totals.LatenciesMs.end(), latencies.begin(), latencies.end());
    totals.Errors += errors + (ready ? 0 : 1);
    totals.Bytes += bytes;
    totals.NotResumed += notResumed;
}

double Percentile(std::vector<double>& values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

/// With --sync: tells the caller where the run stands and waits for its go-ahead.
void Handshake(bool sync, const char* state)
{
    if (!sync)
        return;
    std::printf("%s\n", state);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 7)
    {
        std::fprintf(stderr, "usage: %s PORT USER PASSWORD FILE CLIENTS SECONDS [--tls] [--sync]\n", argv[0]);
        return 2;
    }
    Options options;
    options.Port = std::atoi(argv[1]);
    options.User = argv[2];
    options.Password = argv[3];
    options.File = argv[4];
    const int clients = std::atoi(argv[5]);
    const double seconds = std::atof(argv[6]);
    bool sync = false;
    for (int i = 7; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--tls") == 0)
            options.Tls = true;
        else if (std::strcmp(argv[i], "--sync") == 0)
            sync = true;
        else
        {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    Totals totals;
    Start start(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(Client, std::cref(options), std::ref(start), std::ref(totals));
    start.LoggedIn.wait();
    Handshake(sync, "ready");
    const auto begin = Clock::now();
    start.Deadline = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    start.Go.count_down();
    start.Finished.wait();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    Handshake(sync, "done");
    start.LogOut.count_down();
    for (std::thread& t : threads)
        t.join();
    const std::size_t count = totals.LatenciesMs.size();
    if (!totals.FirstError.empty())
        std::fprintf(stderr, "first error: %s\n", totals.FirstError.c_str());
    std::printf(
        "{\"transfers\": %zu, \"per_second\": %.1f, \"p50_ms\": %.2f, \"p99_ms\": %.2f, \"errors\": %ld, "
        "\"bytes\": %ld, \"not_resumed\": %ld}\n",
        count, static_cast<double>(count) / elapsed, Percentile(totals.LatenciesMs, 0.50),
        Percentile(totals.LatenciesMs, 0.99), totals.Errors, totals.Bytes, totals.NotResumed);
    return 0;
}
