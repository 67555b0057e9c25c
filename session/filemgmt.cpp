// DELE, MKD and RMD: files deleted and directories made and removed under the share rights,
// every outcome answered and logged; RNFR and RNTO answered, renaming not offered.
#include "accounts/account_files.hpp"
#include "accounts/share_access.hpp"
#include "platform/files.hpp"
#include "platform/resolved_path.hpp"
#include "session/commands.hpp"
#include "session/paths.hpp"
#include "session/slot_table.hpp"

namespace
{

/// The resolved path of the argument (no drive, no trailing "/").
ShortString ResolvedPath(const TSessionContext& ctx)
{
    return ResolveFtpPath(ctx.Slot.CurrentDir, ctx.Argument, kNoTrailingSlash);
}

/// Write right without the no-delete bit: what deleting a file or removing a directory takes.
/// The shares are read once for both bits.
bool MayDelete(const plat::TResolvedPath& path, const UserRecord& user)
{
    const std::uint8_t rights = UserShareAccess(path, user);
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
    // name is taken as written: "*" and "?" in it are no pattern.
    const plat::TResolvedPath target = plat::ResolvePath(local.view());
    const bool deleted = target.Exists() && !target.IsDirectory() && MayDelete(target, slot.User) &&
                         plat::DeleteFile(target) == plat::feOk;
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
    const plat::TResolvedPath target = plat::ResolvePath(local.view());
    if (!(UserShareAccess(target, slot.User) & abWrite))
    {
        Reply(ctx.Conn, 550, refused);
        WriteUsageLog(slot, "Directory " + quoted + " not created, no access");
        return;
    }
    if (!IsCreatableName(local) || plat::MakeDirectory(target) != plat::feOk)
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
    const plat::TResolvedPath target = plat::ResolvePath(local.view());
    if (!MayDelete(target, slot.User))
    {
        Reply(ctx.Conn, 550, refused);
        WriteUsageLog(slot, "Directory " + quoted + " not removed, no access");
        return;
    }
    if (!target.IsDirectory() || plat::RemoveDirectory(target) != plat::feOk)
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
