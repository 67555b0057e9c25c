// LIST and NLST: the entries of a directory, a pattern or one file sent over the data
// connection, as ls -l style lines with the covering share's owner, group and access bits,
// or as bare names.
#include <algorithm>
#include <array>
#include <optional>
#include <charconv>
#include <ctime>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "accounts/account_files.hpp"
#include "accounts/own_files.hpp"
#include "accounts/share_access.hpp"
#include "platform/dir_search.hpp"
#include "platform/local_time.hpp"
#include "platform/resolved_path.hpp"
#include "session/commands.hpp"
#include "session/data_failure.hpp"
#include "session/listing.hpp"
#include "session/paths.hpp"
#include "session/replies.hpp"
#include "session/slot_table.hpp"
#include "session/tls_session.hpp"
#include "session/transfer_type.hpp"
#include "session/transfer_watch.hpp"
#include "support/strings.hpp"
#include "support/wildmatch.hpp"

namespace
{

/// Bytes gathered before they go out in one send.
constexpr std::size_t kSendBlock = 64 * 1024;
constexpr std::string_view kLineEnd = "\r\n";

constexpr std::size_t kNameWidth = 8;   // owner and group names, cut or padded
constexpr std::size_t kSizeWidth = 8;   // size, right-aligned, widened for larger numbers
constexpr std::size_t kRoleLetters = 3; // r, w, x of each role without -s
constexpr std::string_view kLinks = "   1 ";
constexpr int kLastYear = 9999; // four digits in the date piece

constexpr std::string_view kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// What LIST of a name asks for: an entry a pattern finds is listed only where this holds.
constexpr std::uint8_t kReachBits = abRead | abView;

/// The owner, group and everybody bits of a directory entry: each role's bits OR-ed over
/// every live share that covers the entry's path (with its trailing "/").
TListBits DirectoryBits(TShareCover& cover, const plat::TDiskSpelling& entryPath)
{
    TListBits bits;
    for (std::size_t i = 0; i < cover.Shares().size(); ++i)
    {
        if (!cover.Covers(i, entryPath))
            continue;
        const ShareRecord& share = cover.Shares()[i];
        bits.Owner |= share.OwnerAccess;
        bits.Group |= share.GroupAccess;
        bits.Everybody |= share.EveryoneAccess;
    }
    return bits;
}

/// The local path text with its last component taken off, its "/" kept ("C:/a/b*" gives
/// "C:/a/"); the drive alone gives its root.
ShortString DirectoryPart(const ShortString& local)
{
    const std::size_t slash = local.view().rfind('/');
    return slash == std::string_view::npos ? local.Substr(0, 2) + "/" : local.Substr(0, slash + 1);
}

/// The listing's lines, sent in large blocks; a failed send ends it.
class TListingSender
{
public:
    TListingSender(plat::TDataStream& stream, const plat::TDataLimits& limits)
        : stream_(stream), limits_(limits)
    {
    }

    std::string& Buffer() { return buffer_; }
    /// Sends what has gathered once it is a block's worth (all of it with force).
    plat::TDataResult Flush(bool force = false)
    {
        if (buffer_.empty() || (!force && buffer_.size() < kSendBlock))
            return plat::TDataResult::drDone;
        const plat::TDataResult result = stream_.Send(buffer_.data(), buffer_.size(), limits_);
        buffer_.clear();
        return result;
    }

private:
    plat::TDataStream& stream_;
    const plat::TDataLimits& limits_;
    std::string buffer_;
};

/// Appends value as IntToStrPad(value, width) gives it; the common case (it fits) without a
/// ShortString in between.
void AppendPadded(std::string& out, int value, std::size_t width)
{
    std::array<char, 12> digits;
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    const auto length = static_cast<std::size_t>(end - digits.data());
    if (error != std::errc() || value < 0 || length > width)
    {
        out += IntToStrPad(value, width).view();
        return;
    }
    out.append(width - length, '0');
    out.append(digits.data(), length);
}

/// True when the entry's date and time lie after now.
bool LaterThan(const plat::TDirEntry& entry, const TListNow& now)
{
    return std::tie(entry.Year, entry.Month, entry.Day, entry.Hour, entry.Minute, entry.Second) >
           std::tie(now.Year, now.Month, now.Day, now.Hour, now.Minute, now.Second);
}

/// The date piece (see FormatDatePiece) appended to out.
void AppendDatePiece(std::string& out, const plat::TDirEntry& entry, const TListNow& now)
{
    int year = entry.Year;
    int month = entry.Month;
    int day = entry.Day;
    int hour = entry.Hour;
    int minute = entry.Minute;
    // Beyond four digits of year: the last date that can be shown.
    if (year > kLastYear)
    {
        year = kLastYear;
        month = 12;
        day = 31;
        hour = 23;
        minute = 59;
    }
    // A date later than now shows its year: with the time alone a client would place it a year
    // back.
    const bool recent = !LaterThan(entry, now) &&
                        (year == now.Year || (year == now.Year - 1 && now.Month < month));
    out += ' ';
    out += kMonthNames[month - 1];
    out += ' ';
    AppendPadded(out, day, 2);
    if (recent)
    {
        out += ' ';
        AppendPadded(out, hour, 2);
        out += ':';
        AppendPadded(out, minute, 2);
        out += ' ';
    }
    else
    {
        out += "  ";
        AppendPadded(out, year, 4);
        out += ' ';
    }
}

/// The owner or group column of a user or group name: cut or padded to its width.
std::string NameColumn(const ShortString& name)
{
    return std::string(StrFit(name, kNameWidth).view());
}

/// The owner or group column where no record of that id can be read: the number, padded to
/// the width and never cut, so the column still holds one field that clients can read.
std::string IdColumn(std::int32_t id)
{
    std::string column(IntToStrPad(id, 0).view());
    if (column.size() < kNameWidth)
        column.append(kNameWidth - column.size(), ' ');
    return column;
}

/// The front of a long line, up to the size column: type letter, access letters, link count
/// (without -s), owner and group columns. The same for every file of one listing, so it is
/// made once.
std::string LineHead(bool directory, std::uint8_t flags, const TListBits& bits, std::string_view ownerColumn,
                     std::string_view groupColumn)
{
    std::string out;
    out += directory ? 'd' : '-';
    if (flags & loShareBits)
    {
        out += AccessFlagsToStr(bits.Owner).view();     // r w x v n of the owner
        out += AccessFlagsToStr(bits.Group).view();     // of the group
        out += AccessFlagsToStr(bits.Everybody).view(); // of everybody
        out += ' ';
    }
    else
    {
        out += AccessFlagsToStr(bits.Owner).view().substr(0, kRoleLetters);
        out += AccessFlagsToStr(bits.Group).view().substr(0, kRoleLetters);
        out += AccessFlagsToStr(bits.Everybody).view().substr(0, kRoleLetters);
        out += kLinks;
    }
    out += ownerColumn; // owner, 8 wide
    out += ' ';
    out += groupColumn; // group, 8 wide
    out += ' ';
    return out;
}

/// The rest of a long line after its head: size, date piece, name and CR LF.
void AppendLineTail(std::string& out, const plat::TDirEntry& entry, std::string_view name, const TListNow& now)
{
    std::array<char, 24> size; // never cut: clients parse it
    const auto end = std::to_chars(size.data(), size.data() + size.size(), entry.Size).ptr;
    const auto length = static_cast<std::size_t>(end - size.data());
    if (length < kSizeWidth)
        out.append(kSizeWidth - length, ' ');
    out.append(size.data(), length);
    AppendDatePiece(out, entry, now);
    out += name;
    out += kLineEnd;
}

} // namespace

std::uint8_t TakeOptions(ShortString& argument, std::uint8_t flags)
{
    while (!argument.empty() && argument[0] == '-')
    {
        const ShortString word = StrGetToken(argument);
        for (char letter : word.view())
        {
            switch (letter)
            {
            case 'a':
                flags |= loAll;
                break;
            case 'l':
                flags |= loLong;
                break;
            case 's':
                flags |= loShareBits;
                break;
            case 'C':
                flags |= loColumns;
                break;
            case 'F':
                flags |= loClassify;
                break;
            default:
                break;
            }
        }
    }
    return flags;
}

TListNow ListNow()
{
    plat::TLocalTime today;
    plat::LocalTime(std::time(nullptr), today);
    return {today.Year, today.Month, today.Day, today.Hour, today.Minute, today.Second};
}

std::string FormatDatePiece(const plat::TDirEntry& entry, const TListNow& now)
{
    std::string piece;
    AppendDatePiece(piece, entry, now);
    return piece;
}

void AppendListLine(std::string& out, const plat::TDirEntry& entry, const ShortString& name,
                    std::uint8_t flags, const TListBits& bits, const ShortString& owner,
                    const ShortString& group, const TListNow& now)
{
    out += LineHead((entry.Attr & plat::faDirectory) != 0, flags, bits, NameColumn(owner), NameColumn(group));
    AppendLineTail(out, entry, name.view(), now);
}

ShortString ListedName(const ShortString& name)
{
    ShortString shown = name;
    std::replace_if(
        shown.data(), shown.data() + shown.size(), [](char c) { return c == '\r' || c == '\n'; }, '?');
    return shown;
}

namespace
{

/// What one listing shows: the entries of a directory (all, or those a pattern fits), or the
/// one entry a path names.
struct TListed
{
    plat::TResolvedPath Dir;       // the directory whose entries are listed (not Named: none)
    ShortString DirLocal;          // its local path as the client named it, ending in "/"
    std::string Pattern;           // the names listed from it
    plat::TDiskSpelling Location;  // where the listed names lie: rights and the file columns
};

} // namespace

plat::TDiskSpelling EntryLocation(const plat::TDiskSpelling& dir, std::string_view name)
{
    plat::TDiskSpelling entry = dir;
    while (entry.Path.size() > 2 && entry.Path.back() == '/') // the drive root "C:/" is "C:"
        entry.Path.pop_back();
    entry.Existing = std::min(entry.Existing, entry.Path.size());
    if (name == ".")
        return entry;
    if (name == "..")
    {
        const std::size_t slash = entry.Path.rfind('/');
        if (slash != std::string::npos && slash >= 2)
            entry.Path.resize(slash);
        entry.Existing = std::min(entry.Existing, entry.Path.size());
        return entry;
    }
    const bool existing = entry.Existing == entry.Path.size();
    entry.Path += '/';
    entry.Path += name;
    if (existing)
        entry.Existing = entry.Path.size();
    return entry;
}


std::optional<plat::TResolvedPath> ShownLinkTarget(const ShortString& dirLocal, const plat::TDirEntry& entry,
                                                   const UserRecord& user, TShareCover& cover)
{
    plat::TResolvedPath target = plat::ResolvePath((dirLocal + entry.Name).view());
    if (!target.Exists() || (target.Info().Attr & (plat::faHidden | plat::faSystem)) ||
        !(UserShareAccess(target, user, cover) & kReachBits))
        return std::nullopt;
    return target;
}

void ListDirectory(TSessionContext& ctx, TListNames names)
{
    SessionSlot& slot = ctx.Slot;
    ShortString argument = ctx.Argument;
    const std::uint8_t flags = TakeOptions(argument, names == lnNamesOnly ? 0 : loLong);

    const ShortString path = ResolveFtpPath(slot.CurrentDir, argument, kNoTrailingSlash);
    const ShortString local = slot.CurrentDisk + (path.empty() ? ShortString("*") : path);

    // One reading of the shares file and one resolution of the path serve the whole listing.
    const std::vector<ShareRecord> shares = ReadAllShares();
    TShareCover cover(shares);
    plat::TResolvedPath target = plat::ResolvePath(local.view());
    if (!(UserShareAccess(target, slot.User, cover) & kReachBits))
    {
        Reply(ctx.Conn, 550, "No access to list directory.");
        return;
    }
    if (!ctx.Data.Ready())
    {
        ReplyDataFailure(ctx.Conn, df425);
        return;
    }
    Reply(ctx.Conn, 150,
          ShortString("Opening ") + TransferTypeName(slot.TransferType) + " mode data connection for \"/" +
              path + "\".");
    TTransferMeter meter(names == lnNamesOnly ? tkNlst : tkList);
    plat::TDataStream stream;
    if (!ctx.Data.OpenForTransfer(stream))
    {
        ReplyNoDataConnection(ctx);
        return;
    }
    if (!ProtectDataStream(ctx, stream))
        return;
    WriteUsageLog(slot, "Sent directory listing: \"" + local + "\"");

    const bool pattern = HasWildcards(local.view());
    TListed listed;
    listed.Location = target.Local();
    std::optional<plat::TDirEntry> single; // the one entry a path that is no directory names
    if (!pattern && target.IsDirectory())
    {
        listed.DirLocal = local + "/";
        listed.Pattern.assign(1, '*');
        listed.Location = EntryLocation(target.Local(), ".");
        listed.Location.Path += "/*";
        listed.Dir = std::move(target);
    }
    else if (pattern)
    {
        listed.DirLocal = DirectoryPart(local);
        listed.Pattern = std::string(local.view().substr(listed.DirLocal.size()));
        listed.Dir = plat::ResolvePath(listed.DirLocal.view());
    }
    else if (target.Exists() && !(target.Info().Attr & (plat::faHidden | plat::faSystem)))
        single = plat::DirEntryOf(target.NamedLeaf(), target.Info());

    const TListNow now = ListNow();
    // A pattern may find names that the rights rule would not let the user list by their own
    // name (a case twin of a shared directory in a directory the user cannot list): each
    // entry is then asked about. Rights on the directory itself cover every entry in it.
    const bool askEachEntry = pattern && listed.Dir.Named() &&
                              !(UserShareAccess(listed.Dir.Local(), slot.User, cover) & kReachBits);

    std::string ownerColumn;
    std::string groupColumn;
    TListBits fileBits;
    if (const ShareRecord* covering = cover.First(listed.Location))
    {
        UserRecord ownerRecord;
        GroupRecord groupRecord;
        // A record that cannot be read shows its id, and grants nothing.
        if (ReadUser(covering->OwnerUserId, ownerRecord))
        {
            ownerColumn = NameColumn(ownerRecord.UserName);
            fileBits.Owner = UserShareAccess(listed.Location, ownerRecord, cover);
        }
        else
            ownerColumn = IdColumn(covering->OwnerUserId);
        if (ReadGroup(covering->GroupId, groupRecord))
        {
            groupColumn = NameColumn(groupRecord.GroupName);
            fileBits.Group = GroupShareAccess(listed.Location, groupRecord, cover);
        }
        else
            groupColumn = IdColumn(covering->GroupId);
        fileBits.Everybody = covering->EveryoneAccess;
    }
    else
    {
        ownerColumn = NameColumn(ShortString());
        groupColumn = NameColumn(ShortString());
    }

    const TOwnEntryFilter ownEntries(listed.Dir);
    // Every file of the listing shares the head of its line; a directory has bits of its own.
    const std::string fileHead = LineHead(false, flags, fileBits, ownerColumn, groupColumn);
    const plat::TDataLimits limits = ctx.Data.Limits();
    TListingSender sender(stream, limits);
    plat::TDirSearch search;
    plat::TDirEntry entry;
    plat::TDataResult result = plat::TDataResult::drDone;
    const std::uint16_t mask = plat::kFindDirectory | ((flags & loLong) ? 0 : plat::kFindNamesOnly);
    bool found = single ? (entry = *single, true)
                        : listed.Dir.Named() && search.First(listed.Dir, listed.Pattern, mask, entry);
    for (; found && result == plat::TDataResult::drDone; found = !single && search.Next(entry))
    {
        if ((entry.Name.view().starts_with('.') && !(flags & loAll)))
            continue;
        // A link is shown as the entry it leads to, where the user may see that place.
        plat::TDiskSpelling entryLocation;
        if (entry.Link)
        {
            const std::optional<plat::TResolvedPath> shown = ShownLinkTarget(listed.DirLocal, entry, slot.User, cover);
            if (!shown)
                continue;
            entryLocation = shown->Local();
            entry = plat::DirEntryOf(entry.Name.view(), shown->Info());
        }
        else
        {
            if (!single && ownEntries.Hides(entry.Name.view()))
                continue;
            if (askEachEntry || (flags & loLong && entry.Attr & plat::faDirectory))
                entryLocation = single ? listed.Location : EntryLocation(listed.Dir.Local(), entry.Name.view());
            if (askEachEntry && !(UserShareAccess(entryLocation, slot.User, cover) & kReachBits))
                continue;
        }
        const bool directory = (entry.Attr & plat::faDirectory) != 0;
        ShortString name = ListedName(entry.Name);
        if ((flags & loClassify) && directory)
            name += "/";
        if (!(flags & loLong))
        {
            sender.Buffer() += name.view();
            sender.Buffer() += kLineEnd;
        }
        else if (directory)
        {
            entryLocation.Path += '/';
            sender.Buffer() += LineHead(true, flags, DirectoryBits(cover, entryLocation), ownerColumn, groupColumn);
            AppendLineTail(sender.Buffer(), entry, name.view(), now);
        }
        else
        {
            sender.Buffer() += fileHead;
            AppendLineTail(sender.Buffer(), entry, name.view(), now);
        }
        result = sender.Flush();
    }
    search.Close();
    if (result == plat::TDataResult::drDone)
        result = sender.Flush(true);
    ctx.Data.CloseAfterTransfer(stream);
    if (ctx.Conn.Ended())
        return;
    if (result == plat::TDataResult::drDone)
    {
        meter.Completed();
        Reply(ctx.Conn, 226, "Transfer complete.");
    }
    else
        ReplyDataFailure(ctx.Conn, df426);
}

void HandleList(TSessionContext& ctx)
{
    ListDirectory(ctx, lnLong);
}

void HandleNlst(TSessionContext& ctx)
{
    ListDirectory(ctx, lnNamesOnly);
}
