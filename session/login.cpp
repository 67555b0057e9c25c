// USER and PASS: the name given, the account read afresh, the password or guest address
// taken, the admission check, and every attempt written to the usage log; failed passwords
// answered after the configured pause, counted against the client's address, and the
// connection closed after too many of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "accounts/account_files.hpp"
#include "accounts/passwords.hpp"
#include "session/client_access.hpp"
#include "session/commands.hpp"
#include "session/connection_intake.hpp"
#include "session/replies.hpp"
#include "session/slot_table.hpp"
#include "session/tls_session.hpp"
#include "support/cancel.hpp"
#include "support/metrics.hpp"

namespace
{

/// Longest user name a session keeps; a longer USER argument is cut before the lookup.
constexpr std::size_t kUserNameLength = 32;
constexpr std::int64_t kMsPerSecond = 1000;

/// The live account of that name; a record marked deleted counts as no account.
bool FindLiveUser(const ShortString& name, UserRecord& user)
{
    UserRecord found;
    if (!FindUserByName(name, found) || found.Deleted())
        return false;
    user = found;
    return true;
}

/// The end of an accepted PASS: admitted with the 230 reply and its log line, or refused
/// with 530 "Unable to login."; the welcome file the rules named comes in front of either.
void Admit(TSessionContext& ctx, const ShortString& welcome, const ShortString& logLine)
{
    SessionSlot& slot = ctx.Slot;
    // A new login starts without a data connection: the passive listener stops.
    ctx.Data.Stop();
    const TLoginKind kind = slot.User.UserType == utAnonymous ? lkGuest : lkUser;
    if (!CheckClientAccess(slot))
    {
        CountLogin(kind, lrFailed);
        ReplyWithFile(ctx.Conn, 530, "Unable to login.", slot.MessageFile);
        WriteUsageLog(slot, "Unable to login.");
        return;
    }
    CountLogin(kind, lrOk);
    ReplyWithFile(ctx.Conn, 230, welcome, slot.MessageFile);
    WriteUsageLog(slot, logLine);
    slot.LoggedIn = 1;
}

/// A PASS with an unknown name or a wrong password: the configured pause, the 530 reply and
/// the log line, and the failure counted against the address; once the connection has had the
/// configured number of failures, the 421 line follows and the connection is closed.
void Refuse(TSessionContext& ctx, const ShortString& logLine)
{
    SessionSlot& slot = ctx.Slot;
    CountLogin(lkUser, lrFailed);
    const std::int64_t pauseMs = std::min<std::int64_t>(
        std::int64_t{ctx.Settings.LoginFailDelay} * kMsPerSecond, std::numeric_limits<int>::max());
    if (pauseMs > 0 && !SleepMs(static_cast<int>(pauseMs)))
        return; // the session is being ended
    SendReplyLine(ctx.Conn, ReplyEntry(530));
    WriteUsageLog(slot, logLine);
    NoteFailedLogin(slot, ctx.Conn, ctx.Settings);
    const std::int32_t limit = ctx.Settings.MaxLoginFailures;
    if (limit <= 0 || ++slot.LoginFailures < limit)
        return;
    ctx.Conn.SendClosing(ReplyEntry(421));
    WriteUsageLog(slot, "Too many failed logins, connection closed");
    // The closing line is sent: the release adds no 221 line.
    KillSlot(slot.SlotNo, ctx.Conn.Generation(), TEndHow::ehQuitAnswered);
}

/// With TLS required and the control connection in clear text: true, after the 530 line
/// and logLine, unless name is a guest account that may stay in clear text.
bool ClearLoginRefused(TSessionContext& ctx, const ShortString& name, const ShortString& logLine)
{
    if (ctx.Settings.Tls.Mode != tmRequired || ctx.Conn.Tls() != nullptr)
        return false;
    UserRecord user;
    if (ctx.Settings.Tls.AnonymousPlain && FindLiveUser(name, user) && user.UserType == utAnonymous)
        return false;
    ReplyTlsRequired(ctx.Conn);
    WriteUsageLog(ctx.Slot, logLine);
    return true;
}

} // namespace

void HandleUser(TSessionContext& ctx)
{
    SessionSlot& slot = ctx.Slot;
    slot.LoggedIn = 0;
    const ShortString name = ctx.Argument.Substr(0, kUserNameLength);
    if (ClearLoginRefused(ctx, name, "Login in clear text refused for " + name))
    {
        // No name is kept for a PASS to use.
        const TSlotTableLock held = LockSlotTable();
        slot.UserName.clear();
        return;
    }
    {
        // The console loop reads the name for its "Timeout" line.
        const TSlotTableLock held = LockSlotTable();
        slot.UserName = ctx.Argument.Substr(0, kUserNameLength);
    }
    const bool guest = FindLiveUser(slot.UserName, slot.User) && slot.User.UserType == utAnonymous;
    // The same reply for a normal account and for no account: it does not tell which names exist.
    if (guest)
        Reply(ctx.Conn, 331, "Guest login ok, send e-mail address as password.");
    else
        Reply(ctx.Conn, 331, "Password required for " + slot.UserName + ".");
    WriteUsageLog(slot, "Login attempt by " + slot.UserName);
}

void HandlePass(TSessionContext& ctx)
{
    SessionSlot& slot = ctx.Slot;
    slot.LoggedIn = 0;
    // The password is not looked at: it came in clear text.
    if (ClearLoginRefused(ctx, slot.UserName, "Password in clear text refused."))
    {
        CountLogin(lkUser, lrFailed);
        return;
    }
    if (!FindLiveUser(slot.UserName, slot.User))
    {
        // As much work as a wrong password costs, so the time taken does not tell either.
        LoginPasswordMatches(nullptr, ctx.Argument.view());
        if (!ctx.Conn.Ended())
            Refuse(ctx, "Attempted login by unknown user, " + slot.UserName);
        return;
    }

    if (slot.User.UserType == utAnonymous)
    {
        slot.GuestPassword = ctx.Argument;
        if (!slot.GuestPassword.empty() && slot.GuestPassword.back() == '@')
            slot.GuestPassword += slot.HostName;
        Admit(ctx, "Guest login ok.", "Successful guest login [" + slot.GuestPassword + "]");
        return;
    }

    if (!LoginPasswordMatches(&slot.User.Password, ctx.Argument.view()))
    {
        if (!ctx.Conn.Ended())
            Refuse(ctx, "Wrong password entered for " + slot.UserName);
        return;
    }
    // Now that the password is known, one stored as text or under a verifier of another cost is
    // stored anew at the default cost, so that every check of it costs the same from now on.
    if (NeedsNewVerifier(slot.User.Password))
        RenewUserVerifier(slot.User, ctx.Argument.view());
    Admit(ctx, "User " + slot.User.UserName + " logged in.", "Successful login by " + slot.UserName);
}
