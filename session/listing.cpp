// LIST and NLST: the entries of a directory, a pattern or one file sent over the data
// connection, as ls -l style lines with the covering share's owner, group and access bits,
// or as bare names.
#include <array>
#include <charconv>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_files.hpp"
#include "accounts/own_files.hpp"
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

/// Upper-cased with the FTP folding, for the listing's share prefix tests.
bool NordicPrefix(const ShortString& sharePath, const ShortString& upperPath)
{
    const ShortString upperShare = StrUpperNordic(sharePath);
    return upperPath.view().starts_with(upperShare.view());
}

/// The first live share whose local path is a prefix of path (letter case aside).
const ShareRecord* CoveringShare(std::span<const ShareRecord> shares, const ShortString& path)
{
    const ShortString upperPath = StrUpperNordic(path);
    for (const ShareRecord& share : shares)
        if (!share.Deleted() && NordicPrefix(share.LocalPath, upperPath))
            return &share;
    return nullptr;
}

/// The owner, group and everybody bits of a directory entry: each role's bits OR-ed over
/// every live share that covers the entry's path.
TListBits DirectoryBits(std::span<const ShareRecord> shares, const ShortString& entryPath)
{
    TListBits bits;
    const ShortString upperPath = StrUpperNordic(entryPath);
    for (const ShareRecord& share : shares)
    {
        if (share.Deleted() || !NordicPrefix(share.LocalPath, upperPath))
            continue;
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

/// The date piece (see FormatDatePiece) appended to out.
void AppendDatePiece(std::string& out, const plat::TDirEntry& entry, int currentYear, int currentMonth)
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
    const bool recent = year == currentYear || (year == currentYear - 1 && currentMonth < month);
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

/// The front of a long line, up to the size column: type letter, access letters, link count
/// (without -s), owner and group. The same for every file of one listing, so it is made once.
std::string LineHead(bool directory, std::uint8_t flags, const TListBits& bits, const ShortString& owner,
                     const ShortString& group)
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
    out += StrFit(owner, kNameWidth).view(); // owner, cut or padded to 8
    out += ' ';
    out += StrFit(group, kNameWidth).view(); // group, cut or padded to 8
    out += ' ';
    return out;
}

/// The rest of a long line after its head: size, date piece, name and CR LF.
void AppendLineTail(std::string& out, const plat::TDirEntry& entry, std::string_view name, int currentYear,
                    int currentMonth)
{
    std::array<char, 24> size; // never cut: clients parse it
    const auto end = std::to_chars(size.data(), size.data() + size.size(), entry.Size).ptr;
    const auto length = static_cast<std::size_t>(end - size.data());
    if (length < kSizeWidth)
        out.append(kSizeWidth - length, ' ');
    out.append(size.data(), length);
    AppendDatePiece(out, entry, currentYear, currentMonth);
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

std::string FormatDatePiece(const plat::TDirEntry& entry, int currentYear, int currentMonth)
{
    std::string piece;
    AppendDatePiece(piece, entry, currentYear, currentMonth);
    return piece;
}

void AppendListLine(std::string& out, const plat::TDirEntry& entry, const ShortString& name,
                    std::uint8_t flags, const TListBits& bits, const ShortString& owner,
                    const ShortString& group, int currentYear, int currentMonth)
{
    out += LineHead((entry.Attr & plat::faDirectory) != 0, flags, bits, owner, group);
    AppendLineTail(out, entry, name.view(), currentYear, currentMonth);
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
    if (!HasWildcards(local.view()) && DirExists(local))
    {
        local += "/*";
        listedDir = path;
    }

    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    const int currentYear = today.tm_year + 1900;
    const int currentMonth = today.tm_mon + 1;

    ShortString owner;
    ShortString group;
    TListBits fileBits;
    if (const ShareRecord* covering = CoveringShare(shares, local))
    {
        UserRecord ownerRecord;
        GroupRecord groupRecord;
        // A record that cannot be read leaves its column empty, and grants nothing.
        if (ReadUser(covering->OwnerUserId, ownerRecord))
        {
            owner = ownerRecord.UserName;
            fileBits.Owner = UserShareAccess(local, ownerRecord, shares);
        }
        if (ReadGroup(covering->GroupId, groupRecord))
        {
            group = groupRecord.GroupName;
            fileBits.Group = GroupShareAccess(local, groupRecord, shares);
        }
        fileBits.Everybody = covering->EveryoneAccess;
    }

    const TOwnEntryFilter ownEntries(local.view());
    // Every file of the listing shares the head of its line; a directory has bits of its own.
    const std::string fileHead = LineHead(false, flags, fileBits, owner, group);
    const plat::TDataLimits limits = ctx.Data.Limits();
    TListingSender sender(stream, limits);
    plat::TDirSearch search;
    plat::TDirEntry entry;
    plat::TDataResult result = plat::TDataResult::drDone;
    for (bool found = search.First(local.view(), plat::kFindDirectory, entry);
         found && result == plat::TDataResult::drDone; found = search.Next(entry))
    {
        const bool directory = (entry.Attr & plat::faDirectory) != 0;
        ShortString name = entry.Name;
        if ((flags & loClassify) && directory)
            name += "/";
        if ((name.view().starts_with('.') && !(flags & loAll)) || ownEntries.Hides(entry.Name.view()))
            continue;
        if (!(flags & loLong))
        {
            sender.Buffer() += name.view();
            sender.Buffer() += kLineEnd;
        }
        else if (directory)
        {
            PathValue entryPath{pfSlashForm | pfTrailingSlash, listedDir};
            NormalizePath(entryPath);
            ApplyFtpPath(entryPath, entry.Name);
            ShortString entryLocal = slot.CurrentDisk + entryPath.Path;
            if (!entryLocal.view().ends_with('/'))
                entryLocal += "/";
            AppendListLine(sender.Buffer(), entry, name, flags, DirectoryBits(shares, entryLocal), owner,
                           group, currentYear, currentMonth);
        }
        else
        {
            sender.Buffer() += fileHead;
            AppendLineTail(sender.Buffer(), entry, name.view(), currentYear, currentMonth);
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
