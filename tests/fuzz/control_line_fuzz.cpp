// Fuzz target: bytes as they arrive on a control connection, in pieces cut at arbitrary
// points, through the line reader, the cleaner and the splitter up to the argument a
// handler gets. The first input byte seeds the cuts; the rest is the byte stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/commands.hpp"
#include "session/control.hpp"
#include "session/dataconn.hpp"

namespace
{

[[noreturn]] void Fail(const char* what)
{
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
}

/// The line the reader must give for the bytes before a line feed: the first 255 bytes,
/// CR and LF stripped at both ends.
std::string ExpectedLine(std::string_view raw)
{
    std::string_view line = raw.substr(0, ShortString::kCapacity);
    while (!line.empty() && (line.front() == '\r' || line.front() == '\n'))
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return std::string(line);
}

/// Only control bytes are trimmed from the ends of a line; bytes above 127 are name letters.
bool Kept(char c)
{
    return static_cast<unsigned char>(c) >= 32;
}

/// The received line with the control bytes at both ends taken off.
std::string_view Trimmed(std::string_view line)
{
    while (!line.empty() && !Kept(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && !Kept(line.back()))
        line.remove_suffix(1);
    return line;
}

void CheckCommand(TControlConnection& conn, const ShortString& received)
{
    static SessionSlot slot;
    static const TSessionSettings settings;
    // Never used here: only the dispatcher's look-up runs, no handler.
    static TDataConnection data(settings.Data, {}, {}, {}, [](const ShortString&) {});
    TSessionContext ctx{slot, conn, settings, data, CleanLine(received), {}, {}, {}};
    const ShortString& line = ctx.Line;
    if (!line.empty() && (!Kept(line.front()) || !Kept(line.back())))
        Fail("cleaned line starts or ends with a dropped character");
    if (received.view().find(line.view()) == std::string_view::npos)
        Fail("cleaned line is not a piece of the received line");
    if (line.view() != Trimmed(received.view()))
        Fail("cleaned line lost a byte that is no control byte");
    SplitLine(ctx);
    if (ctx.Command.view().find(' ') != std::string_view::npos)
        Fail("command word holds a blank");
    const std::size_t blank = line.view().find(' ');
    const std::size_t wordLength = blank == std::string_view::npos ? line.size() : blank;
    if (ctx.Command.size() != wordLength)
        Fail("command word is not the text before the first blank");
    const std::string_view argument = blank == std::string_view::npos ? std::string_view() : line.view().substr(blank + 1);
    if (ctx.Argument.view() != argument)
        Fail("argument is not the text after the first blank");
    // The dispatcher's look-up: at most one row, and the handler would get ctx.Argument.
    int rows = 0;
    for (const TCommandEntry& entry : CommandTable())
        rows += ctx.Command == entry.Word ? 1 : 0;
    if (rows > 1)
        Fail("command word found in more than one row");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 64 * 1024)
        return 0;
    std::uint32_t cutState = data[0] * 2654435761u + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    plat::TSocket server;
    plat::TSocket client;
    if (!plat::TSocket::MakePair(server, client))
        return 0;
    TControlConnection conn(std::move(server), 1);

    std::string raw; // bytes of the line now arriving, as the client sent them
    std::size_t pos = 0;
    while (pos < stream.size())
    {
        cutState = cutState * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>(1 + (cutState >> 16) % 700, stream.size() - pos);
        const std::string_view sent = stream.substr(pos, piece);
        pos += piece;
        if (client.SendAll(sent.data(), sent.size()) != plat::neOk)
            Fail("send to the pair failed");
        for (char c : sent)
        {
            if (c != '\n')
            {
                raw += c;
                continue;
            }
            ShortString line;
            if (!ReadControlLine(conn, line, 5))
                Fail("a complete line was not read");
            if (line.view() != ExpectedLine(raw))
                Fail("line differs from the bytes sent");
            raw.clear();
            CheckCommand(conn, line);
        }
    }
    return 0;
}
