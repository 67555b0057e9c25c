// The daemon's own files, known by where they really lie, and the one rule that tells whether
// a location is one of them.
#include "accounts/own_files.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/files.hpp"
#include "platform/resolved_path.hpp"
#include "support/ascii.hpp"

namespace
{

/// One own file or directory: the entry leaf of the resolved directory Dir.
struct TOwnName
{
    std::string Dir;
    std::string Leaf;
    TOwnKind Kind = okFile;
};

/// Filled at start-up before any session thread exists, only read afterwards.
std::vector<TOwnName>& OwnNames()
{
    static std::vector<TOwnName> names;
    return names;
}

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

/// An absolute resolved path split into its directory and last component.
TOwnName Split(const std::string& path, TOwnKind kind)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {path, {}, kind};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1), kind};
}

/// True when dir is the directory own.Dir/own.Leaf or lies beneath it.
bool InOwnDirectory(std::string_view dir, const TOwnName& own)
{
    std::string_view rest = dir;
    if (own.Dir != "/")
    {
        if (!rest.starts_with(own.Dir) || rest.size() == own.Dir.size() || rest[own.Dir.size()] != '/')
            return false;
        rest.remove_prefix(own.Dir.size());
    }
    if (!rest.starts_with('/'))
        return false;
    rest.remove_prefix(1);
    return SameIgnoringCase(rest.substr(0, rest.find('/')), own.Leaf);
}

} // namespace

void AddOwnFile(std::string_view name, TOwnKind kind)
{
    const std::optional<std::string> host = plat::HostPathOf(name);
    if (!host)
        return;
    const plat::TRealLocation where = plat::RealLocationOf(*host);
    if (where.Leaf.empty())
        return; // a root directory is nobody's own file
    OwnNames().push_back({where.Dir, where.Leaf, kind});
    if (where.Target)
        OwnNames().push_back(Split(*where.Target, kind));
}

void ForgetOwnFiles()
{
    OwnNames().clear();
}

bool IsOwnLocation(std::string_view dir, std::string_view leaf)
{
    return std::ranges::any_of(OwnNames(), [&](const TOwnName& own) {
        return (dir == own.Dir && SameIgnoringCase(leaf, own.Leaf)) ||
               (own.Kind == okDirectory && InOwnDirectory(dir, own));
    });
}

bool IsOwnFile(const plat::TResolvedPath& path)
{
    if (OwnNames().empty() || !path.Named())
        return false;
    if (!path.DriveRoot())
        return IsOwnLocation(path.HostDir(), path.Leaf());
    // A drive's root: the host root is nobody's own file.
    const TOwnName split = Split(path.HostDir(), okFile);
    return !split.Leaf.empty() && IsOwnLocation(split.Dir, split.Leaf);
}

bool IsOwnFile(std::string_view localPath)
{
    if (OwnNames().empty())
        return false;
    return IsOwnFile(plat::ResolvePath(localPath));
}

TOwnEntryFilter::TOwnEntryFilter(const plat::TResolvedPath& dir)
{
    if (OwnNames().empty() || !dir.IsDirectory())
        return;
    dir_ = dir.DriveRoot() ? dir.HostDir() : plat::JoinHostPath(dir.HostDir(), dir.Leaf());
    active_ = true;
}

bool TOwnEntryFilter::Hides(std::string_view name) const
{
    return active_ && IsOwnLocation(dir_, name);
}
