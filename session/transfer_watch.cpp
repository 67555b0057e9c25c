// ABOR and STAT: the watch that reads the control connection while a transfer command runs,
// and the answers to both commands when no transfer runs.
#include "session/transfer_watch.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "session/commands.hpp"
#include "session/data_failure.hpp"
#include "session/replies.hpp"
#include "session/tls_settings.hpp"
#include "session/transfer_type.hpp"
#include "support/strings.hpp"
#include "support/time_of_day.hpp"

namespace
{

/// Bytes read from the control connection in one receive.
constexpr std::size_t kReadChunk = 4096;

constexpr std::string_view kAbortWord = "ABOR";
constexpr std::string_view kStatusWord = "STAT";

/// One continuation line of the status reply, its CR LF kept however long the text.
ShortString StatusLine(std::string_view text)
{
    ShortString line = ShortString("211-") + text;
    line.Truncate(ShortString::kCapacity - 2);
    line += "\r\n";
    return line;
}

} // namespace

void AppendCutLines(std::string& pending, std::string_view bytes)
{
    const std::size_t lastEnd = pending.rfind('\n');
    std::size_t lineLength = pending.size() - (lastEnd == std::string::npos ? 0 : lastEnd + 1);
    while (!bytes.empty())
    {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        if (lineLength < ShortString::kCapacity)
        {
            const std::size_t kept = std::min(piece.size(), ShortString::kCapacity - lineLength);
            pending.append(piece.substr(0, kept));
            lineLength += kept;
        }
        if (end == std::string_view::npos)
            return;
        pending += '\n';
        lineLength = 0;
        bytes.remove_prefix(end + 1);
    }
}

void TTransferWatch::Begin()
{
    Restart();
    watching_ = true;
    looked_ = 0;
}

void TTransferWatch::Finish()
{
    watching_ = false;
    if (EndAsked() && !conn_.Ended())
        Reply(conn_, 226, "ABOR command successful.");
    Restart();
}

const plat::TSocket* TTransferWatch::WaitSocket() const
{
    if (!watching_ || EndAsked() || conn_.Ended() || conn_.Failed() || conn_.InputEnded() ||
        conn_.Pending().size() >= kQueueLimit)
        return nullptr;
    return &conn_.Socket();
}

bool TTransferWatch::Look()
{
    if (EndAsked())
        return true;
    if (!watching_ || conn_.Ended() || conn_.Failed())
        return false;
    TakeIn();
    Answer();
    return EndAsked();
}

void TTransferWatch::TakeIn()
{
    std::string& pending = conn_.Pending();
    std::array<char, kReadChunk> buffer;
    // Through TLS when it is on: what the TLS layer holds already comes first.
    while (!conn_.InputEnded() && pending.size() < kQueueLimit)
    {
        std::size_t got = 0;
        if (conn_.Receive(buffer.data(), buffer.size(), got) != plat::neOk)
            return; // nothing more now, or nothing more ever (InputEnded)
        AppendCutLines(pending, std::string_view(buffer.data(), got));
    }
}

void TTransferWatch::Answer()
{
    std::string& pending = conn_.Pending();
    // The lines that stay are moved up over the ones answered, in one pass.
    std::size_t read = looked_;
    std::size_t write = looked_;
    for (std::size_t end; !EndAsked() && (end = pending.find('\n', read)) != std::string::npos;
         read = end + 1)
    {
        const ShortString line =
            CleanLine(StripTelnetCommands(ReceivedLine(std::string_view(pending).substr(read, end - read))));
        const ShortString word = CommandWordOf(line);
        if (word != kAbortWord && word != kStatusWord)
        {
            if (write != read)
                std::memmove(pending.data() + write, pending.data() + read, end + 1 - read);
            write += end + 1 - read;
            continue;
        }
        EchoCommandLine(conn_, slot_, line);
        slot_.LastActivity = SecondsOfDay();
        if (word == kAbortWord)
            AskEnd();
        else
            Reply(conn_, 213, "Status: " + ShortString(std::to_string(Moved())) + " bytes transferred.");
    }
    pending.erase(write, read - write);
    looked_ = write;
}

void ReplyNoDataConnection(TSessionContext& ctx)
{
    if (ctx.Conn.Ended())
        return;
    ReplyDataFailure(ctx.Conn, ctx.Data.AbortRequested() ? df426 : df425);
}

void HandleAbor(TSessionContext& ctx)
{
    Reply(ctx.Conn, 225, "No transfer to abort.");
}

void HandleStat(TSessionContext& ctx)
{
    // A name asks for a listing over the control connection, which is not offered.
    if (!ctx.Argument.empty())
    {
        SendReplyLine(ctx.Conn, ReplyEntry(504));
        return;
    }
    const SessionSlot& slot = ctx.Slot;
    SendText(ctx.Conn, StatusLine("Server status:"));
    SendText(ctx.Conn, StatusLine("Connected from " + plat::AddressText(slot.DataAddress)));
    // Before the login the status names no account.
    SendText(ctx.Conn, slot.LoggedIn != 0 ? StatusLine(("Logged in as " + slot.UserName).view())
                                          : StatusLine("Not logged in"));
    SendText(ctx.Conn, StatusLine("TYPE: " + std::string(TransferTypeName(slot.TransferType))));
    SendText(ctx.Conn, StatusLine(ctx.Data.PassiveOn() ? "Data connections: passive"
                                  : ctx.Data.Ready()   ? "Data connections: active"
                                                       : "Data connections: none set up"));
    if (ctx.Settings.Tls.Mode != tmOff)
    {
        const plat::TTlsChannel* tls = ctx.Conn.Tls();
        SendText(ctx.Conn, tls == nullptr
                               ? StatusLine("TLS: not in use")
                               : StatusLine("TLS: " + tls->Protocol() + ", data connections " +
                                            (ctx.Tls.ProtectData ? "protected" : "in clear text")));
    }
    Reply(ctx.Conn, 211, "End of status.");
}
