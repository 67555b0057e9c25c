// Share rights for a local path, decided on where it really lies. A share whose text is the
// path's own real spelling covers it without a lookup; any other share is resolved once per
// check, links and letter case and all, so a share reached through a link covers what lies
// beneath its real location.
#include "accounts/share_access.hpp"

#include <algorithm>
#include <string_view>

#include "accounts/account_files.hpp"
#include "accounts/own_files.hpp"
#include "platform/files.hpp"
#include "platform/resolved_path.hpp"
#include "support/ascii.hpp"

namespace
{

constexpr std::uint8_t kReadWriteExecute = abRead | abWrite | abExecute;

bool SameIgnoringCase(char a, char b)
{
    return AsciiUpper(a) == AsciiUpper(b);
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

/// True when the share's text is, byte for byte, the existing part of the path up to the end
/// of a component. The path's existing part is its real location, every directory in it a
/// directory and no link, so the share's text names exactly those directories and needs no
/// lookup of its own.
bool ExactlyCovers(std::string_view share, const plat::TDiskSpelling& path)
{
    if (share.size() > path.Existing || !std::string_view(path.Path).starts_with(share))
        return false;
    return share.size() == path.Path.size() || share.back() == '/' || path.Path[share.size()] == '/';
}

/// ORs together the rights that rightsOf gives each live share covering the path, until read,
/// write and execute are all there.
template <class RightsOf>
std::uint8_t CollectRights(const plat::TDiskSpelling& path, TShareCover& cover, RightsOf&& rightsOf)
{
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

/// The bits a share gives the user: everybody's, the owner's and the group's where they apply.
std::uint8_t UserBitsOf(const ShareRecord& share, const UserRecord& user)
{
    // The shares are in memory: the group and members files are opened with no other account
    // file held.
    std::uint8_t bits = share.EveryoneAccess;
    if (share.OwnerUserId == user.Id)
        bits |= share.OwnerAccess;
    GroupRecord group;
    if (ReadGroup(share.GroupId, group) && IsMember(user.Id, group))
        bits |= share.GroupAccess;
    return bits;
}

} // namespace

TShareCover::TShareCover(std::span<const ShareRecord> shares) : shares_(shares), spellings_(shares.size())
{
}

bool TShareCover::Covers(std::size_t index, const plat::TDiskSpelling& path)
{
    const ShareRecord& share = shares_[index];
    if (share.Deleted())
        return false;
    if (ExactlyCovers(share.LocalPath.view(), path))
        return true;
    // Spelt otherwise, or through a link: the share's real location, looked up once.
    std::optional<plat::TDiskSpelling>& spelling = spellings_[index];
    if (!spelling)
    {
        spelling = plat::ResolvePath(share.LocalPath.view()).Local();
        // A share written with a final "/" covers only what lies beneath that directory.
        if (share.LocalPath.view().ends_with('/') && !spelling->Path.ends_with('/'))
            spelling->Path += '/';
    }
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
    return CollectRights(path, cover, [&](const ShareRecord& share) { return UserBitsOf(share, user); });
}

std::uint8_t GroupShareAccess(const plat::TDiskSpelling& path, const GroupRecord& group, TShareCover& cover)
{
    return CollectRights(path, cover, [&](const ShareRecord& share) {
        return share.GroupId == group.Id ? share.GroupAccess : std::uint8_t{0};
    });
}

std::uint8_t UserShareAccess(const plat::TResolvedPath& path, const UserRecord& user, TShareCover& cover)
{
    // The daemon's own files are no share's to give: every command is refused as without rights.
    if (IsOwnFile(path))
        return 0;
    return UserShareAccess(path.Local(), user, cover);
}

std::uint8_t UserShareAccess(const plat::TResolvedPath& path, const UserRecord& user)
{
    const std::vector<ShareRecord> shares = ReadAllShares();
    TShareCover cover(shares);
    return UserShareAccess(path, user, cover);
}

std::uint8_t UserShareAccess(const ShortString& localPath, const UserRecord& user,
                             std::span<const ShareRecord> shares)
{
    TShareCover cover(shares);
    return UserShareAccess(plat::ResolvePath(localPath.view()), user, cover);
}

std::uint8_t GroupShareAccess(const ShortString& localPath, const GroupRecord& group,
                              std::span<const ShareRecord> shares)
{
    const plat::TResolvedPath path = plat::ResolvePath(localPath.view());
    if (IsOwnFile(path))
        return 0;
    TShareCover cover(shares);
    return GroupShareAccess(path.Local(), group, cover);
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
