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
bool Covers(const plat::TDiskSpelling& share, const plat::TDiskSpelling& path)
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

/// Resolves the path asked about once, then tells for each share's local path whether it
/// covers it.
class TCoverTest
{
public:
    explicit TCoverTest(const ShortString& localPath)
        : text_(localPath.view()), path_(plat::DiskSpellingOf(localPath.view()))
    {
    }
    bool CoveredBy(const ShortString& sharePath) const
    {
        return CouldCover(sharePath.view(), text_) && Covers(plat::DiskSpellingOf(sharePath.view()), path_);
    }

private:
    std::string_view text_;
    plat::TDiskSpelling path_;
};

/// ORs together the rights that rightsOf gives each live share covering the path, until read,
/// write and execute are all there; nothing for the daemon's own files.
template <class RightsOf>
std::uint8_t CollectRights(const ShortString& localPath, std::span<const ShareRecord> shares, RightsOf&& rightsOf)
{
    // The daemon's own files are no share's to give: every command is refused as without rights.
    if (IsOwnFile(localPath.view()))
        return 0;
    const TCoverTest covers(localPath);
    std::uint8_t bits = 0;
    for (const ShareRecord& share : shares)
    {
        if (share.Deleted() || !covers.CoveredBy(share.LocalPath))
            continue;
        bits |= rightsOf(share);
        if ((bits & kReadWriteExecute) == kReadWriteExecute)
            break;
    }
    return bits;
}

} // namespace

std::uint8_t UserShareAccess(const ShortString& localPath, const UserRecord& user,
                             std::span<const ShareRecord> shares)
{
    // The shares are in memory: the group and members files are opened with no other account
    // file held.
    return CollectRights(localPath, shares, [&](const ShareRecord& share) {
        std::uint8_t bits = share.EveryoneAccess;
        if (share.OwnerUserId == user.Id)
            bits |= share.OwnerAccess;
        GroupRecord group;
        if (ReadGroup(share.GroupId, group) && IsMember(user.Id, group))
            bits |= share.GroupAccess;
        return bits;
    });
}

std::uint8_t GroupShareAccess(const ShortString& localPath, const GroupRecord& group,
                              std::span<const ShareRecord> shares)
{
    return CollectRights(localPath, shares, [&](const ShareRecord& share) {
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
