// The commands that need no file of their own: NOOP, SYST, QUIT and the answer to a word
// that is not in the command table.
#include "session/address_guard.hpp"
#include "session/commands.hpp"
#include "session/replies.hpp"

void HandleNoop(TSessionContext& ctx)
{
    Reply(ctx.Conn, 220, "Ok.");
}

void HandleSyst(TSessionContext& ctx)
{
    // Clients read the system type to choose their transfer type: with the extensions on it is
    // the one every client knows, so they send binary files as binary.
    if (ctx.Settings.Extensions)
        Reply(ctx.Conn, 215, "UNIX Type: L8");
    else
        Reply(ctx.Conn, 215, "UNIX No, OS/2 is the current server type.");
}

void HandleQuit(TSessionContext& ctx)
{
    // A client that has its 221 line may connect again at once: its place under the
    // sessions-per-address limit is free before the line goes out.
    if (ctx.Place != nullptr)
        ctx.Place->Release();
    ctx.Conn.SendClosing(ReplyEntry(221));
}

void HandleUnknown(TSessionContext& ctx)
{
    SendReplyLine(ctx.Conn, ReplyEntry(502));
}
