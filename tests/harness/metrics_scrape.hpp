// One sample read from a running daemon's metrics endpoint.
#pragma once

#include <string>

namespace harness
{

/// The value of the sample (name and labels exactly as the text writes them, such as
/// vuskd_connections_refused_total{reason="ban"}) scraped from 127.0.0.1:port; -1 when the
/// scrape or the sample is missing.
long long ScrapeSample(int port, const std::string& sample);

} // namespace harness
