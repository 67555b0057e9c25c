// Fuzz target: bytes arriving on a control connection while a transfer runs, in pieces cut at
// arbitrary points, read ahead by the transfer's watch. Until the first ABOR every STAT line is
// answered and taken out, and so is that ABOR; every other line must then come out of the
// line reader exactly as without the watch, in order. Also the stripping of Telnet commands.
// The first input byte seeds the cuts; the rest is the byte stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/commands.hpp"
#include "session/control.hpp"
#include "session/transfer_watch.hpp"

namespace
{

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void CheckStripped(const ShortString& line)
{
    const ShortString stripped = StripTelnetCommands(line);
    if (!line.view().ends_with(stripped.view()))
        Fail("stripped line is not the end of the line");
    if (!stripped.empty())
    {
        const auto first = static_cast<unsigned char>(stripped[0]);
        if (first < 32 || first >= 0xF0)
            Fail("stripped line starts with a control or Telnet command byte");
    }
    if (!line.empty() && static_cast<unsigned char>(line[0]) >= 32 &&
        static_cast<unsigned char>(line[0]) < 0xF0 && stripped != line)
        Fail("a line that starts with a word lost bytes");
}

/// What the command loop answers at once during a transfer.
enum class TKind : std::uint8_t { kOther, kAbort, kStatus };

TKind KindOf(std::string_view raw)
{
    const ShortString received = ReceivedLine(raw);
    CheckStripped(received);
    const ShortString word = CommandWordOf(CleanLine(StripTelnetCommands(received)));
    return word == "ABOR" ? TKind::kAbort : word == "STAT" ? TKind::kStatus : TKind::kOther;
}

/// Everything the client side has received so far.
void Drain(plat::TSocket& client, std::string& replies)
{
    char buffer[4096];
    std::size_t got = 0;
    while (client.Receive(buffer, sizeof buffer, got) == plat::neOk)
        replies.append(buffer, got);
}

std::size_t Count(std::string_view text, std::string_view what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The watch echoes the lines it answers on the console.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Below the watch's queue limit, which would leave the rest in the socket for later.
    if (size < 1 || size > TTransferWatch::kQueueLimit / 2)
        return 0;
    std::uint32_t cutState = data[0] * 2654435761u + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    // The lines the reader must give afterwards, and what the watch must answer.
    std::vector<ShortString> expected;
    std::size_t statusLines = 0;
    bool aborted = false;
    for (std::size_t start = 0, end; (end = stream.find('\n', start)) != std::string_view::npos;
         start = end + 1)
    {
        const std::string_view raw = stream.substr(start, end - start);
        const TKind kind = aborted ? TKind::kOther : KindOf(raw);
        if (kind == TKind::kStatus)
            ++statusLines;
        else if (kind == TKind::kAbort)
            aborted = true;
        else
            expected.push_back(ReceivedLine(raw));
    }

    plat::TSocket server;
    plat::TSocket client;
    if (!plat::TSocket::MakePair(server, client))
        return 0;
    TControlConnection conn(std::move(server), 1);
    SessionSlot slot;
    TTransferWatch watch(conn, slot);
    watch.Begin();
    std::string replies;
    bool ended = false;
    for (std::size_t pos = 0; pos < stream.size();)
    {
        cutState = cutState * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>(1 + (cutState >> 16) % 700, stream.size() - pos);
        if (client.SendAll(stream.data() + pos, piece) != plat::neOk)
            Fail("send to the pair failed");
        pos += piece;
        const bool end = watch.Look();
        if (ended && !end)
            Fail("the end of the transfer was asked and then forgotten");
        ended = end;
        Drain(client, replies);
    }
    ended = watch.Look();
    if (ended != aborted)
        Fail("the transfer ended without an ABOR line, or went on after one");
    if (ended != watch.EndAsked())
        Fail("Look and EndAsked disagree");
    watch.Finish();
    Drain(client, replies);
    if (Count(replies, "213 Status: ") != statusLines)
        Fail("not every STAT line before the ABOR was answered once");
    if (Count(replies, "226 ABOR command successful.\r\n") != (aborted ? 1u : 0u))
        Fail("the ABOR was not answered once");

    // The client is done sending: the reader gives every line left and then the end.
    client.Shutdown(plat::TShutdownHow::sdSend);
    ShortString line;
    for (const ShortString& want : expected)
    {
        if (!ReadControlLine(conn, line, 5))
            Fail("a line kept for the command loop was lost");
        if (line != want)
            Fail("a line kept for the command loop differs from the one sent");
    }
    if (ReadControlLine(conn, line, 5))
        Fail("the reader gave a line that was answered already, or one never sent");
    return 0;
}
