// File transfers: REST and SIZE, RETR sending a file from the restart offset, STOR receiving a
// new one, each completed transfer counted in the user's statistics and the usage log.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <cstdio>
#include <random>
#include <utility>

#include "accounts/account_files.hpp"
#include "accounts/own_files.hpp"
#include "accounts/share_access.hpp"
#include "platform/datasock.hpp"
#include "platform/dir_search.hpp"
#include "platform/files.hpp"
#include "platform/resolved_path.hpp"
#include "session/commands.hpp"
#include "session/data_failure.hpp"
#include "session/paths.hpp"
#include "session/replies.hpp"
#include "session/slot_table.hpp"
#include "session/tls_session.hpp"
#include "session/transfer_type.hpp"
#include "session/transfer_watch.hpp"
#include "support/file_helpers.hpp"
#include "support/record_file.hpp"
#include "support/strings.hpp"
#include "support/time_of_day.hpp"
#include "support/wildmatch.hpp"

namespace
{

/// The local path of the argument: drive and resolved path.
ShortString LocalPathOf(const TSessionContext& ctx)
{
    return ctx.Slot.CurrentDisk + ResolveFtpPath(ctx.Slot.CurrentDir, ctx.Argument, kNoTrailingSlash);
}

/// A byte offset read as every number of the system is, widened to 64 bits (decimal or "$" and
/// hex digits, leading blanks and a sign allowed); 0 for a negative value or no number.
std::int64_t OffsetOf(const ShortString& text)
{
    return std::max<std::int64_t>(StrToInt64Def0(text.view()), 0);
}

/// Opens a file to transfer, waiting at most the session's open wait while another holder's
/// sharing mode keeps it; any other refusal ends the attempt at once.
bool OpenShared(plat::TFileHandle& file, const plat::TResolvedPath& path, plat::TOpenAction action,
                std::uint8_t openMode, std::int32_t waitSeconds)
{
    const std::int64_t waitMs = std::clamp<std::int64_t>(std::int64_t{waitSeconds} * 1000, 0, kRetryForever);
    return OpenWaitingOutSharing(file, path, action, openMode, static_cast<std::int32_t>(waitMs)) == plat::feOk;
}

/// What a download can send: an existing regular file, neither hidden nor system.
bool IsServedFile(const plat::TResolvedPath& path)
{
    return path.Exists() && path.Info().Regular && !(path.Info().Attr & (plat::faHidden | plat::faSystem));
}

/// The size SIZE answers for a pattern: that of the first entry it matches that a download
/// could send and the user may read. A link among the entries counts as what it leads to.
std::optional<std::int64_t> SizeOfFirstMatch(const ShortString& local, const UserRecord& user)
{
    const std::size_t slash = local.view().rfind('/');
    const ShortString dirLocal = local.Substr(0, slash == std::string_view::npos ? 2 : slash + 1);
    const ShortString pattern = local.Substr(slash == std::string_view::npos ? 2 : slash + 1);
    const plat::TResolvedPath dir = plat::ResolvePath(dirLocal.view());
    const TOwnEntryFilter ownEntries(dir);
    plat::TDirSearch search;
    plat::TDirEntry entry;
    for (bool found = search.First(dir, pattern.view(), plat::kFindRegularOnly, entry); found;
         found = search.Next(entry))
    {
        if (!entry.Link)
        {
            if (!ownEntries.Hides(entry.Name.view()))
                return entry.Size;
            continue;
        }
        const plat::TResolvedPath target = plat::ResolvePath((dirLocal + entry.Name).view());
        if (IsServedFile(target) && (UserShareAccess(target, user) & abRead))
            return target.Info().Size;
    }
    return std::nullopt;
}

/// Keeps LastActivity fresh while bytes move, so a long transfer never counts as idle; the
/// clock is read at most once per block.
class TActivityStamp
{
public:
    explicit TActivityStamp(SessionSlot& slot) : slot_(slot) {}
    void Touch()
    {
        const std::int32_t now = SecondsOfDay();
        if (now != last_)
        {
            last_ = now;
            slot_.LastActivity = now;
        }
    }

private:
    SessionSlot& slot_;
    std::int32_t last_ = -1;
};

/// Activity is Download from the read-right check of a RETR to its end, whichever way it ends.
class TDownloadActivity
{
public:
    explicit TDownloadActivity(SessionSlot& slot) : slot_(slot) { slot_.Activity = acDownload; }
    ~TDownloadActivity() { slot_.Activity = acIdle; }
    TDownloadActivity(const TDownloadActivity&) = delete;
    TDownloadActivity& operator=(const TDownloadActivity&) = delete;

private:
    SessionSlot& slot_;
};

/// The reply for a transfer that did not complete: the client's side broke or stalled, or
/// the file could not be read or written here.
void ReplyAborted(TSessionContext& ctx, plat::TDataResult result)
{
    if (result == plat::TDataResult::drLocalError)
        ReplyDataFailure(ctx.Conn, df451);
    else
        ReplyDataFailure(ctx.Conn, df426);
}

/// Statistics count whole kilobytes: the size divided by 1024, truncated.
std::int64_t Kilobytes(std::int64_t size)
{
    return size / 1024;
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
    const plat::TResolvedPath path = plat::ResolvePath(local.view());
    if (!(UserShareAccess(path, ctx.Slot.User) & abRead))
    {
        Reply(ctx.Conn, 550, "No access to read file.");
        return;
    }
    // The size of what a download would send: regular files only, no hidden or system ones; a
    // directory, FIFO, socket or device node has none. A pattern takes its first match.
    std::optional<std::int64_t> size;
    const std::string_view name = local.view().substr(std::min(local.view().rfind('/') + 1, local.size()));
    if (HasWildcards(name))
        size = SizeOfFirstMatch(local, ctx.Slot.User);
    else if (IsServedFile(path))
        size = path.Info().Size;
    if (!size)
    {
        Reply(ctx.Conn, 550, "Unable to SIZE file.");
        return;
    }
    Reply(ctx.Conn, 213, ShortString(std::to_string(*size)));
}

void HandleRetr(TSessionContext& ctx)
{
    SessionSlot& slot = ctx.Slot;
    // The offset is for this RETR alone, whatever becomes of it: a refused one must not leave it
    // to cut the start off the next download.
    const std::int64_t restart = std::exchange(slot.RestartOffset, 0);
    const ShortString local = LocalPathOf(ctx);
    // Resolved once: the rights are decided on where the file really lies and that very file is
    // opened.
    const plat::TResolvedPath path = plat::ResolvePath(local.view());
    if (!(UserShareAccess(path, slot.User) & abRead))
    {
        Reply(ctx.Conn, 550, "No access to read file.");
        return;
    }
    const TDownloadActivity downloading(slot);
    // A pattern names no one file: refused at once rather than sending whichever matched.
    plat::TFileHandle file;
    if (HasWildcards(local.view()) || !IsServedFile(path) ||
        !OpenShared(file, path, plat::TOpenAction::oaOpenExisting, kOpenReadDenyWrite, ctx.Settings.OpenWait))
    {
        if (!ctx.Conn.Ended())
            SendReplyLine(ctx.Conn, ReplyEntry(550));
        return;
    }
    std::int64_t size = 0;
    if (file.Length(size) != plat::feOk)
    {
        ReplyDataFailure(ctx.Conn, df451);
        return;
    }
    if (!ctx.Data.Ready())
    {
        ReplyDataFailure(ctx.Conn, df425);
        return;
    }
    Reply(ctx.Conn, 150,
          "Opening " + ShortString(TransferTypeName(slot.TransferType)) + " mode data connection for \"" +
              ctx.Argument + "\" (" + std::to_string(size) + " bytes).");
    // The line of a download that ended before it was complete.
    const auto logAborted = [&](std::int64_t sentTo, const ShortString& seconds) {
        WriteUsageLog(slot, "Aborted sending file \"" + local + "\", " + std::to_string(sentTo) + " of " +
                                std::to_string(size) + " bytes in " + seconds + " seconds.");
    };
    const std::int32_t asked = SecondsOfDay();
    TTransferMeter meter(tkRetr);
    plat::TDataStream stream;
    if (!ctx.Data.OpenForTransfer(stream))
    {
        ReplyNoDataConnection(ctx);
        // The client's ABOR came while its connection was awaited.
        if (ctx.Data.AbortRequested() && !ctx.Conn.Ended())
            logAborted(0, ShortString(std::to_string(SecondsElapsed(asked, SecondsOfDay()))));
        return;
    }
    if (!ProtectDataStream(ctx, stream))
        return;
    const std::int32_t start = SecondsOfDay();
    slot.TransferStart = start;
    // An offset beyond the end sends nothing and still completes.
    const std::int64_t offset = std::clamp<std::int64_t>(restart, 0, size);
    slot.TransferBytes = offset;
    TActivityStamp stamp(slot);
    std::int64_t sent = 0;
    const plat::TDataResult result =
        stream.SendFile(file, offset, size - offset, ctx.Data.Limits(), sent, [&](std::int64_t moved) {
            slot.TransferBytes = offset + moved;
            stamp.Touch();
            meter.Moved(moved);
        });
    meter.Moved(sent);
    // The file's sharing lock goes before anything else is opened: the statistics and the log
    // line open files of their own, which may be this very file.
    file.Close();
    if (result == plat::TDataResult::drStopped || ctx.Conn.Ended())
        return;
    const ShortString seconds(std::to_string(SecondsElapsed(start, SecondsOfDay())));
    if (result != plat::TDataResult::drDone)
    {
        // The data connection goes first, so the client's read ends before it reads the reply.
        ctx.Data.CloseAfterTransfer(stream);
        ReplyAborted(ctx, result);
        logAborted(offset + sent, seconds);
        return;
    }
    AddUserStatistics(slot.User.Id, Kilobytes(size), 1, 0, 0);
    meter.Completed();
    Reply(ctx.Conn, 226, "Transfer complete.");
    WriteUsageLog(slot, "Sent file \"" + local + "\", " + std::to_string(size) + " bytes in " + seconds +
                            " seconds.");
    ctx.Data.CloseAfterTransfer(stream);
}

namespace
{

/// How an upload goes to disk.
enum class TUploadPlan : std::uint8_t
{
    upCreate,   // a new file of that name
    upReplace,  // a new file beside the old one, put in its place once complete
    upContinue, // into the existing file, from the restart offset or its end
};

/// Which command receives the file.
enum class TUploadKind : bool
{
    ukStore,
    ukAppend,
};

/// The plan for an upload to path, or none when it is refused. Without the extensions nothing
/// is ever replaced or continued. With them an existing file (no directory, none read-only,
/// hidden or system) is replaced when the rights let it go (no n), continued from a restart
/// offset within it, or appended to.
std::optional<TUploadPlan> PlanUpload(const plat::TResolvedPath& path, std::uint8_t rights, bool extensions,
                                      TUploadKind kind, std::int64_t restart)
{
    if (!path.Named())
        return std::nullopt;
    if (!path.Exists())
    {
        if (extensions && restart > 0)
            return std::nullopt; // nothing there to continue
        return TUploadPlan::upCreate;
    }
    if (!extensions || !path.Info().Regular ||
        (path.Info().Attr & (plat::faReadOnly | plat::faHidden | plat::faSystem)))
        return std::nullopt;
    if (kind == TUploadKind::ukAppend || restart > 0)
    {
        if (restart > path.Info().Size)
            return std::nullopt;
        return TUploadPlan::upContinue;
    }
    if (rights & abNoDelete)
        return std::nullopt;
    return TUploadPlan::upReplace;
}

/// A name for an upload that is to replace a file, in the same directory: begins with "." so
/// listings leave it out, unlikely to meet another.
std::string UploadTempName()
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    char text[40];
    std::snprintf(text, sizeof text, ".vuskd-upload-%016llx", static_cast<unsigned long long>(random()));
    return text;
}

void ReceiveFile(TSessionContext& ctx, TUploadKind kind)
{
    SessionSlot& slot = ctx.Slot;
    // Without the extensions an upload always starts at 0; either way it uses up an offset
    // given for it.
    const std::int64_t restart = std::exchange(slot.RestartOffset, 0);
    const bool extensions = ctx.Settings.Extensions;
    const ShortString local = LocalPathOf(ctx);
    const plat::TResolvedPath path = plat::ResolvePath(local.view());
    const std::uint8_t rights = UserShareAccess(path, slot.User);
    if (!(rights & abWrite))
    {
        Reply(ctx.Conn, 550, "No access to write file.");
        return;
    }
    // A file of any attributes or a directory of that name refuses the upload unless a plan
    // says otherwise, and a create fails when the name appeared meanwhile. A name with a line
    // end or a wildcard is never made, nor one in a place that names nothing.
    const std::optional<TUploadPlan> plan =
        IsCreatableName(local) ? PlanUpload(path, rights, extensions, kind, extensions ? restart : 0) : std::nullopt;
    plat::TResolvedPath temp;
    plat::TFileHandle file;
    bool opened = false;
    if (plan == TUploadPlan::upCreate)
        opened = OpenShared(file, path, plat::TOpenAction::oaCreateNew, kOpenReadWriteDenyWrite, ctx.Settings.OpenWait);
    else if (plan == TUploadPlan::upReplace)
    {
        temp = plat::SiblingOf(path, UploadTempName());
        opened = OpenShared(file, temp, plat::TOpenAction::oaCreateNew, kOpenReadWriteDenyWrite, ctx.Settings.OpenWait);
    }
    else if (plan == TUploadPlan::upContinue)
        opened = OpenShared(file, path, plat::TOpenAction::oaOpenExisting, kOpenReadWriteDenyWrite,
                            ctx.Settings.OpenWait);
    if (!opened)
    {
        if (!ctx.Conn.Ended())
            SendReplyLine(ctx.Conn, ReplyEntry(550));
        return;
    }
    // What was made for an upload that never began goes again; an existing file stays as it was.
    const auto dropMade = [&] {
        file.Close();
        if (plan == TUploadPlan::upCreate)
            plat::DeleteFile(path);
        else if (plan == TUploadPlan::upReplace)
            plat::DeleteFile(temp);
    };
    if (!ctx.Data.Ready())
    {
        dropMade();
        ReplyDataFailure(ctx.Conn, df425);
        return;
    }
    Reply(ctx.Conn, 150,
          "Opening " + ShortString(TransferTypeName(slot.TransferType)) + " mode data connection for \"" +
              ctx.Argument + "\".");
    TTransferMeter meter(tkStor);
    // The line of an upload that ended before it was complete.
    const auto logAborted = [&](std::int64_t kept) {
        WriteUsageLog(slot,
                      "Aborted receiving file \"" + local + "\", " + std::to_string(kept) + " bytes kept.");
    };
    plat::TDataStream stream;
    if (!ctx.Data.OpenForTransfer(stream, TDataDirection::ddReceive))
    {
        dropMade();
        ReplyNoDataConnection(ctx);
        // The client's ABOR came while its connection was awaited.
        if (ctx.Data.AbortRequested() && !ctx.Conn.Ended())
            logAborted(0);
        return;
    }
    if (!ProtectDataStream(ctx, stream))
    {
        dropMade();
        return;
    }
    if (plan == TUploadPlan::upContinue)
    {
        // A restart offset cuts the file there; APPE writes on from its end.
        std::int64_t from = restart;
        const bool placed = kind == TUploadKind::ukAppend
                                ? file.Length(from) == plat::feOk && file.Seek(from) == plat::feOk
                                : file.Resize(from) == plat::feOk && file.Seek(from) == plat::feOk;
        if (!placed)
        {
            file.Close();
            ctx.Data.CloseAfterTransfer(stream);
            ReplyDataFailure(ctx.Conn, df451);
            return;
        }
    }
    TActivityStamp stamp(slot);
    std::int64_t received = 0;
    const plat::TDataResult result =
        stream.ReceiveToFile(file, ctx.Data.Limits(), received, [&](std::int64_t moved) {
            stamp.Touch();
            meter.Moved(moved);
        });
    meter.Moved(received);
    file.Close();
    ctx.Data.CloseAfterTransfer(stream);
    // A replacing upload takes the old file's place only complete; otherwise the old file
    // stays as it was and nothing of the upload is left. Any other upload keeps what arrived.
    bool complete = result == plat::TDataResult::drDone && !ctx.Conn.Ended();
    if (plan == TUploadPlan::upReplace)
    {
        if (complete && plat::ReplaceEntry(temp, path) != plat::feOk)
        {
            plat::DeleteFile(temp);
            ReplyDataFailure(ctx.Conn, df451);
            return;
        }
        if (!complete)
            plat::DeleteFile(temp);
    }
    if (result == plat::TDataResult::drStopped || ctx.Conn.Ended())
        return;
    if (!complete)
    {
        ReplyAborted(ctx, result);
        logAborted(plan == TUploadPlan::upReplace ? 0 : received);
        return;
    }
    AddUserStatistics(slot.User.Id, 0, 0, Kilobytes(received), 1);
    meter.Completed();
    Reply(ctx.Conn, 226, "Transfer complete.");
    WriteUsageLog(slot, "Received file \"" + local + "\"");
}

} // namespace

void HandleStor(TSessionContext& ctx)
{
    ReceiveFile(ctx, TUploadKind::ukStore);
}

void HandleAppe(TSessionContext& ctx)
{
    ReceiveFile(ctx, TUploadKind::ukAppend);
}
