// A user's or group's share rights for a local path: the access bits of every live share that
// covers the path as it is found on disk, added up in share order.
#pragma once

#include <cstdint>
#include <span>

#include "support/short_string.hpp"

struct UserRecord;
struct GroupRecord;
struct ShareRecord;

/// Access bits of the user for a local path, OR-ed over every live share whose local path is a
/// prefix of it, in share order, stopping once r, w and x are all set; none at all for the
/// daemon's own files and directories (IsOwnFile). Both paths are compared
/// as the file operations find them on disk: where both exist the spelling on disk must match
/// exactly, so a share never covers a directory whose name differs only in letter case; parts
/// that do not exist (yet) compare ignoring the case of a-z. No separator boundary is asked for.
std::uint8_t UserShareAccess(const ShortString& localPath, const UserRecord& user);
/// The group bits that shares grant the group for a local path (same matching and early stop).
std::uint8_t GroupShareAccess(const ShortString& localPath, const GroupRecord& group);
/// UserShareAccess and GroupShareAccess over shares read before (ReadAllShares): one
/// consistent view for work that asks many questions of the shares, such as a listing.
std::uint8_t UserShareAccess(const ShortString& localPath, const UserRecord& user,
                             std::span<const ShareRecord> shares);
std::uint8_t GroupShareAccess(const ShortString& localPath, const GroupRecord& group,
                              std::span<const ShareRecord> shares);
bool HasReadAccess(const ShortString& localPath, const UserRecord& user);
bool HasWriteAccess(const ShortString& localPath, const UserRecord& user);
bool HasListAccess(const ShortString& localPath, const UserRecord& user);
bool HasNoDelete(const ShortString& localPath, const UserRecord& user);
