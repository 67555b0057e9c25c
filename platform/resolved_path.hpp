// A drive-letter local path resolved once for a command: the drive, the spelling on disk, the
// real location with every symbolic link followed, the directory that holds the final entry
// held open, and that entry's attributes. Rights are decided on it and the command acts on
// it, so nothing swapped in between the check and the act changes what is acted on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace plat
{

struct TDriveRoot;

/// How a symbolic link that leads out of its drive's mapped directory is taken.
enum TLinkReach : bool
{
    lrStayOnDrive = false, // such a link names nothing
    lrLeaveDrive = true,   // followed; rights past it are those of the link's own location
};
/// Set at start-up, before any session.
void SetLinkReach(TLinkReach reach);
TLinkReach LinkReach();

class TResolvedPath
{
public:
    TResolvedPath() = default;
    TResolvedPath(TResolvedPath&& other) noexcept;
    TResolvedPath& operator=(TResolvedPath&& other) noexcept;
    TResolvedPath(const TResolvedPath&) = delete;
    TResolvedPath& operator=(const TResolvedPath&) = delete;
    ~TResolvedPath();

    /// feOk when the directory that holds (or would hold) the final entry was found; else why
    /// the path names nothing: no such drive, a NUL byte, "..", a missing directory on the
    /// way, a link that leaves the drive, a link whose target is missing, too many links.
    TFileError Error() const { return error_; }
    bool Named() const { return error_ == feOk; }
    /// The final entry exists; it is never a link (links are followed).
    bool Exists() const { return exists_; }
    /// What the final entry is (valid when Exists).
    const THostFileInfo& Info() const { return info_; }
    bool IsDirectory() const { return exists_ && (info_.Attr & faDirectory); }
    /// The path is its drive's root directory.
    bool DriveRoot() const { return driveRoot_; }
    /// A symbolic link was followed on the way.
    bool CrossedLink() const { return crossedLink_; }

    /// The drive-letter path that share rights are decided on: the real location spelt as on
    /// disk (drive letter upper-case), the part that does not exist as the caller wrote it.
    /// Past a link that leaves the drive (when that is allowed): the link's own location with
    /// the rest of the caller's path.
    const TDiskSpelling& Local() const { return local_; }
    /// Where the final entry really lies: its directory (absolute, no links) and its name as
    /// found on disk (the caller's spelling when it is missing; empty for a drive root).
    const std::string& HostDir() const { return hostDir_; }
    const std::string& Leaf() const { return leaf_; }
    /// The last component of the caller's path as found on disk (the name a listing shows).
    const std::string& NamedLeaf() const { return namedLeaf_; }

    /// For the platform layer: the descriptor of HostDir (-1 when not Named).
    int DirectoryFd() const { return dirFd_; }

private:
    friend class TPathWalk;
    friend TResolvedPath ResolvePath(std::string_view localPath);
    friend TResolvedPath SiblingOf(const TResolvedPath& path, std::string_view leaf);
    void Reset();

    TFileError error_ = feFileNotFound;
    bool exists_ = false;
    bool driveRoot_ = false;
    bool crossedLink_ = false;
    THostFileInfo info_;
    TDiskSpelling local_;
    std::string hostDir_;
    std::string leaf_;
    std::string namedLeaf_;
    int dirFd_ = -1;
    bool ownsDirFd_ = false;
    std::shared_ptr<const TDriveRoot> root_; // keeps a borrowed drive descriptor open
};

/// Resolves a drive-letter local path ("C:/pub/a.txt"). Components are found as the file
/// operations find them (exact first, else ignoring ASCII case), "." is skipped and ".."
/// names nothing. Costs one directory lookup for the path when no link and no other letter
/// case is on the way; else a lookup per component.
TResolvedPath ResolvePath(std::string_view localPath);

/// Between a resolution and the act on it: lets a test swap entries in between. Null (the
/// default) calls nothing.
using TResolveSeam = void (*)(const TResolvedPath& path);
void SetResolveSeamForTest(TResolveSeam seam);
/// Calls the seam, if any: the acts call it first.
void ResolveSeam(const TResolvedPath& path);

// ---- acts on a resolved path ------------------------------------------------------------

/// Deletes the file the path names (not a directory); the rules of DeleteFileByName.
TFileError DeleteFile(const TResolvedPath& path);
/// Creates the directory the path names (missing, in any letter case).
TFileError MakeDirectory(const TResolvedPath& path);
/// Removes the empty directory the path names.
TFileError RemoveDirectory(const TResolvedPath& path);
/// Moves the entry from names to the missing name to names; never replaces an existing one.
/// Both must be on the same file system.
TFileError RenameEntry(const TResolvedPath& from, const TResolvedPath& to);
/// The entry leaf (a plain name) in the directory that path's entry lies in, held through the
/// same directory: no lookup, and Exists is false whatever is there (a create finds out).
TResolvedPath SiblingOf(const TResolvedPath& path, std::string_view leaf);
/// Moves the file from names over the file to names in one step (an existing one is replaced),
/// for a complete upload taking the place of the old file.
TFileError ReplaceEntry(const TResolvedPath& from, const TResolvedPath& to);
/// Sets the last-write time of the entry the path names (seconds since the epoch, UTC).
TFileError SetModifiedTime(const TResolvedPath& path, std::int64_t seconds);

} // namespace plat
