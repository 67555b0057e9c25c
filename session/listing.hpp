// Directory listings (LIST, NLST): option letters, the long-line layout and the procedure
// both commands run.
#pragma once

#include <cstdint>
#include <string>

#include <optional>
#include <string_view>

#include "accounts/share_access.hpp"
#include "platform/dir_search.hpp"
#include "platform/resolved_path.hpp"
#include "session/session_context.hpp"
#include "support/short_string.hpp"

/// Option flags of one listing, set by letters of the option words (case-sensitive).
enum TListOption : std::uint8_t {
    loAll = 0x01,       // a: names beginning with "." too
    loLong = 0x02,      // l: long lines (LIST starts with it)
    loShareBits = 0x04, // s: five access letters per role, no link column
    loColumns = 0x08,   // C: accepted, no effect
    loClassify = 0x10,  // F: "/" after directory names
};

/// Flags (added to flags) from the option words at the front of the argument: each word
/// starts with "-" and ends at a blank; the argument keeps the rest, the path.
std::uint8_t TakeOptions(ShortString& argument, std::uint8_t flags);

/// Which format a listing starts from.
enum TListNames : bool { lnLong = false, lnNamesOnly = true };

/// The owner, group and everybody access bits shown on a long line.
struct TListBits
{
    std::uint8_t Owner = 0;
    std::uint8_t Group = 0;
    std::uint8_t Everybody = 0;
};

/// The present moment in local time, read once per listing: entry dates are compared with it.
struct TListNow
{
    int Year = 1980, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
};

/// The local time now.
TListNow ListNow();

/// The date piece of a long line: " Mmm dd hh:mm " for a date that is not later than now and
/// falls in the current year or in a month of last year later than the current month;
/// " Mmm dd  yyyy " for every other date, those later than now included. Years beyond 9999
/// show 31 Dec 9999.
std::string FormatDatePiece(const plat::TDirEntry& entry, const TListNow& now);

/// Appends one long line (with CR LF) for the entry shown as name; owner and group are user
/// and group names, cut or padded to their columns.
void AppendListLine(std::string& out, const plat::TDirEntry& entry, const ShortString& name,
                    std::uint8_t flags, const TListBits& bits, const ShortString& owner,
                    const ShortString& group, const TListNow& now);

/// A name as listings send it: CR and LF, which would end the line inside the name and let
/// the rest of the name pass for a listing line of its own, each shown as "?".
ShortString ListedName(const ShortString& name);

/// The real location of an entry of a listed directory whose own real location is dir: the
/// name joined on with no lookup; "." and ".." are the directory and its parent.
plat::TDiskSpelling EntryLocation(const plat::TDiskSpelling& dir, std::string_view name);

/// An entry of a listed directory that is a symbolic link (dirLocal: the directory's local
/// path as the client named it, ending in "/"), resolved to what it leads to; nothing when
/// that names nothing, is hidden or system, or lies where the user may neither read nor list.
std::optional<plat::TResolvedPath> ShownLinkTarget(const ShortString& dirLocal, const plat::TDirEntry& entry,
                                                   const UserRecord& user, TShareCover& cover);

/// LIST (lnLong) and NLST (lnNamesOnly) with the session's argument.
void ListDirectory(TSessionContext& ctx, TListNames names);
