// USER and PASS: the name given, the account read afresh, the password or guest address
// taken, the admission check, and every attempt written to the usage log.
#include <cstddef>

#include "accounts/account_files.hpp"
#include "session/client_access.hpp"
#include "session/commands.hpp"
#include "session/replies.hpp"
#include "session/slot_table.hpp"

namespace
{

/// Longest user name a session keeps; a longer USER argument is cut before the lookup.
constexpr std::size_t kUserNameLength = 32;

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
    if (!CheckClientAccess(slot))
    {
        ReplyWithFile(ctx.Conn, 530, "Unable to login.", slot.MessageFile);
        WriteUsageLog(slot, "Unable to login.");
        return;
    }
    ReplyWithFile(ctx.Conn, 230, welcome, slot.MessageFile);
    WriteUsageLog(slot, logLine);
    slot.LoggedIn = 1;
}

} // namespace

void HandleUser(TSessionContext& ctx)
{
    SessionSlot& slot = ctx.Slot;
    slot.LoggedIn = 0;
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
    if (!FindLiveUser(slot.UserName, slot.User))
    {
        // As much work as a wrong password costs, so the time taken does not tell either.
        VerifyDummyPassword(ctx.Argument);
        SendReplyLine(ctx.Conn, ReplyEntry(530));
        WriteUsageLog(slot, "Attempted login by unknown user, " + slot.UserName);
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

    if (!PasswordMatches(slot.User, ctx.Argument))
    {
        SendReplyLine(ctx.Conn, ReplyEntry(530));
        WriteUsageLog(slot, "Wrong password entered for " + slot.UserName);
        return;
    }
    Admit(ctx, "User " + slot.User.UserName + " logged in.", "Successful login by " + slot.UserName);
}
