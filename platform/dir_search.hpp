// Directory search (first/next/close): a pattern in the last component, an attribute mask,
// entries sorted by name ignoring case, "." and ".." outside a drive root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "support/short_string.hpp"

namespace plat
{

/// Attribute mask bits: hidden, system and directory entries are returned only when their
/// bit is present; normal, read-only and archived files always.
constexpr std::uint16_t kFindHidden = 0x02;
constexpr std::uint16_t kFindSystem = 0x04;
constexpr std::uint16_t kFindDirectory = 0x10;
/// Only directories are returned (directory tests).
constexpr std::uint16_t kFindMustBeDirectory = 0x1000;
/// Only regular files are returned: no directory, FIFO, socket or device node (what a download
/// can send).
constexpr std::uint16_t kFindRegularOnly = 0x2000;
/// Searches of a resolved directory: what a names-only listing needs, the entry's type from
/// the directory read and its stored attributes, no size and no time.
constexpr std::uint16_t kFindNamesOnly = 0x4000;

class TResolvedPath;

struct TDirEntry
{
    ShortString Name;
    std::int64_t Size = 0;
    // Last-write time, local time; years before 1980 show as 1980.
    int Year = 1980, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
    std::uint8_t Attr = 0;
    /// A symbolic link (searches of a resolved directory only): nothing else is known of it;
    /// what it leads to is for the caller to resolve.
    bool Link = false;
    std::int64_t ModifiedTime = 0; // the same last-write time, seconds since the epoch
    /// Which file it is (searches of a resolved directory with sizes and times only).
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
};

/// The entry a search would hand out for a name with these attributes.
TDirEntry DirEntryOf(std::string_view name, const THostFileInfo& info);

/// One search. Reads and sorts the directory on First; Next hands out the entries.
class TDirSearch
{
public:
    /// True when at least one entry matches; entry is the first of them.
    bool First(std::string_view namePattern, std::uint16_t attrMask, TDirEntry& entry);
    /// The entries of the directory a resolved path names whose names fit the pattern (the
    /// last-component rules above), read through the directory the resolution holds. No link
    /// is followed: a link is an entry of its own, marked Link, whatever the mask.
    bool First(const TResolvedPath& dir, std::string_view pattern, std::uint16_t attrMask, TDirEntry& entry);
    /// The next matching entry; false after the last.
    bool Next(TDirEntry& entry);
    void Close();

    /// What the search keeps of one entry until Next hands it out: a few words instead of a
    /// full TDirEntry, so reading and sorting a large directory moves little memory.
    struct TFound
    {
        std::string Name;
        std::int64_t Size = 0;
        std::int64_t ModifiedTime = 0; // seconds since the epoch
        std::uint8_t Attr = 0;
        bool Link = false;
        std::uint64_t Device = 0;
        std::uint64_t Inode = 0;
    };

private:
    std::vector<TFound> found_;
    std::size_t next_ = 0;
};

} // namespace plat
