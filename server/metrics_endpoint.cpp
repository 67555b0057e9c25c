// The metrics endpoint's thread: the listening socket and every open scrape in one wait; each
// scrape reads its request, sends its response and waits briefly for the scraper to close,
// each step without ever blocking and each phase under a deadline.
#include "server/metrics_endpoint.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "server/metrics_http.hpp"

namespace
{

using Clock = std::chrono::steady_clock;

/// After its response, a scrape waits this long at most for the scraper to close: closing
/// first, with a request still unread, could reset the connection before the response is read.
constexpr std::chrono::milliseconds kDrainLimit{1000};
/// Pause of accepting after the system had no descriptor or memory for a connection.
constexpr std::chrono::milliseconds kAcceptPause{100};
/// Connections accepted in one turn, so that open scrapes are served between bursts.
constexpr int kAcceptsPerTurn = 64;
/// Bytes read and dropped in one turn from a scraper that goes on sending after its request.
constexpr std::size_t kDrainPerTurn = 65536;
constexpr std::size_t kReadBlock = 4096;

enum class TPhase : std::uint8_t {
    phReading,  // the request is arriving
    phWriting,  // the response is going out
    phDraining, // the response is out; waiting for the scraper's end
    phDone,     // to be closed
};

/// One scrape connection.
class TScrape
{
public:
    TScrape(plat::TSocket socket, Clock::time_point deadline)
        : socket_(std::move(socket)), deadline_(deadline)
    {
    }

    const plat::TSocket& Socket() const { return socket_; }
    TPhase Phase() const { return phase_; }
    Clock::time_point Deadline() const { return deadline_; }
    bool WantsRead() const { return phase_ == TPhase::phReading || phase_ == TPhase::phDraining; }
    bool WantsWrite() const { return phase_ == TPhase::phWriting; }

    void OnReadable(const TMetricsEndpointSettings& settings, Clock::time_point now)
    {
        if (phase_ == TPhase::phReading)
            ReadRequest(settings, now);
        else if (phase_ == TPhase::phDraining)
            Drain();
    }

    void OnWritable(Clock::time_point now) { SendResponse(now); }

    /// Past its deadline: a request that did not come whole, a response that did not go out,
    /// a scraper that does not close. The connection is closed without a word.
    void CheckDeadline(Clock::time_point now)
    {
        if (now >= deadline_)
            phase_ = TPhase::phDone;
    }

private:
    void ReadRequest(const TMetricsEndpointSettings& settings, Clock::time_point now)
    {
        std::array<char, kReadBlock> block;
        bool ended = false;
        // Nothing past the head limit is read: the reader decides on those bytes alone.
        while (received_.size() < kScrapeHeadLimit)
        {
            std::size_t got = 0;
            const plat::TNetError err = socket_.Receive(
                block.data(), std::min(block.size(), kScrapeHeadLimit - received_.size()), got);
            if (err == plat::neWouldBlock)
                break;
            if (err != plat::neOk)
            {
                ended = true;
                break;
            }
            received_.append(block.data(), got);
        }
        const TScrapeAnswer answer = ReadScrapeRequest(received_);
        if (answer == TScrapeAnswer::saIncomplete)
        {
            if (ended)
                phase_ = TPhase::phDone;
            return;
        }
        response_ =
            ScrapeResponse(answer, answer == TScrapeAnswer::saMetrics && settings.Render ? settings.Render()
                                                                                         : std::string());
        received_.clear();
        received_.shrink_to_fit();
        phase_ = TPhase::phWriting;
        deadline_ = now + settings.RequestLimit;
        SendResponse(now);
    }

    void SendResponse(Clock::time_point now)
    {
        while (sent_ < response_.size())
        {
            std::size_t sent = 0;
            const plat::TNetError err =
                socket_.SendNow(response_.data() + sent_, response_.size() - sent_, sent);
            if (err == plat::neWouldBlock || (err == plat::neOk && sent == 0))
                return;
            if (err != plat::neOk)
            {
                phase_ = TPhase::phDone;
                return;
            }
            sent_ += sent;
        }
        // All of it is out: the scraper's read ends at our end of the stream.
        socket_.Shutdown(plat::TShutdownHow::sdSend);
        phase_ = TPhase::phDraining;
        deadline_ = std::min(deadline_, now + kDrainLimit);
    }

    void Drain()
    {
        std::array<char, kReadBlock> block;
        for (std::size_t dropped = 0; dropped < kDrainPerTurn; dropped += block.size())
        {
            std::size_t got = 0;
            const plat::TNetError err = socket_.Receive(block.data(), block.size(), got);
            if (err == plat::neWouldBlock)
                return;
            if (err != plat::neOk)
            {
                phase_ = TPhase::phDone;
                return;
            }
        }
    }

    plat::TSocket socket_;
    Clock::time_point deadline_;
    TPhase phase_ = TPhase::phReading;
    std::string received_;
    std::string response_;
    std::size_t sent_ = 0;
};

/// Milliseconds from now to the time, rounded up; -1 (no limit) for none.
int MsUntil(std::optional<Clock::time_point> time, Clock::time_point now)
{
    if (!time)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*time - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

} // namespace

TMetricsEndpoint::TMetricsEndpoint(plat::TSocket listening, TMetricsEndpointSettings settings)
    : listening_(std::move(listening)), settings_(std::move(settings))
{
}

TMetricsEndpoint::~TMetricsEndpoint()
{
    Stop();
}

bool TMetricsEndpoint::Start()
{
    try
    {
        thread_ = std::jthread([this](std::stop_token stop) { Body(stop); });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    return true;
}

void TMetricsEndpoint::Stop()
{
    if (!thread_.joinable())
        return;
    thread_.request_stop();
    thread_.join();
}

void TMetricsEndpoint::Body(const std::stop_token& stop)
{
    // Shutting the listening socket down wakes the wait, which then sees the stop.
    const std::stop_callback wake(stop, [this] { listening_.Shutdown(plat::TShutdownHow::sdBoth); });
    const auto limit = static_cast<std::size_t>(std::max(settings_.MaxConnections, 1));
    std::vector<TScrape> scrapes;
    scrapes.reserve(limit);
    std::vector<plat::TPollItem> items;
    std::optional<Clock::time_point> acceptAgain;
    while (!stop.stop_requested())
    {
        Clock::time_point now = Clock::now();
        const bool accepting = !acceptAgain || now >= *acceptAgain;
        if (accepting)
            acceptAgain.reset();
        items.assign(1, plat::TPollItem{&listening_, accepting, false});
        std::optional<Clock::time_point> wakeAt = acceptAgain;
        for (const TScrape& scrape : scrapes)
        {
            items.push_back(plat::TPollItem{&scrape.Socket(), scrape.WantsRead(), scrape.WantsWrite()});
            wakeAt = std::min(wakeAt.value_or(scrape.Deadline()), scrape.Deadline());
        }
        if (!plat::WaitForSockets(items, MsUntil(wakeAt, now)))
            acceptAgain = Clock::now() + kAcceptPause; // the wait failed: not spinning on it
        if (stop.stop_requested())
            break;
        now = Clock::now();
        for (std::size_t i = 0; i < scrapes.size(); ++i)
        {
            TScrape& scrape = scrapes[i];
            if (items[i + 1].Readable)
                scrape.OnReadable(settings_, now);
            else if (items[i + 1].Writable)
                scrape.OnWritable(now);
            scrape.CheckDeadline(now);
        }
        std::erase_if(scrapes, [](const TScrape& scrape) { return scrape.Phase() == TPhase::phDone; });
        if (!items[0].Readable)
            continue;
        for (int n = 0; n < kAcceptsPerTurn; ++n)
        {
            TSockAddr peer;
            plat::TNetError err = plat::neOk;
            plat::TSocket socket = listening_.Accept(peer, err, true);
            if (!socket.IsOpen())
            {
                if (err != plat::neWouldBlock && err != plat::neInterrupted)
                    acceptAgain = now + kAcceptPause;
                break;
            }
            // Beyond the bound the connection closes at once: the scraper tries again later.
            if (scrapes.size() < limit)
                scrapes.emplace_back(std::move(socket), now + settings_.RequestLimit);
        }
    }
}
