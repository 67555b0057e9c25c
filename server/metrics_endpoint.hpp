// The metrics endpoint: one thread that answers HTTP scrapes on its own listening socket, all
// of its connections non-blocking in one wait, so that no scraper can hold it up.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/net.hpp"

struct TMetricsEndpointSettings
{
    /// How long a request may take to arrive whole, and the response to go out.
    std::chrono::milliseconds RequestLimit{5000};
    /// Scrape connections open at once; a further one is closed as soon as it is accepted.
    int MaxConnections = 16;
    /// The metrics text at this moment, the body of each 200 response. It runs on the
    /// endpoint's thread and must not wait for anything.
    std::function<std::string()> Render;
};

class TMetricsEndpoint
{
public:
    /// listening: bound and listening already.
    TMetricsEndpoint(plat::TSocket listening, TMetricsEndpointSettings settings);
    ~TMetricsEndpoint();
    TMetricsEndpoint(const TMetricsEndpoint&) = delete;
    TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

    /// Starts the thread; false when it cannot start.
    bool Start();
    /// Ends the thread (the listening socket is shut down, which wakes its wait) and joins it;
    /// every scrape connection still open is closed.
    void Stop();

private:
    void Body(const std::stop_token& stop);

    plat::TSocket listening_;
    TMetricsEndpointSettings settings_;
    std::jthread thread_;
};
