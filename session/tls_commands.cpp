// AUTH, PBSZ, PROT and CCC, the control connection's handshake, and the refusals of clear text
// when TLS is required. With TLS off the four words are answered as any unknown word is.
#include <chrono>
#include <string>
#include <string_view>

#include "session/commands.hpp"
#include "session/data_failure.hpp"
#include "session/replies.hpp"
#include "session/slot_table.hpp"
#include "session/tls_session.hpp"
#include "support/console.hpp"
#include "support/strings.hpp"

namespace
{

using Clock = std::chrono::steady_clock;

/// The reply texts of TLS, each with its code.
struct TTlsReply
{
    std::uint16_t Code;
    std::string_view Text;
};
constexpr TTlsReply kAuthAccepted{234, "AUTH TLS accepted, proceed with the TLS handshake."};
constexpr TTlsReply kBufferSize{200, "PBSZ=0"};
constexpr TTlsReply kProtectedData{200, "Protection level set to Private: data connections use TLS."};
constexpr TTlsReply kClearData{200, "Protection level set to Clear: data connections without TLS."};
constexpr TTlsReply kLevelNotSupported{536, "Protection level not supported."};
constexpr TTlsReply kClearCommandsRefused{534, "CCC refused: the control connection stays protected."};
constexpr TTlsReply kLoginNeedsTls{530, "TLS required: send AUTH TLS before logging in."};
constexpr TTlsReply kDataNeedsTls{521, "Data connections must be protected: send PROT P."};
constexpr TTlsReply kNotResumed{522, "Data connection refused: it must resume the control connection's TLS session."};
constexpr TTlsReply kNoCertificate{431, "TLS is not available now."};

// Sends a reply whose text is defined in this file; the general codes (425, 501, 503, 504) go out
// through ReplyEntry instead.
void Say(TControlConnection& conn, const TTlsReply& reply)
{
    Reply(conn, reply.Code, ShortString(reply.Text));
}

/// The mechanisms AUTH accepts: TLS, with the older names for the same.
bool IsTlsMechanism(const ShortString& word)
{
    // The comparison is exact, so the caller must pass the word in upper case, as HandleAuth does.
    return word == "TLS" || word == "TLS-C" || word == "SSL";
}

/// Before AUTH, PBSZ and PROT are out of sequence.
bool NeedsTlsFirst(TSessionContext& ctx)
{
    // True means the 503 line has already been sent, and the calling handler must return without
    // another reply.
    if (ctx.Conn.Tls() != nullptr)
        return false;
    SendReplyLine(ctx.Conn, ReplyEntry(503));
    return true;
}

std::chrono::seconds DataTimeout(const TSessionSettings& settings)
{
    // At least one second, since a setting of 0 or less would give a handshake deadline that has
    // passed before it starts: 0 becomes 1, 30 stays 30.
    return std::chrono::seconds(std::max<std::int32_t>(settings.Data.DataTimeout, 1));
}

} // namespace

bool StartControlTls(SessionSlot& slot, TControlConnection& conn, const TSessionSettings& settings)
{
    std::string note;
    std::shared_ptr<const plat::TTlsContext> context =
        settings.Tls.Certs ? settings.Tls.Certs->Current(note) : nullptr;
    if (!note.empty())
        ConWriteLn(ShortString(note));
    std::string failure = "no certificate";
    const plat::TTlsHandshake result =
        context ? conn.StartTls(std::move(context), Clock::now() + DataTimeout(settings), failure)
                : plat::TTlsHandshake::thFailed;
    if (result == plat::TTlsHandshake::thDone)
    {
        WriteUsageLog(slot, ShortString("TLS negotiated: ") + conn.Tls()->Protocol() + ", " +
                                conn.Tls()->Cipher() + ".");
        return true;
    }
    // Written before the release, while this session's waits still wait: a line handed to the
    // release would be written after the session's stop, and a log that another session holds
    // at that moment would make the wait for it give up and the line be lost.
    WriteUsageLog(slot, ShortString("TLS negotiation failed: ") + failure + ".");
    // Nothing more can be said to this client in either clear text or TLS.
    KillSlot(slot.SlotNo, conn.Generation(), TEndHow::ehQuitAnswered);
    return false;
}

// Only sends the line; stopping the login is left to the caller.
void ReplyTlsRequired(TControlConnection& conn)
{
    Say(conn, kLoginNeedsTls);
}

// True means the 521 line is out and the caller must not start the transfer. With TLS merely
// offered, or after PROT P, the result is false.
bool RefuseClearData(TSessionContext& ctx)
{
    if (ctx.Settings.Tls.Mode != tmRequired || ctx.Tls.ProtectData)
        return false;
    // A session still in clear text that is logged in is a guest allowed to be.
    if (ctx.Conn.Tls() == nullptr && ctx.Settings.Tls.AnonymousPlain && ctx.Slot.User.UserType == utAnonymous)
        return false;
    Say(ctx.Conn, kDataNeedsTls);
    return true;
}

bool ProtectDataStream(TSessionContext& ctx, plat::TDataStream& stream)
{
    if (!ctx.Tls.ProtectData)
        return true;
    const plat::TTlsChannel* control = ctx.Conn.Tls();
    std::string failure = "the control connection is not protected";
    const plat::TTlsHandshake result =
        control != nullptr ? stream.StartTls(control->Context(), control->SessionName(),
                                             Clock::now() + DataTimeout(ctx.Settings), failure)
                           : plat::TTlsHandshake::thFailed;
    if (result == plat::TTlsHandshake::thDone)
        return true;
    ctx.Data.CloseAfterTransfer(stream);
    if (ctx.Conn.Ended())
        return false;
    if (result == plat::TTlsHandshake::thNotResumed)
        Say(ctx.Conn, kNotResumed);
    else
        ReplyDataFailure(ctx.Conn, df425);
    WriteUsageLog(ctx.Slot, ShortString("TLS negotiation on a data connection failed: ") + failure + ".");
    return false;
}

void HandleAuth(TSessionContext& ctx)
{
    if (ctx.Settings.Tls.Mode == tmOff)
    {
        HandleUnknown(ctx);
        return;
    }
    // Tested before the mechanism, so a second AUTH gets 503 whatever its argument.
    if (ctx.Conn.TlsBegun())
    {
        SendReplyLine(ctx.Conn, ReplyEntry(503));
        return;
    }
    if (!IsTlsMechanism(StrUpperNordic(ctx.Argument)))
    {
        SendReplyLine(ctx.Conn, ReplyEntry(504));
        return;
    }
    // Must come before the 234 line: once that is sent the client expects a handshake, and a
    // failure can then only end the session.
    if (!ctx.Settings.Tls.Certs)
    {
        Say(ctx.Conn, kNoCertificate);
        return;
    }
    // Goes out in clear text and before the handshake, because the client waits for it before
    // starting TLS.
    Say(ctx.Conn, kAuthAccepted);
    if (!StartControlTls(ctx.Slot, ctx.Conn, ctx.Settings))
        return;
    // A new protection starts from clear data connections.
    ctx.Tls = TSessionTls{};
}

void HandlePbsz(TSessionContext& ctx)
{
    if (ctx.Settings.Tls.Mode == tmOff)
    {
        HandleUnknown(ctx);
        return;
    }
    if (NeedsTlsFirst(ctx))
        return;
    // TLS needs no buffer size: any size asked for is answered with 0.
    const std::string_view size = ctx.Argument.view();
    // Only plain digits pass: "0" and "16384" are both answered PBSZ=0, while an empty argument or
    // "-1" gets 501.
    if (size.empty() || size.find_first_not_of("0123456789") != std::string_view::npos)
    {
        SendReplyLine(ctx.Conn, ReplyEntry(501));
        return;
    }
    ctx.Tls.BufferSizeSet = true;
    Say(ctx.Conn, kBufferSize);
}

void HandleProt(TSessionContext& ctx)
{
    if (ctx.Settings.Tls.Mode == tmOff)
    {
        HandleUnknown(ctx);
        return;
    }
    if (NeedsTlsFirst(ctx))
        return;
    // P and C change the setting. S and E are recognised but get 536, and anything else, an empty
    // argument included, gets 504; in both cases the earlier setting stays.
    const ShortString level = StrUpperNordic(ctx.Argument);
    if (level == "P" || level == "C")
    {
        // Applies to later transfers until changed again. PROT C is accepted even when TLS is
        // required; RefuseClearData then turns the transfers away.
        ctx.Tls.ProtectData = level == "P";
        Say(ctx.Conn, ctx.Tls.ProtectData ? kProtectedData : kClearData);
    }
    else if (level == "S" || level == "E")
        Say(ctx.Conn, kLevelNotSupported);
    else
        SendReplyLine(ctx.Conn, ReplyEntry(504));
}

// Changes no state, so the protection of both control and data connections stays as it was. The
// answer is the same whether or not AUTH has been given.
void HandleCcc(TSessionContext& ctx)
{
    if (ctx.Settings.Tls.Mode == tmOff)
    {
        HandleUnknown(ctx);
        return;
    }
    Say(ctx.Conn, kClearCommandsRefused);
}
