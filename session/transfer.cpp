// File transfers: REST and SIZE, RETR sending a file from the restart offset, STOR receiving a
// new one, each completed transfer counted in the user's statistics and the usage log.
#include <charconv>
#include <cstdint>
#include <string>

#include "accounts/account_files.hpp"
#include "platform/dir_search.hpp"
#include "session/commands.hpp"
#include "session/paths.hpp"
#include "session/replies.hpp"

namespace
{

/// The local path of the argument: drive and resolved path.
ShortString LocalPathOf(const TSessionContext& ctx)
{
    return ctx.Slot.CurrentDisk + ResolveFtpPath(ctx.Slot.CurrentDir, ctx.Argument, kNoTrailingSlash);
}

/// A byte offset in plain decimal; 0 for anything else (no number, a sign, out of range).
std::int64_t OffsetOf(const ShortString& text)
{
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    if (first == last || *first < '0' || *first > '9')
        return 0;
    const auto [end, err] = std::from_chars(first, last, value);
    return err == std::errc() && end == last ? value : 0;
}

} // namespace

void HandleRest(TSessionContext& ctx)
{
    ctx.Slot.RestartOffset = OffsetOf(ctx.Argument);
    SendReplyLine(ctx.Conn, ReplyEntry(350));
}

void HandleSize(TSessionContext& ctx)
{
    const ShortString local = LocalPathOf(ctx);
    if (!HasReadAccess(local, ctx.Slot.User))
    {
        Reply(ctx.Conn, 550, "No access to read file.");
        return;
    }
    // Normal files and directories, no hidden or system entries; a pattern takes its first match.
    plat::TDirSearch search;
    plat::TDirEntry entry;
    const bool found = search.First(local.view(), plat::kFindDirectory, entry);
    search.Close();
    if (!found)
    {
        Reply(ctx.Conn, 550, "Unable to SIZE file.");
        return;
    }
    Reply(ctx.Conn, 213, ShortString(std::to_string(entry.Size)));
}
