// The metrics endpoint in this process: scrapes from several threads while other threads
// count events, and a stop that ends the endpoint at once with scrapers still connected.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.hpp"
#include "server/metrics_endpoint.hpp"
#include "server/metrics_start.hpp"
#include "support/metrics.hpp"
#include "tests/harness/data_client.hpp"

namespace
{

using namespace std::chrono_literals;

/// An endpoint on a port of 127.0.0.1 chosen by the system.
class EndpointOnLoopback
{
public:
    explicit EndpointOnLoopback(std::chrono::milliseconds requestLimit)
    {
        plat::TSocket socket = plat::TSocket::CreateTcp();
        TSockAddr loopback;
        loopback.Addr = {127, 0, 0, 1};
        EXPECT_EQ(socket.Bind(loopback), plat::neOk);
        EXPECT_EQ(socket.Listen(16), plat::neOk);
        EXPECT_EQ(socket.SetNonBlocking(), plat::neOk);
        port_ = socket.LocalAddress().value_or(TSockAddr{}).HostPort();
        TMetricsEndpointSettings settings;
        settings.RequestLimit = requestLimit;
        settings.Render = CurrentMetricsText;
        endpoint_ = std::make_unique<TMetricsEndpoint>(std::move(socket), std::move(settings));
        EXPECT_TRUE(endpoint_->Start());
    }

    int Port() const { return port_; }
    TMetricsEndpoint& Endpoint() { return *endpoint_; }

    /// One whole response to GET /metrics; empty when none came.
    std::string Scrape() const
    {
        harness::DataConnection conn;
        if (!conn.Connect(port_) || !conn.Send("GET /metrics HTTP/1.0\r\n\r\n"))
            return {};
        return conn.ReadAll(10s).value_or("");
    }

private:
    int port_ = 0;
    std::unique_ptr<TMetricsEndpoint> endpoint_;
};

/// The value of the sample line that begins with name and a blank; -1 when there is none.
long long SampleValue(const std::string& response, const std::string& name)
{
    const std::size_t at = response.find("\n" + name + " ");
    if (at == std::string::npos)
        return -1;
    return std::stoll(response.substr(at + name.size() + 2));
}

TEST(MetricsEndpoint, ScrapesGoOnWhileEventsAreCounted)
{
    EndpointOnLoopback endpoint(10s);
    const long long before = SampleValue(endpoint.Scrape(), "vuskd_sent_bytes_total");
    ASSERT_GE(before, 0);

    constexpr int kCounters = 4;
    constexpr int kEvents = 5000;
    constexpr int kScrapers = 4;
    constexpr int kScrapes = 40;
    std::atomic<int> bad{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kCounters; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kEvents; ++i)
            {
                TTransferMeter meter(tkRetr);
                meter.Moved(3);
                meter.Completed();
            }
        });
    for (int t = 0; t < kScrapers; ++t)
        threads.emplace_back([&endpoint, &bad, before] {
            long long last = before;
            for (int i = 0; i < kScrapes; ++i)
            {
                const std::string response = endpoint.Scrape();
                const long long sent = SampleValue(response, "vuskd_sent_bytes_total");
                // A counter seen by one scraper never goes back.
                if (!response.starts_with("HTTP/1.1 200 OK\r\n") || sent < last)
                    ++bad;
                last = sent;
            }
        });
    threads.clear(); // joins them all
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(SampleValue(endpoint.Scrape(), "vuskd_sent_bytes_total") - before, 3LL * kCounters * kEvents);
}

TEST(MetricsEndpoint, StopEndsItWithScrapersConnected)
{
    // Scrapers that would keep their connections for a minute, were they waited for.
    EndpointOnLoopback endpoint(60s);
    std::vector<harness::DataConnection> silent(3);
    for (harness::DataConnection& conn : silent)
        ASSERT_TRUE(conn.Connect(endpoint.Port()));
    harness::DataConnection half;
    ASSERT_TRUE(half.Connect(endpoint.Port()));
    ASSERT_TRUE(half.Send("GET /metrics HTTP/1.1\r\n"));
    ASSERT_TRUE(endpoint.Scrape().starts_with("HTTP/1.1 200 OK\r\n"));

    const auto began = std::chrono::steady_clock::now();
    endpoint.Endpoint().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    for (harness::DataConnection& conn : silent)
        EXPECT_TRUE(conn.ClosedEmpty(5s));
    EXPECT_TRUE(half.ClosedEmpty(5s));
    // Nothing listens any more.
    harness::DataConnection late;
    EXPECT_FALSE(late.Connect(endpoint.Port()));
}

} // namespace
