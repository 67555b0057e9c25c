// CWD, CDUP and PWD: the session's current directory moved and shown, each move checked
// against the directory's existence and the user's r or v right, with the directory's
// .vuskd.dirinfo lines in front of the success reply.
#include <string_view>

#include "accounts/account_files.hpp"
#include "accounts/share_access.hpp"
#include "platform/resolved_path.hpp"
#include "session/commands.hpp"
#include "session/paths.hpp"

namespace
{

constexpr std::string_view kDirInfoName = ".vuskd.dirinfo";

enum TExistenceTest : bool { etSkip = false, etRequire = true };

/// The FTP form of a current-directory path: "/" and the path. A path too long to be named
/// holds a NUL byte; the client is shown the text in front of it.
ShortString FtpForm(const ShortString& path)
{
    const std::size_t nul = path.Find('\0');
    return "/" + path.Substr(0, nul);
}

/// Whether the directory's information file may be shown: where it really lies the user may
/// read or list, so a link by that name shows nothing from elsewhere, nor one of the daemon's
/// own files. The file shown is the one checked, opened where the check found it.
bool MayShowDirInfo(const plat::TResolvedPath& info, const UserRecord& user)
{
    return info.Exists() && (UserShareAccess(info, user) & (abRead | abView));
}

/// CWD with arg; CDUP passes ".." and skips the existence test.
void ChangeDirectory(TSessionContext& ctx, const ShortString& arg, TExistenceTest test)
{
    SessionSlot& slot = ctx.Slot;
    const PathValue saved = slot.CurrentDir;
    ApplyFtpPath(slot.CurrentDir, arg);
    const ShortString local = slot.CurrentDisk + slot.CurrentDir.Path;
    // Resolved once, as written: "*" and "?" are no pattern here, and a link leads where it
    // really goes, with the rights of that place.
    const plat::TResolvedPath target = plat::ResolvePath(local.view());
    const bool found = test == etSkip || target.IsDirectory();
    if (!found || !(UserShareAccess(target, slot.User) & (abRead | abView)))
    {
        Reply(ctx.Conn, 550,
              "CWD command failed, \"" + FtpForm(slot.CurrentDir.Path) + "\" not found or no access.");
        slot.CurrentDir = saved;
        return;
    }
    const ShortString text =
        "CWD command successful, \"" + FtpForm(slot.CurrentDir.Path) + "\" is current directory.";
    // A name cut at 255 bytes would be another file's name: a directory that deep shows none.
    const std::size_t nameLength =
        slot.CurrentDisk.size() + slot.CurrentDir.Path.size() + kDirInfoName.size();
    if (nameLength > ShortString::kCapacity)
    {
        Reply(ctx.Conn, 250, text);
        return;
    }
    const ShortString dirInfo = slot.CurrentDisk + slot.CurrentDir.Path + kDirInfoName;
    const plat::TResolvedPath info = plat::ResolvePath(dirInfo.view());
    if (!MayShowDirInfo(info, slot.User))
        Reply(ctx.Conn, 250, text);
    else
        ReplyWithFile(ctx.Conn, 250, text, info);
}

} // namespace

void HandleCwd(TSessionContext& ctx)
{
    ChangeDirectory(ctx, ctx.Argument, etRequire);
}

void HandleCdup(TSessionContext& ctx)
{
    ChangeDirectory(ctx, "..", etSkip);
}

void HandlePwd(TSessionContext& ctx)
{
    Reply(ctx.Conn, 257, "\"" + FtpForm(ctx.Slot.CurrentDir.Path) + "\" is current directory.");
}
