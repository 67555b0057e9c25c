// Fuzz target: the metrics endpoint's request reader. Whatever the bytes, it ends without a
// fault and its answers hang together: more bytes never undo an answer given, a request still
// arriving stays below the head limit, and each response carries the length of its body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/metrics_http.hpp"

namespace
{

[[noreturn]] void Fail(const char* what, std::string_view text)
{
    std::fprintf(stderr, "invariant broken: %s: \"%.*s\"\n", what,
                 static_cast<int>(std::min<std::size_t>(text.size(), 200)), text.data());
    std::abort();
}

/// An answer that more bytes cannot change: the head has ended within the bytes read.
bool Settled(TScrapeAnswer answer)
{
    return answer != TScrapeAnswer::saIncomplete && answer != TScrapeAnswer::saTooLarge;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const TScrapeAnswer answer = ReadScrapeRequest(bytes);
    if (answer == TScrapeAnswer::saIncomplete && size >= kScrapeHeadLimit)
        Fail("incomplete at or beyond the head limit", bytes);
    if (answer == TScrapeAnswer::saTooLarge && size < kScrapeHeadLimit)
        Fail("too large below the head limit", bytes);

    // A settled answer stays when more comes; an answer of the first half is that of the whole.
    if (Settled(answer) && ReadScrapeRequest(std::string(bytes) + "GET /metrics HTTP/1.0\r\n\r\n") != answer)
        Fail("bytes after the head changed the answer", bytes);
    const TScrapeAnswer half = ReadScrapeRequest(bytes.substr(0, size / 2));
    if (Settled(half) && half != answer)
        Fail("the first half settled on another answer", bytes);
    if (answer == TScrapeAnswer::saIncomplete && half != TScrapeAnswer::saIncomplete)
        Fail("the first half is settled but the whole is not", bytes);

    if (answer == TScrapeAnswer::saMetrics)
    {
        const std::size_t get = bytes.find("GET /metrics");
        if (get == std::string_view::npos || bytes.find_first_not_of("\r\n") != get ||
            (bytes[get + 12] != ' ' && bytes[get + 12] != '?'))
            Fail("metrics answered to another request", bytes);
    }
    if (answer != TScrapeAnswer::saIncomplete)
    {
        const std::string response = ScrapeResponse(answer, bytes);
        const std::size_t headEnd = response.find("\r\n\r\n");
        const std::string length =
            "Content-Length: " + std::to_string(response.size() - headEnd - 4) + "\r\n";
        if (headEnd == std::string::npos || response.find(length) > headEnd)
            Fail("the response's length is not that of its body", bytes);
    }
    return 0;
}
