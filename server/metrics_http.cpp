// HTTP for the metrics endpoint: the request line and header lines checked as HTTP/1.x
// wants them, and the response to each answer, always with its length and closing.
#include "server/metrics_http.hpp"

#include <algorithm>
#include <optional>

#include "support/ascii.hpp"

namespace
{

constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

/// A character of a token: a method or a header name.
bool IsTokenChar(char c)
{
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return IsAsciiLetter(c) || (c >= '0' && c <= '9') || kSymbols.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

/// A header value: visible characters, blanks, tabs and bytes beyond ASCII; no control bytes.
bool IsFieldValue(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

/// The path part of a request target in origin form: visible ASCII, beginning with "/".
bool IsOriginTarget(std::string_view target)
{
    return target.starts_with('/') &&
           std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool EqualIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

/// The next line of text (without its LF and a CR before it), taken off the front; nothing
/// when no LF has come yet.
std::optional<std::string_view> TakeLine(std::string_view& text)
{
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos)
        return std::nullopt;
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

struct TRequestLine
{
    std::string_view Method;
    std::string_view Target;
    bool Http11 = false;
};

/// "METHOD target HTTP/1.x", single blanks between; nothing for anything else.
std::optional<TRequestLine> ParseRequestLine(std::string_view line)
{
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    TRequestLine request{line.substr(0, first), line.substr(first + 1, second - first - 1)};
    const std::string_view version = line.substr(second + 1);
    if (!IsToken(request.Method) || !IsOriginTarget(request.Target))
        return std::nullopt;
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return std::nullopt;
    request.Http11 = version == "HTTP/1.1";
    return request;
}

std::string_view StatusLine(TScrapeAnswer answer)
{
    switch (answer)
    {
    case TScrapeAnswer::saMetrics:
        return "200 OK";
    case TScrapeAnswer::saNotFound:
        return "404 Not Found";
    case TScrapeAnswer::saMethodNotAllowed:
        return "405 Method Not Allowed";
    case TScrapeAnswer::saTooLarge:
        return "431 Request Header Fields Too Large";
    case TScrapeAnswer::saIncomplete:
    case TScrapeAnswer::saBadRequest:
        break;
    }
    return "400 Bad Request";
}

} // namespace

TScrapeAnswer ReadScrapeRequest(std::string_view received)
{
    // Only the first kScrapeHeadLimit bytes can hold a request: a head that ends later is too large.
    const bool cut = received.size() > kScrapeHeadLimit;
    std::string_view rest = received.substr(0, kScrapeHeadLimit);
    const TScrapeAnswer unfinished =
        cut || received.size() == kScrapeHeadLimit ? TScrapeAnswer::saTooLarge : TScrapeAnswer::saIncomplete;
    std::optional<std::string_view> line = TakeLine(rest);
    // Empty lines before the request line are passed over, as HTTP allows.
    while (line && line->empty())
        line = TakeLine(rest);
    if (!line)
        return unfinished;
    const std::optional<TRequestLine> request = ParseRequestLine(*line);

    int hosts = 0;
    bool fieldsValid = true;
    for (;;)
    {
        const std::optional<std::string_view> field = TakeLine(rest);
        if (!field)
            return unfinished;
        if (field->empty())
            break;
        const std::size_t colon = field->find(':');
        // A line folded onto the one before (beginning with a blank) is no longer HTTP.
        if (colon == std::string_view::npos || !IsToken(field->substr(0, colon)) ||
            !IsFieldValue(field->substr(colon + 1)))
            fieldsValid = false;
        else if (EqualIgnoringCase(field->substr(0, colon), "Host"))
            ++hosts;
    }
    if (!request || !fieldsValid || hosts > 1 || (request->Http11 && hosts == 0))
        return TScrapeAnswer::saBadRequest;
    if (request->Method != "GET")
        return TScrapeAnswer::saMethodNotAllowed;
    const std::string_view path = request->Target.substr(0, request->Target.find('?'));
    return path == kMetricsPath ? TScrapeAnswer::saMetrics : TScrapeAnswer::saNotFound;
}

std::string ScrapeResponse(TScrapeAnswer answer, std::string_view metrics)
{
    const bool ok = answer == TScrapeAnswer::saMetrics;
    const std::string_view status = StatusLine(answer);
    std::string body;
    if (ok)
        body = metrics;
    else
        body.append(status.substr(4)).append("\n");
    std::string response;
    response.reserve(body.size() + 256);
    response.append("HTTP/1.1 ").append(status).append("\r\n");
    response.append("Content-Type: ").append(ok ? kMetricsType : "text/plain; charset=utf-8").append("\r\n");
    response.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    if (answer == TScrapeAnswer::saMethodNotAllowed)
        response.append("Allow: GET\r\n");
    response.append("Connection: close\r\n\r\n");
    response.append(body);
    return response;
}
