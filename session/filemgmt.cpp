// DELE, MKD and RMD: files deleted and directories made and removed under the share rights,
// every outcome answered and logged; RNFR and RNTO answered, renaming offered with the
// extensions on.
#include <optional>
#include <string>
#include <utility>

#include "accounts/account_files.hpp"
#include "accounts/share_access.hpp"
#include "platform/files.hpp"
#include "platform/resolved_path.hpp"
#include "session/commands.hpp"
#include "session/paths.hpp"
#include "session/slot_table.hpp"
#include "support/ascii.hpp"

namespace
{

/// The resolved path of the argument (no drive, no trailing "/").
ShortString ResolvedPath(const TSessionContext& ctx)
{
    return ResolveFtpPath(ctx.Slot.CurrentDir, ctx.Argument, kNoTrailingSlash);
}

/// An absolute FTP path in double quotes, a quote in it doubled: how a 257 line names a
/// directory so that clients can read it back.
ShortString QuotedFtpPath(const ShortString& path)
{
    std::string quoted = "\"/";
    for (const char c : path.view())
    {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    quoted += '"';
    return ShortString(quoted);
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
    if (ctx.Settings.Extensions)
        Reply(ctx.Conn, 257, QuotedFtpPath(ResolvedPath(ctx)) + " created.");
    else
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
    if (!ctx.Settings.Extensions)
    {
        Reply(ctx.Conn, 350, "File ok to rename, waiting for RNTO.");
        return;
    }
    // What is renamed goes from its place: it takes what deleting it takes.
    const ShortString local = ctx.Slot.CurrentDisk + ResolvedPath(ctx);
    const plat::TResolvedPath source = plat::ResolvePath(local.view());
    if (!source.Exists() || source.DriveRoot() || !MayDelete(source, ctx.Slot.User))
    {
        Reply(ctx.Conn, 550, "RNFR command failed, \"" + ctx.Argument + "\" not found or no access.");
        return;
    }
    ctx.RenameFrom = local;
    Reply(ctx.Conn, 350, "File ok to rename, waiting for RNTO.");
}

void HandleRnto(TSessionContext& ctx)
{
    if (!ctx.Settings.Extensions)
    {
        Reply(ctx.Conn, 550, "Unable to rename file (Not implemented).");
        return;
    }
    if (!ctx.RenameFrom)
    {
        Reply(ctx.Conn, 503, "RNFR required first.");
        return;
    }
    SessionSlot& slot = ctx.Slot;
    const ShortString from = *std::exchange(ctx.RenameFrom, std::nullopt);
    const ShortString to = slot.CurrentDisk + ResolvedPath(ctx);
    const ShortString quoted = "\"" + from + "\" to \"" + to + "\"";
    // Both ends are looked at anew: the source may have gone or changed since RNFR. Within one
    // drive only; the target must be new, and writable where it goes.
    const plat::TResolvedPath source = plat::ResolvePath(from.view());
    const plat::TResolvedPath target = plat::ResolvePath(to.view());
    const bool renamed = AsciiUpper(from[0]) == AsciiUpper(to[0]) &&
                         source.Exists() && MayDelete(source, slot.User) && IsCreatableName(to) &&
                         (UserShareAccess(target, slot.User) & abWrite) &&
                         plat::RenameEntry(source, target) == plat::feOk;
    if (!renamed)
    {
        Reply(ctx.Conn, 550, "RNTO command failed, cannot rename to \"" + ctx.Argument + "\" or no access.");
        WriteUsageLog(slot, "Unable to rename " + quoted);
        return;
    }
    Reply(ctx.Conn, 250, "RNTO command successful, \"" + ctx.Argument + "\" renamed.");
    WriteUsageLog(slot, "Renamed " + quoted);
}
