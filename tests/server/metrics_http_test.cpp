// The metrics endpoint's HTTP: what each request asks for, and the responses as scrapers and
// HTTP clients read them.
#include <string>

#include <gtest/gtest.h>

#include "server/metrics_http.hpp"

namespace
{

// One row of the request table: ScrapeRequestTest hands Bytes to ReadScrapeRequest in one call and
// compares the result with Answer. Name becomes the last part of the test's name, so it must be
// unique within the table and hold nothing but letters, digits and underscores, or GoogleTest
// refuses it.
struct RequestCase
{
    std::string Name;
    // A std::string and not a C string, because NulInTarget carries a zero byte in the middle of
    // its request line.
    std::string Bytes;
    TScrapeAnswer Answer;
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name instead
// of raw control bytes.
std::ostream& operator<<(std::ostream& out, const RequestCase& c)
{
    return out << c.Name;
}

// A complete field line with its own CRLF: one more CRLF after it makes the blank line that ends
// the head. Without that the request stays incomplete, as in NoBlankLine.
const std::string kHost = "Host: 127.0.0.1:9102\r\n";

class ScrapeRequestTest : public ::testing::TestWithParam<RequestCase>
{
};

TEST_P(ScrapeRequestTest, AnswersAsHttpWants)
{
    EXPECT_EQ(ReadScrapeRequest(GetParam().Bytes), GetParam().Answer);
}

using enum TScrapeAnswer;

// Several rows fix the order of the checks. POST /x gives saMethodNotAllowed and not saNotFound,
// so the method counts before the path; OPTIONS * gives saBadRequest, so a malformed target counts
// before the method. NulInTarget passes the length 24 because construction from the literal alone
// would stop at the zero byte: 12 bytes of "GET /metrics", the zero byte, 9 of " HTTP/1.1" and 2
// of CRLF. LimitReachedWithoutEnd is exactly kScrapeHeadLimit bytes with no end of head, which is
// already too large.
INSTANTIATE_TEST_SUITE_P(
    Requests, ScrapeRequestTest,
    ::testing::Values(
        RequestCase{"Http11", "GET /metrics HTTP/1.1\r\n" + kHost + "\r\n", saMetrics},
        RequestCase{"Http10WithoutHost", "GET /metrics HTTP/1.0\r\n\r\n", saMetrics},
        RequestCase{"QueryIgnored", "GET /metrics?name[]=up&x=1 HTTP/1.1\r\n" + kHost + "\r\n", saMetrics},
        RequestCase{"PrometheusHeaders",
                    "GET /metrics HTTP/1.1\r\n" + kHost +
                        "User-Agent: Prometheus/2.45.0\r\nAccept: text/plain;version=0.0.4;q=1,*/*;q=0.1\r\n"
                        "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n",
                    saMetrics},
        RequestCase{"BareLineFeeds", "GET /metrics HTTP/1.1\nHost: x\n\n", saMetrics},
        RequestCase{"EmptyLinesBefore", "\r\n\r\nGET /metrics HTTP/1.1\r\n" + kHost + "\r\n", saMetrics},
        RequestCase{"BytesAfterTheHead", "GET /metrics HTTP/1.0\r\n\r\nGET /other HTTP/1.0\r\n\r\n",
                    saMetrics},
        RequestCase{"Head", "HEAD /metrics HTTP/1.1\r\n" + kHost + "\r\n", saMethodNotAllowed},
        RequestCase{"Post", "POST /metrics HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\nabc",
                    saMethodNotAllowed},
        RequestCase{"MethodInLowerCase", "get /metrics HTTP/1.1\r\n" + kHost + "\r\n", saMethodNotAllowed},
        RequestCase{"Root", "GET / HTTP/1.1\r\n" + kHost + "\r\n", saNotFound},
        RequestCase{"TrailingSlash", "GET /metrics/ HTTP/1.1\r\n" + kHost + "\r\n", saNotFound},
        RequestCase{"LongerName", "GET /metricsx HTTP/1.1\r\n" + kHost + "\r\n", saNotFound},
        RequestCase{"OtherCase", "GET /Metrics HTTP/1.1\r\n" + kHost + "\r\n", saNotFound},
        RequestCase{"PostElsewhere", "POST /x HTTP/1.1\r\n" + kHost + "\r\n", saMethodNotAllowed},
        RequestCase{"NoVersion", "GET /metrics\r\n\r\n", saBadRequest},
        RequestCase{"Http2", "GET /metrics HTTP/2.0\r\n" + kHost + "\r\n", saBadRequest},
        RequestCase{"VersionInLowerCase", "GET /metrics http/1.1\r\n" + kHost + "\r\n", saBadRequest},
        RequestCase{"TwoBlanks", "GET  /metrics HTTP/1.1\r\n" + kHost + "\r\n", saBadRequest},
        RequestCase{"TrailingBlank", "GET /metrics HTTP/1.1 \r\n" + kHost + "\r\n", saBadRequest},
        RequestCase{"NotAPath", "GET metrics HTTP/1.1\r\n" + kHost + "\r\n", saBadRequest},
        RequestCase{"AsteriskTarget", "OPTIONS * HTTP/1.1\r\n" + kHost + "\r\n", saBadRequest},
        RequestCase{"ControlByteInTarget", std::string("GET /met\x01rics HTTP/1.1\r\n") + kHost + "\r\n",
                    saBadRequest},
        RequestCase{"NulInTarget", std::string("GET /metrics\0 HTTP/1.1\r\n", 24) + kHost + "\r\n",
                    saBadRequest},
        RequestCase{"Http11WithoutHost", "GET /metrics HTTP/1.1\r\n\r\n", saBadRequest},
        RequestCase{"TwoHosts", "GET /metrics HTTP/1.1\r\n" + kHost + "host: other\r\n\r\n", saBadRequest},
        RequestCase{"FieldWithoutColon", "GET /metrics HTTP/1.1\r\n" + kHost + "Broken\r\n\r\n",
                    saBadRequest},
        RequestCase{"BlankBeforeColon", "GET /metrics HTTP/1.1\r\n" + kHost + "X-A : b\r\n\r\n",
                    saBadRequest},
        RequestCase{"FoldedField", "GET /metrics HTTP/1.1\r\n" + kHost + "X-A: b\r\n c\r\n\r\n",
                    saBadRequest},
        RequestCase{"ControlByteInField", "GET /metrics HTTP/1.1\r\n" + kHost + "X-A: \x1b[2J\r\n\r\n",
                    saBadRequest},
        RequestCase{"TlsHello", "\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n", saBadRequest},
        RequestCase{"Nothing", "", saIncomplete}, RequestCase{"HalfALine", "GET /metr", saIncomplete},
        RequestCase{"NoBlankLine", "GET /metrics HTTP/1.1\r\n" + kHost, saIncomplete},
        RequestCase{"OnlyCarriageReturnAtTheEnd", "GET /metrics HTTP/1.1\r\n" + kHost + "\r", saIncomplete},
        RequestCase{"OnlyEmptyLines", "\r\n\r\n\r\n", saIncomplete},
        RequestCase{"OverlongTarget", "GET /" + std::string(kScrapeHeadLimit, 'a') + " HTTP/1.1\r\n\r\n",
                    saTooLarge},
        RequestCase{"OverlongFields",
                    "GET /metrics HTTP/1.1\r\n" + kHost + "X-A: " + std::string(kScrapeHeadLimit, 'b') +
                        "\r\n\r\n",
                    saTooLarge},
        RequestCase{"LimitReachedWithoutEnd", std::string(kScrapeHeadLimit, 'G'), saTooLarge}),
    [](const auto& info) { return info.param.Name; });

/// A request whose head ends exactly at the limit is read; one byte more is too large.
TEST(ScrapeRequestLimit, TheHeadMayFillTheLimitExactly)
{
    const std::string start = "GET /metrics HTTP/1.1\r\n" + kHost + "X-Pad: ";
    const std::string end = "\r\n\r\n";
    // The padding takes what start and end leave of the limit. start is 23 + 22 + 7 = 52 bytes and
    // end is 4, so kScrapeHeadLimit must be at least 56; below that the unsigned subtraction would
    // wrap round.
    const std::string exact = start + std::string(kScrapeHeadLimit - start.size() - end.size(), 'p') + end;
    ASSERT_EQ(exact.size(), kScrapeHeadLimit);
    EXPECT_EQ(ReadScrapeRequest(exact), TScrapeAnswer::saMetrics);
    // One more padding byte and nothing else changed, so the different answer can come from the
    // length alone.
    const std::string over = start + std::string(kScrapeHeadLimit - start.size() - end.size() + 1, 'p') + end;
    EXPECT_EQ(ReadScrapeRequest(over), TScrapeAnswer::saTooLarge);
    // over has kScrapeHeadLimit + 1 bytes, so this cut drops its last two, the CRLF of the blank
    // line. What is left is one byte under the limit and has no end yet, hence saIncomplete and
    // not saTooLarge.
    EXPECT_EQ(ReadScrapeRequest(over.substr(0, kScrapeHeadLimit - 1)), TScrapeAnswer::saIncomplete);
}

// One expected response, kept in two parts for reading; the test joins them and compares the whole
// output, so the order and spelling of the headers count too.
struct ResponseCase
{
    TScrapeAnswer Answer;
    std::string Head; // status line and header lines, the blank line included
    std::string Body;
};

TEST(ScrapeResponse, StatusHeadersAndBodyOfEachAnswer)
{
    // Exactly 30 bytes, 11 + 15 + 4 with the line feeds, which is the Content-Length in the
    // saMetrics row; change the two together.
    const std::string metrics = "# HELP a b\n# TYPE a gauge\na 1\n";
    // The Content-Length of the error rows counts the line feed that ends the body: "Not Found"
    // has 9 characters, so 10.
    const ResponseCase cases[] = {
        {TScrapeAnswer::saMetrics,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 30\r\n"
         "Connection: close\r\n\r\n",
         metrics},
        {TScrapeAnswer::saNotFound,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
         "Connection: close\r\n\r\n",
         "Not Found\n"},
        {TScrapeAnswer::saMethodNotAllowed,
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
         "19\r\n"
         "Allow: GET\r\nConnection: close\r\n\r\n",
         "Method Not Allowed\n"},
        {TScrapeAnswer::saBadRequest,
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
         "Connection: close\r\n\r\n",
         "Bad Request\n"},
        {TScrapeAnswer::saTooLarge,
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 32\r\nConnection: close\r\n\r\n",
         "Request Header Fields Too Large\n"},
    };
    for (const ResponseCase& c : cases)
    {
        // The metrics text is passed for the error answers too, so their rows also show that it
        // does not get into an error body.
        ASSERT_EQ(ScrapeResponse(c.Answer, metrics), c.Head + c.Body);
    }
}

} // namespace
