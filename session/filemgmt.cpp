// DELE, MKD and RMD: files deleted and directories made and removed under the share rights,
// every outcome answered and logged; RNFR and RNTO answered, renaming not offered.
#include "accounts/account_files.hpp"
#include "platform/files.hpp"
#include "session/commands.hpp"
#include "session/paths.hpp"
#include "session/slot_table.hpp"
#include "support/file_helpers.hpp"

namespace
{

/// The resolved path of the argument (no drive, no trailing "/").
ShortString ResolvedPath(const TSessionContext& ctx)
{
    return ResolveFtpPath(ctx.Slot.CurrentDir, ctx.Argument, kNoTrailingSlash);
}

/// Write right without the no-delete bit: what deleting a file or removing a directory takes.
/// The shares are read and the path resolved once for both bits.
bool MayDelete(const ShortString& local, const UserRecord& user)
{
    const std::uint8_t rights = UserShareAccess(local, user);
    return (rights & abWrite) && !(rights & abNoDelete);
}

} // namespace

void HandleDele(TSessionContext& ctx)
{
    SessionSlot& slot = ctx.Slot;
    const ShortString path = ResolvedPath(ctx);
    const ShortString local = slot.CurrentDisk + path;
    const ShortString quoted = "\"" + ctx.Argument + "\"";
    // The file system's answer counts: a read-only file or a host refusal is no delete. The
    // delete takes the name as written, so a pattern that the existence test matched
    // deletes nothing unless a file has that very name.
    const bool deleted =
        FileExists(local) && MayDelete(local, slot.User) && plat::DeleteFileByName(local.view()) == plat::feOk;
    if (deleted)
    {
        Reply(ctx.Conn, 250, "DELE command successful, \"/" + path + "\" is no longer with us.");
        WriteUsageLog(slot, "Deleted file: " + quoted);
        return;
    }
    Reply(ctx.Conn, 550, "DELE command failed, " + quoted + " not found or no access.");
    WriteUsageLog(slot, "Unable to delete file: " + quoted);
}

void HandleMkd(TSessionContext& ctx)
{
    SessionSlot& slot = ctx.Slot;
    const ShortString local = slot.CurrentDisk + ResolvedPath(ctx);
    const ShortString quoted = "\"" + ctx.Argument + "\"";
    const ShortString refused = "MKD command failed, cannot create " + quoted + " or no access.";
    if (!HasWriteAccess(local, slot.User))
    {
        Reply(ctx.Conn, 550, refused);
        WriteUsageLog(slot, "Directory " + quoted + " not created, no access");
        return;
    }
    if (!IsCreatableName(local) || plat::MakeDirectory(local.view()) != plat::feOk)
    {
        Reply(ctx.Conn, 550, refused);
        WriteUsageLog(slot, "Directory " + quoted + " not created, unable");
        return;
    }
    Reply(ctx.Conn, 257, "MKD command successful, " + quoted + " created.");
    WriteUsageLog(slot, "Directory " + quoted + " created");
}

void HandleRmd(TSessionContext& ctx)
{
    SessionSlot& slot = ctx.Slot;
    const ShortString local = slot.CurrentDisk + ResolvedPath(ctx);
    const ShortString quoted = "\"" + ctx.Argument + "\"";
    const ShortString refused = "RMD command failed, " + quoted + " not found or no access.";
    if (!MayDelete(local, slot.User))
    {
        Reply(ctx.Conn, 550, refused);
        WriteUsageLog(slot, "Directory " + quoted + " not removed, no access");
        return;
    }
    if (plat::RemoveDirectory(local.view()) != plat::feOk)
    {
        Reply(ctx.Conn, 550, refused);
        WriteUsageLog(slot, "Directory " + quoted + " not removed, unable");
        return;
    }
    Reply(ctx.Conn, 250, "RMD command successful, " + quoted + " removed.");
    WriteUsageLog(slot, "Directory " + quoted + " removed.");
}

void HandleRnfr(TSessionContext& ctx)
{
    Reply(ctx.Conn, 350, "File ok to rename, waiting for RNTO.");
}

void HandleRnto(TSessionContext& ctx)
{
    Reply(ctx.Conn, 550, "Unable to rename file (Not implemented).");
}
