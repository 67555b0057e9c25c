// CWD, CDUP and PWD: the session's current directory moved and shown, each move checked
// against the directory's existence and the user's r or v right, with the directory's
// .vuskd.dirinfo lines in front of the success reply.
#include <string_view>

#include "accounts/account_files.hpp"
#include "platform/files.hpp"
#include "session/commands.hpp"
#include "session/paths.hpp"
#include "support/file_helpers.hpp"
#include "support/wildmatch.hpp"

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

/// The local path names an existing directory. The directory test also matches wildcards; a
/// directory that only a pattern matched is not the one named, so a name with "*" or "?"
/// must exist as it is written.
bool DirectoryExists(const ShortString& localPath)
{
    if (!DirExists(localPath))
        return false;
    if (!HasWildcards(localPath.view()))
        return true;
    const auto attributes = plat::QueryAttributes(localPath.view());
    return attributes && (*attributes & plat::faDirectory);
}

/// CWD with arg; CDUP passes ".." and skips the existence test.
void ChangeDirectory(TSessionContext& ctx, const ShortString& arg, TExistenceTest test)
{
    SessionSlot& slot = ctx.Slot;
    const PathValue saved = slot.CurrentDir;
    ApplyFtpPath(slot.CurrentDir, arg);
    const ShortString local = slot.CurrentDisk + slot.CurrentDir.Path;
    const bool found = test == etSkip || DirectoryExists(local);
    // One rights check gives both bits: each check looks the path up on disk.
    if (!found || !(UserShareAccess(local, slot.User) & (abRead | abView)))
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
        Reply(ctx.Conn, 250, text);
    else
        ReplyWithFile(ctx.Conn, 250, text, slot.CurrentDisk + slot.CurrentDir.Path + kDirInfoName);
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
