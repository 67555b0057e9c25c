// The metrics endpoint at start-up: its port bound before the daemon gives up its rights, and
// the text it serves put together from the counters, the slot table and the password gate.
#pragma once

#include <memory>
#include <string>

#include "server/metrics_endpoint.hpp"
#include "server/server_app.hpp"

/// Scrape connections the endpoint keeps open at once.
inline constexpr int kMetricsConnections = 16;

/// The metrics text of this moment.
std::string CurrentMetricsText();

/// Nothing with metrics_port 0. Otherwise binds metrics_address:metrics_port and starts the
/// endpoint, with a console line; when the port cannot be bound or the thread cannot start,
/// the console line says so and the result is empty: the daemon goes on without metrics.
std::unique_ptr<TMetricsEndpoint> StartMetricsEndpoint(const ServerApp& app);
