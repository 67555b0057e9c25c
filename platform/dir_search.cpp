// Directory search: the names of one directory that fit a pattern and an attribute mask,
// read and sorted once on First and handed out one by one.
#include "platform/dir_search.hpp"
#include "support/ascii.hpp"

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/drive_root.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "platform/resolved_path.hpp"
#include "support/wildmatch.hpp"

namespace plat
{

namespace
{

constexpr int kFirstYear = 1980;

/// Whole-name match with "*" and "?" ignoring ASCII case; "*" alone matches every name, else an
/// empty name or pattern matches nothing. Two pointers and one backtrack point (the latest "*"),
/// so the work is at most name length times pattern length whatever the client's pattern.
bool MatchNoCase(std::string_view name, std::string_view pattern)
{
    return WildMatchWith(name, pattern, [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); });
}

/// Pattern match ignoring ASCII case. A pattern ending in ".*" also takes names without any dot,
/// as the old file systems did, so "*.*" is every name.
bool PatternMatches(std::string_view name, std::string_view pattern)
{
    if (MatchNoCase(name, pattern))
        return true;
    if (pattern.size() > 2 && pattern.ends_with(".*") && name.find('.') == std::string_view::npos)
        return MatchNoCase(name, pattern.substr(0, pattern.size() - 2));
    return false;
}

bool AttrAllowed(std::uint8_t attr, std::uint16_t mask)
{
    const bool isDir = (attr & faDirectory) != 0;
    if (mask & kFindMustBeDirectory)
        return isDir;
    if (isDir && !(mask & kFindDirectory))
        return false;
    if ((attr & faHidden) && !(mask & kFindHidden))
        return false;
    if ((attr & faSystem) && !(mask & kFindSystem))
        return false;
    return true;
}

/// The entry that info describes, shown as name, when the mask lets it through.
std::optional<TDirSearch::TFound> FoundOf(std::string name, const std::optional<THostFileInfo>& info,
                                          std::uint16_t mask)
{
    if (!info || !AttrAllowed(info->Attr, mask) || ((mask & kFindRegularOnly) && !info->Regular))
        return std::nullopt;
    TDirSearch::TFound found;
    found.Name = std::move(name);
    found.Attr = info->Attr;
    // Directory entries carry no size of their own, as on the old file systems.
    found.Size = (info->Attr & faDirectory) ? 0 : info->Size;
    found.ModifiedTime = info->ModifiedTime;
    found.Device = info->Device;
    found.Inode = info->Inode;
    return found;
}

/// The entry as handed out: the last-write time in local time, years before 1980 as 1980.
void FillEntry(const TDirSearch::TFound& found, TDirEntry& entry)
{
    entry = TDirEntry{};
    entry.Name = ShortString(found.Name);
    entry.Attr = found.Attr;
    entry.Size = found.Size;
    entry.Link = found.Link;
    entry.ModifiedTime = found.ModifiedTime;
    entry.Device = found.Device;
    entry.Inode = found.Inode;
    const std::time_t when = static_cast<std::time_t>(found.ModifiedTime);
    TLocalTime local;
    if (LocalTime(when, local))
    {
        entry.Year = std::max(local.Year, kFirstYear);
        entry.Month = local.Month;
        entry.Day = local.Day;
        entry.Hour = local.Hour;
        entry.Minute = local.Minute;
        entry.Second = local.Second;
    }
}

/// Order by name ignoring ASCII case; names equal that way fall back to byte order.
bool NameBefore(const TDirSearch::TFound& a, const TDirSearch::TFound& b)
{
    const std::string_view x = a.Name;
    const std::string_view y = b.Name;
    const auto cmp =
        std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
            return static_cast<unsigned char>(AsciiUpper(p)) <=> static_cast<unsigned char>(AsciiUpper(q));
        });
    if (cmp != 0)
        return cmp < 0;
    return x < y;
}

} // namespace

TDirEntry DirEntryOf(std::string_view name, const THostFileInfo& info)
{
    TDirEntry entry;
    if (auto found = FoundOf(std::string(name), info, kFindDirectory | kFindHidden | kFindSystem))
        FillEntry(*found, entry);
    return entry;
}

bool TDirSearch::First(std::string_view namePattern, std::uint16_t attrMask, TDirEntry& entry)
{
    Close();
    if (namePattern.find('\0') != std::string_view::npos)
        return false;

    // The pattern is the last component; what comes before it names the directory.
    const bool driveForm = namePattern.size() >= 2 && namePattern[1] == ':';
    const std::size_t slash = namePattern.rfind('/');
    std::string_view dirPart;
    std::string_view pattern;
    if (slash != std::string_view::npos)
    {
        dirPart = namePattern.substr(0, slash + 1);
        pattern = namePattern.substr(slash + 1);
    }
    else if (driveForm)
    {
        dirPart = namePattern.substr(0, 2);
        pattern = namePattern.substr(2);
    }
    else
    {
        dirPart = ".";
        pattern = namePattern;
    }
    if (pattern.empty())
        return false;

    if (!HasWildcards(pattern))
    {
        // One name: the lookup finds it in any letter case and reports it as spelled on disk.
        auto resolved = ResolveName(namePattern);
        if (!resolved)
            return false;
        const std::string_view shown = pattern == "." ? pattern : std::string_view(resolved->Leaf);
        if (auto one = FoundOf(std::string(shown.empty() ? pattern : shown), QueryHostFile(resolved->Path),
                               attrMask))
            found_.push_back(std::move(*one));
    }
    else
    {
        auto dir = ResolveName(dirPart);
        if (!dir)
            return false;
        auto names = ReadDirectoryNames(dir->Path);
        if (!names)
            return false;
        if (!dir->DriveRoot)
        {
            names->push_back(".");
            names->push_back("..");
        }
        found_.reserve(names->size());
        const THostDirectory host(dir->Path);
        for (auto& name : *names)
        {
            if (!PatternMatches(name, pattern))
                continue;
            auto info = host.Query(name);
            if (auto one = FoundOf(std::move(name), info, attrMask))
                found_.push_back(std::move(*one));
        }
        std::sort(found_.begin(), found_.end(), NameBefore);
    }
    return Next(entry);
}

bool TDirSearch::First(const TResolvedPath& dir, std::string_view pattern, std::uint16_t attrMask,
                       TDirEntry& entry)
{
    Close();
    if (!dir.IsDirectory() || pattern.empty() || pattern.find('\0') != std::string_view::npos)
        return false;
    ResolveSeam(dir);
    const int fd = openat(dir.DirectoryFd(), dir.DriveRoot() ? "." : dir.Leaf().c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* const stream = fdopendir(fd);
    if (!stream)
    {
        close(fd);
        return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, closedir);
    const std::string host = dir.DriveRoot() ? dir.HostDir() : JoinHostPath(dir.HostDir(), dir.Leaf());
    const bool namesOnly = (attrMask & kFindNamesOnly) != 0;
    while (const dirent* e = readdir(stream))
    {
        std::string name(e->d_name);
        if (dir.DriveRoot() && (name == "." || name == ".."))
            continue;
        if (!PatternMatches(name, pattern))
            continue;
        unsigned char type = e->d_type;
        THostFileInfo info;
        if (type == DT_UNKNOWN || (!namesOnly && type != DT_LNK))
        {
            struct stat st;
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISLNK(st.st_mode))
                type = DT_LNK;
            else
            {
                info.Attr = EntryAttr(fd, host, name, st);
                info.Size = static_cast<std::int64_t>(st.st_size);
                info.ModifiedTime = static_cast<std::int64_t>(st.st_mtime);
                info.Regular = S_ISREG(st.st_mode);
                info.Device = static_cast<std::uint64_t>(st.st_dev);
                info.Inode = static_cast<std::uint64_t>(st.st_ino);
                type = DT_UNKNOWN; // known now
            }
        }
        else if (type != DT_LNK)
        {
            info.Attr = static_cast<std::uint8_t>(StoredEntryAttr(fd, host, name) | (type == DT_DIR ? faDirectory : 0));
            info.Regular = type == DT_REG;
        }
        if (type == DT_LNK)
        {
            TFound link;
            link.Name = std::move(name);
            link.Link = true;
            found_.push_back(std::move(link));
            continue;
        }
        if (auto one = FoundOf(std::move(name), info, attrMask))
            found_.push_back(std::move(*one));
    }
    std::sort(found_.begin(), found_.end(), NameBefore);
    return Next(entry);
}

bool TDirSearch::Next(TDirEntry& entry)
{
    if (next_ >= found_.size())
        return false;
    FillEntry(found_[next_++], entry);
    return true;
}

void TDirSearch::Close()
{
    found_.clear();
    found_.shrink_to_fit();
    next_ = 0;
}

} // namespace plat
