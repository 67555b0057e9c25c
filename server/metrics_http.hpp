// HTTP for the metrics endpoint: what a scraper's request asks for, read from the bytes
// received so far, and the whole response to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// Most bytes a request line and its header lines may take together, the blank line included.
inline constexpr std::size_t kScrapeHeadLimit = 8192;

enum class TScrapeAnswer : std::uint8_t {
    saIncomplete,       // the request has not arrived whole yet
    saMetrics,          // GET /metrics: 200 and the metrics
    saNotFound,         // GET of another path: 404
    saMethodNotAllowed, // any other method: 405
    saBadRequest,       // not a request of HTTP/1.0 or 1.1: 400
    saTooLarge,         // no end of the header lines within kScrapeHeadLimit bytes: 431
};

/// What the request at the start of received asks for. Lines may end in CR LF or in LF
/// alone; a query string after the path is ignored; an HTTP/1.1 request must name its Host.
/// Bytes after the header lines (a body, a further request) are not looked at.
TScrapeAnswer ReadScrapeRequest(std::string_view received);

/// The whole response, status line to body, for an answer other than saIncomplete; metrics
/// is the body of saMetrics. Every response closes the connection.
std::string ScrapeResponse(TScrapeAnswer answer, std::string_view metrics);
