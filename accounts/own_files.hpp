// The daemon's own files (configuration, account files, usage log, the site script's and its
// replies' directories, the stop marker): whatever the shares grant, no client reaches them.
#pragma once

#include <string>
#include <string_view>

namespace plat
{
class TResolvedPath;
}

/// Whether a name is one file or a whole directory tree.
enum TOwnKind : bool { okFile = false, okDirectory = true };

/// Registers one of the daemon's own files or directories (a directory with everything
/// beneath it) by the name the daemon opens it with: a host path (relative ones from the
/// current directory) or a drive-letter name through the drive map. Known by where it really
/// lies, and also where a link in its place leads. Registered at start-up, before any session.
void AddOwnFile(std::string_view name, TOwnKind kind);
/// Forgets every registered name.
void ForgetOwnFiles();

/// The rule: whether the entry leaf of the host directory dir (absolute, links resolved) is
/// one of the daemon's own files or lies in one of its directories. Names compare ignoring
/// the case of a-z, so no case twin stands in for one.
bool IsOwnLocation(std::string_view dir, std::string_view leaf);

/// Whether a resolved path is one of the daemon's own files or lies in one of its directories,
/// decided on where it really lies: however it was spelt or reached, links included. A path
/// that names nothing is none; a missing entry in one of the daemon's directories is one.
bool IsOwnFile(const plat::TResolvedPath& path);
/// IsOwnFile for a drive-letter local path, resolved for the question.
bool IsOwnFile(std::string_view localPath);

/// The entries of a resolved directory: which of them are the daemon's own. Each entry costs
/// a name test.
class TOwnEntryFilter
{
public:
    explicit TOwnEntryFilter(const plat::TResolvedPath& dir);
    /// True when the entry of that name (as found on disk) is one of the daemon's own.
    bool Hides(std::string_view name) const;

private:
    bool active_ = false;
    std::string dir_;
};
