// LIST and NLST: the entries of a directory, a pattern or one file sent over the data
// connection, as ls -l style lines with the covering share's owner, group and access bits,
// or as bare names.
#include <algorithm>
#include <array>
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
#include "session/commands.hpp"
#include "session/listing.hpp"
#include "session/paths.hpp"
#include "session/replies.hpp"
#include "session/slot_table.hpp"
#include "session/transfer_type.hpp"
#include "support/file_helpers.hpp"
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

/// The path with its last component taken off ("a/b/c" gives "a/b", "c" gives "").
ShortString WithoutLastComponent(const ShortString& path)
{
    const std::size_t slash = path.view().rfind('/');
    return slash == std::string_view::npos ? ShortString() : path.Substr(0, slash);
}

/// The local paths of the entries of one listed directory, spelt as on disk. The directory is
/// looked up once; an entry's name comes from the directory itself, so its path is the
/// directory's spelling and the name, with no lookup per entry ("." and ".." are resolved).
class TEntryPaths
{
public:
    TEntryPaths(const ShortString& disk, const ShortString& listedDir)
        : disk_(disk), listedDir_(listedDir), dir_(plat::DiskSpellingOf((disk + listedDir).view()))
    {
        while (dir_.Path.size() > 2 && dir_.Path.back() == '/') // the drive root "C:/" is "C:"
            dir_.Path.pop_back();
        found_ = dir_.Existing == dir_.Path.size();
    }

    /// The entry's local path, without a trailing "/".
    plat::TDiskSpelling Of(std::string_view name) const
    {
        if (!found_ || name == "." || name == "..")
        {
            PathValue entryPath{pfSlashForm, listedDir_};
            ApplyFtpPath(entryPath, ShortString(name));
            return plat::DiskSpellingOf((disk_ + entryPath.Path).view());
        }
        plat::TDiskSpelling entry = dir_;
        entry.Path += '/';
        entry.Path += name;
        entry.Existing = entry.Path.size();
        return entry;
    }

private:
    ShortString disk_;
    ShortString listedDir_;
    plat::TDiskSpelling dir_;
    bool found_ = false;
};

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
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    return {today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, today.tm_hour, today.tm_min, today.tm_sec};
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

void ListDirectory(TSessionContext& ctx, TListNames names)
{
    SessionSlot& slot = ctx.Slot;
    ShortString argument = ctx.Argument;
    const std::uint8_t flags = TakeOptions(argument, names == lnNamesOnly ? 0 : loLong);

    const ShortString path = ResolveFtpPath(slot.CurrentDir, argument, kNoTrailingSlash);
    ShortString local = slot.CurrentDisk + (path.empty() ? ShortString("*") : path);

    // One reading of the shares file serves the whole listing.
    const std::vector<ShareRecord> shares = ReadAllShares();
    if (!(UserShareAccess(local, slot.User, shares) & (abRead | abView)))
    {
        Reply(ctx.Conn, 550, "No access to list directory.");
        return;
    }
    if (!ctx.Data.Ready())
    {
        SendReplyLine(ctx.Conn, ReplyEntry(425));
        return;
    }
    Reply(ctx.Conn, 150,
          ShortString("Opening ") + TransferTypeName(slot.TransferType) + " mode data connection for \"/" +
              path + "\".");
    plat::TDataStream stream;
    if (!ctx.Data.OpenForTransfer(stream))
    {
        if (!ctx.Conn.Ended())
            SendReplyLine(ctx.Conn, ReplyEntry(425));
        return;
    }
    WriteUsageLog(slot, "Sent directory listing: \"" + local + "\"");

    ShortString listedDir = WithoutLastComponent(path);
    const bool pattern = HasWildcards(local.view());
    if (!pattern && DirExists(local))
    {
        local += "/*";
        listedDir = path;
    }

    const TListNow now = ListNow();
    TShareCover cover(shares);
    const TEntryPaths entryPaths(slot.CurrentDisk, listedDir);

    // A pattern may find names that the rights rule would not let the user list by their own
    // name (a case twin of a shared directory in a directory the user cannot list): each
    // entry is then asked about. Rights on the directory itself cover every entry in it.
    const bool askEachEntry =
        pattern && !(UserShareAccess(plat::DiskSpellingOf((slot.CurrentDisk + listedDir).view()), slot.User, cover) &
                     kReachBits);

    std::string ownerColumn;
    std::string groupColumn;
    TListBits fileBits;
    if (const ShareRecord* covering = cover.First(plat::DiskSpellingOf(local.view())))
    {
        UserRecord ownerRecord;
        GroupRecord groupRecord;
        // A record that cannot be read shows its id, and grants nothing.
        if (ReadUser(covering->OwnerUserId, ownerRecord))
        {
            ownerColumn = NameColumn(ownerRecord.UserName);
            fileBits.Owner = UserShareAccess(local, ownerRecord, shares);
        }
        else
            ownerColumn = IdColumn(covering->OwnerUserId);
        if (ReadGroup(covering->GroupId, groupRecord))
        {
            groupColumn = NameColumn(groupRecord.GroupName);
            fileBits.Group = GroupShareAccess(local, groupRecord, shares);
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

    const TOwnEntryFilter ownEntries(local.view());
    // Every file of the listing shares the head of its line; a directory has bits of its own.
    const std::string fileHead = LineHead(false, flags, fileBits, ownerColumn, groupColumn);
    const plat::TDataLimits limits = ctx.Data.Limits();
    TListingSender sender(stream, limits);
    plat::TDirSearch search;
    plat::TDirEntry entry;
    plat::TDataResult result = plat::TDataResult::drDone;
    for (bool found = search.First(local.view(), plat::kFindDirectory, entry);
         found && result == plat::TDataResult::drDone; found = search.Next(entry))
    {
        const bool directory = (entry.Attr & plat::faDirectory) != 0;
        ShortString name = ListedName(entry.Name);
        if ((flags & loClassify) && directory)
            name += "/";
        if ((name.view().starts_with('.') && !(flags & loAll)) || ownEntries.Hides(entry.Name.view()))
            continue;
        if (askEachEntry && !(UserShareAccess(entryPaths.Of(entry.Name.view()), slot.User, cover) & kReachBits))
            continue;
        if (!(flags & loLong))
        {
            sender.Buffer() += name.view();
            sender.Buffer() += kLineEnd;
        }
        else if (directory)
        {
            plat::TDiskSpelling entryPath = entryPaths.Of(entry.Name.view());
            entryPath.Path += '/';
            sender.Buffer() += LineHead(true, flags, DirectoryBits(cover, entryPath), ownerColumn, groupColumn);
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
        Reply(ctx.Conn, 226, "Transfer complete.");
    else
        SendReplyLine(ctx.Conn, ReplyEntry(426));
}

void HandleList(TSessionContext& ctx)
{
    ListDirectory(ctx, lnLong);
}

void HandleNlst(TSessionContext& ctx)
{
    ListDirectory(ctx, lnNamesOnly);
}
