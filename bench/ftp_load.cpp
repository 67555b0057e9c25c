// Load client for bench/transfer.py: N clients, each logged in once, repeat PASV + RETR of one
// file for a fixed time; prints transfers per second and latency percentiles as one JSON line.
// The time starts when every client has logged in, so a server's password hashing (slow by
// design in some) does not count as transfer time.
// Build: c++ -O2 -std=c++20 -pthread bench/ftp_load.cpp -o ftp_load
// Usage: ftp_load PORT USER PASSWORD FILE CLIENTS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

/// The control connection: whole replies (continuation lines skipped), the final line's code.
class Control
{
public:
    explicit Control(int fd) : fd_(fd) {}
    ~Control()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Send(const std::string& line)
    {
        const std::string bytes = line + "\r\n";
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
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
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    int fd_;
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
    std::vector<double> LatenciesMs;
    long Errors = 0;
    long Bytes = 0;
};

/// Where the clients meet: each counts itself logged in (or failed), then all start together
/// once the main thread has set the deadline.
struct Start
{
    explicit Start(int clients) : LoggedIn(clients) {}
    std::latch LoggedIn;
    std::latch Go{1};
    Clock::time_point Deadline;
};

void Client(int port, const std::string& user, const std::string& pass, const std::string& file, Start& start,
            Totals& totals)
{
    std::vector<double> latencies;
    long errors = 0;
    long bytes = 0;
    const int fd = ConnectTo(port);
    Control control(fd);
    std::string text;
    int code = 0;
    bool ready = fd >= 0 && control.Reply(text) == 220 && control.Send("USER " + user);
    if (ready)
    {
        code = control.Reply(text);
        if (code == 331 && control.Send("PASS " + pass))
            code = control.Reply(text);
        ready = code == 230 && control.Send("TYPE I") && control.Reply(text) == 200;
    }
    start.LoggedIn.count_down();
    start.Go.wait();
    if (!ready)
    {
        std::lock_guard held(totals.Lock);
        ++totals.Errors;
        return;
    }
    const Clock::time_point deadline = start.Deadline;
    std::vector<char> buffer(1 << 16);
    while (Clock::now() < deadline)
    {
        const auto start = Clock::now();
        if (!control.Send("PASV") || control.Reply(text) != 227)
        {
            ++errors;
            break;
        }
        const int data = ConnectTo(PassivePort(text));
        if (data < 0 || !control.Send("RETR " + file))
        {
            ++errors;
            break;
        }
        code = control.Reply(text);
        long got = 0;
        if (code == 150 || code == 125)
        {
            for (;;)
            {
                const ssize_t n = ::recv(data, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                {
                    if (n < 0)
                        got = -1;
                    break;
                }
                got += n;
            }
            code = control.Reply(text);
        }
        ::close(data);
        if (code != 226 || got < 0)
        {
            ++errors;
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        bytes += got;
    }
    control.Send("QUIT");
    std::lock_guard held(totals.Lock);
    totals.LatenciesMs.insert(totals.LatenciesMs.end(), latencies.begin(), latencies.end());
    totals.Errors += errors;
    totals.Bytes += bytes;
}

double Percentile(std::vector<double>& values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 7)
    {
        std::fprintf(stderr, "usage: %s PORT USER PASSWORD FILE CLIENTS SECONDS\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int clients = std::atoi(argv[5]);
    const double seconds = std::atof(argv[6]);
    Totals totals;
    Start start(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(Client, port, argv[2], argv[3], argv[4], std::ref(start), std::ref(totals));
    start.LoggedIn.wait();
    const auto begin = Clock::now();
    start.Deadline = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    start.Go.count_down();
    for (std::thread& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    const std::size_t count = totals.LatenciesMs.size();
    std::printf("{\"transfers\": %zu, \"per_second\": %.1f, \"p50_ms\": %.2f, \"p99_ms\": %.2f, \"errors\": %ld, "
                "\"bytes\": %ld}\n",
                count, static_cast<double>(count) / elapsed, Percentile(totals.LatenciesMs, 0.50),
                Percentile(totals.LatenciesMs, 0.99), totals.Errors, totals.Bytes);
    return 0;
}
