// A user's or group's share rights for a local path: the access bits of every live share that
// covers the path as it is found on disk, added up in share order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/files.hpp"
#include "support/short_string.hpp"

namespace plat
{
class TResolvedPath;
}

struct UserRecord;
struct GroupRecord;
struct ShareRecord;

/// Access bits of the user for a local path, OR-ed over every live share whose local path is a
/// prefix of it, in share order, stopping once r, w and x are all set; none at all for the
/// daemon's own files and directories (IsOwnFile). Both paths are compared where they really
/// lie (every symbolic link resolved, see plat::ResolvePath) and as the file operations find
/// them on disk: where both exist the spelling on disk must match exactly, so a share never
/// covers a directory whose name differs only in letter case; parts that do not exist (yet)
/// compare ignoring the case of a-z. No separator boundary is asked for.
std::uint8_t UserShareAccess(const ShortString& localPath, const UserRecord& user);
/// The group bits that shares grant the group for a local path (same matching and early stop).
std::uint8_t GroupShareAccess(const ShortString& localPath, const GroupRecord& group);
/// UserShareAccess and GroupShareAccess over shares read before (ReadAllShares): one
/// consistent view for work that asks many questions of the shares, such as a listing.
std::uint8_t UserShareAccess(const ShortString& localPath, const UserRecord& user,
                             std::span<const ShareRecord> shares);
std::uint8_t GroupShareAccess(const ShortString& localPath, const GroupRecord& group,
                              std::span<const ShareRecord> shares);

/// The cover test of the rights above over shares read before, with each share's local path
/// looked up on disk at most once: for work that asks about many paths, such as a listing.
/// The shares must outlive it.
class TShareCover
{
public:
    explicit TShareCover(std::span<const ShareRecord> shares);
    std::span<const ShareRecord> Shares() const { return shares_; }
    /// Whether shares[index] is live and covers the real location (TResolvedPath::Local).
    bool Covers(std::size_t index, const plat::TDiskSpelling& path);
    /// The first live share that covers the path, or nothing.
    const ShareRecord* First(const plat::TDiskSpelling& path);

private:
    std::span<const ShareRecord> shares_;
    std::vector<std::optional<plat::TDiskSpelling>> spellings_; // looked up when first needed
};

/// The share rights of a real location (TResolvedPath::Local) over the cover's shares, with no
/// own-files rule: for entries of a directory already checked, such as a listing's.
std::uint8_t UserShareAccess(const plat::TDiskSpelling& path, const UserRecord& user, TShareCover& cover);
std::uint8_t GroupShareAccess(const plat::TDiskSpelling& path, const GroupRecord& group, TShareCover& cover);

/// The user's rights on a resolved path: none for the daemon's own files (IsOwnFile), else the
/// bits of the shares covering its real location. The shares are read afresh, or come from a
/// cover over shares read before.
std::uint8_t UserShareAccess(const plat::TResolvedPath& path, const UserRecord& user);
std::uint8_t UserShareAccess(const plat::TResolvedPath& path, const UserRecord& user, TShareCover& cover);

bool HasReadAccess(const ShortString& localPath, const UserRecord& user);
bool HasWriteAccess(const ShortString& localPath, const UserRecord& user);
bool HasListAccess(const ShortString& localPath, const UserRecord& user);
bool HasNoDelete(const ShortString& localPath, const UserRecord& user);
