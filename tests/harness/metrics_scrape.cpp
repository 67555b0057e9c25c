// One sample read from a running daemon's metrics endpoint.
#include "tests/harness/metrics_scrape.hpp"

#include "tests/harness/data_client.hpp"

namespace harness
{

long long ScrapeSample(int port, const std::string& sample)
{
    DataConnection conn;
    if (!conn.Connect(port) || !conn.Send("GET /metrics HTTP/1.0\r\n\r\n"))
        return -1;
    const std::string response = conn.ReadAll().value_or("");
    const std::size_t at = response.find("\n" + sample + " ");
    if (at == std::string::npos)
        return -1;
    return std::stoll(response.substr(at + sample.size() + 2));
}

} // namespace harness
