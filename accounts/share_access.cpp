// Share rights for a local path. The path asked about is resolved on disk once per check; a
// share's local path is resolved only when its text could cover the path at all, so a check
// costs a lookup per component of the shares that come into question, not of every share.
#include "accounts/share_access.hpp"

#include <algorithm>
#include <string_view>

#include "accounts/account_files.hpp"
#include "accounts/own_files.hpp"
#include "platform/files.hpp"
#include "support/ascii.hpp"

namespace
{

constexpr std::uint8_t kReadWriteExecute = abRead | abWrite | abExecute;

bool SameIgnoringCase(char a, char b)
{
    return AsciiUpper(a) == AsciiUpper(b);
}

/// True when the share's text is a prefix of the path's text ignoring the case of a-z: the
/// resolved forms differ from these only in letter case, so nothing else can match.
bool CouldCover(std::string_view sharePath, std::string_view path)
{
    return path.size() >= sharePath.size() &&
           std::equal(sharePath.begin(), sharePath.end(), path.begin(), SameIgnoringCase);
}

/// True when the share covers the path: a prefix, exact where both exist on disk, ignoring the
/// case of a-z where either does not.
bool SpellingCovers(const plat::TDiskSpelling& share, const plat::TDiskSpelling& path)
{
    if (path.Path.size() < share.Path.size())
        return false;
    const std::size_t exactUpTo = std::min(share.Existing, path.Existing);
    for (std::size_t i = 0; i < share.Path.size(); ++i)
    {
        const char a = share.Path[i];
        const char b = path.Path[i];
        if (i < exactUpTo ? a != b : !SameIgnoringCase(a, b))
            return false;
    }
    return true;
}

/// ORs together the rights that rightsOf gives each live share covering the path, until read,
/// write and execute are all there; nothing for the daemon's own files.
template <class RightsOf>
std::uint8_t CollectRights(const plat::TDiskSpelling& path, TShareCover& cover, RightsOf&& rightsOf)
{
    // The daemon's own files are no share's to give: every command is refused as without rights.
    if (IsOwnFile(path.Path))
        return 0;
    std::uint8_t bits = 0;
    for (std::size_t i = 0; i < cover.Shares().size(); ++i)
    {
        if (!cover.Covers(i, path))
            continue;
        bits |= rightsOf(cover.Shares()[i]);
        if ((bits & kReadWriteExecute) == kReadWriteExecute)
            break;
    }
    return bits;
}

} // namespace

TShareCover::TShareCover(std::span<const ShareRecord> shares) : shares_(shares), spellings_(shares.size())
{
}

bool TShareCover::Covers(std::size_t index, const plat::TDiskSpelling& path)
{
    const ShareRecord& share = shares_[index];
    // The spelling differs from the text only in letter case: a share whose text cannot be a
    // prefix is never looked up on disk.
    if (share.Deleted() || !CouldCover(share.LocalPath.view(), path.Path))
        return false;
    std::optional<plat::TDiskSpelling>& spelling = spellings_[index];
    if (!spelling)
        spelling = plat::DiskSpellingOf(share.LocalPath.view());
    return SpellingCovers(*spelling, path);
}

const ShareRecord* TShareCover::First(const plat::TDiskSpelling& path)
{
    for (std::size_t i = 0; i < shares_.size(); ++i)
        if (Covers(i, path))
            return &shares_[i];
    return nullptr;
}

std::uint8_t UserShareAccess(const plat::TDiskSpelling& path, const UserRecord& user, TShareCover& cover)
{
    // The shares are in memory: the group and members files are opened with no other account
    // file held.
    return CollectRights(path, cover, [&](const ShareRecord& share) {
        std::uint8_t bits = share.EveryoneAccess;
        if (share.OwnerUserId == user.Id)
            bits |= share.OwnerAccess;
        GroupRecord group;
        if (ReadGroup(share.GroupId, group) && IsMember(user.Id, group))
            bits |= share.GroupAccess;
        return bits;
    });
}

std::uint8_t UserShareAccess(const ShortString& localPath, const UserRecord& user,
                             std::span<const ShareRecord> shares)
{
    TShareCover cover(shares);
    return UserShareAccess(plat::DiskSpellingOf(localPath.view()), user, cover);
}

std::uint8_t GroupShareAccess(const ShortString& localPath, const GroupRecord& group,
                              std::span<const ShareRecord> shares)
{
    TShareCover cover(shares);
    return CollectRights(plat::DiskSpellingOf(localPath.view()), cover, [&](const ShareRecord& share) {
        return share.GroupId == group.Id ? share.GroupAccess : std::uint8_t{0};
    });
}

std::uint8_t UserShareAccess(const ShortString& localPath, const UserRecord& user)
{
    return UserShareAccess(localPath, user, ReadAllShares());
}

std::uint8_t GroupShareAccess(const ShortString& localPath, const GroupRecord& group)
{
    return GroupShareAccess(localPath, group, ReadAllShares());
}

bool HasReadAccess(const ShortString& localPath, const UserRecord& user)
{
    return UserShareAccess(localPath, user) & abRead;
}

bool HasWriteAccess(const ShortString& localPath, const UserRecord& user)
{
    return UserShareAccess(localPath, user) & abWrite;
}

bool HasListAccess(const ShortString& localPath, const UserRecord& user)
{
    return UserShareAccess(localPath, user) & abView;
}

bool HasNoDelete(const ShortString& localPath, const UserRecord& user)
{
    return UserShareAccess(localPath, user) & abNoDelete;
}
