// Who the process runs as: the user database, the one-way change from root to another user,
// and the owner given to files created by root in another user's directory.
#include "platform/privileges.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace plat
{

namespace
{

std::atomic<TNewFileOwner> gNewFileOwner{TNewFileOwner::nfCreator};

std::string Reason(const char* step, int err)
{
    // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) about a chain of operator+.
    std::string text(step);
    text += ": ";
    text += std::strerror(err);
    return text;
}

/// The groups of a user as the group database lists them, primary group first.
std::optional<std::vector<gid_t>> GroupsOf(const char* name, gid_t primary)
{
    std::vector<gid_t> groups(16);
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(name, primary, groups.data(), &count) >= 0)
        {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        // count now holds the number needed.
        if (count <= static_cast<int>(groups.size()))
            return std::nullopt;
        groups.resize(static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

} // namespace

std::optional<TUserIdentity> LookUpUser(const std::string& name)
{
    if (name.empty() || name.find('\0') != std::string::npos)
        return std::nullopt;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;)
    {
        const int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr)
            return std::nullopt;
        break;
    }
    const auto groups = GroupsOf(found->pw_name, found->pw_gid);
    if (!groups)
        return std::nullopt;
    TUserIdentity user;
    user.Name = found->pw_name;
    user.Uid = found->pw_uid;
    user.Gid = found->pw_gid;
    user.Groups.assign(groups->begin(), groups->end());
    return user;
}

std::uint32_t EffectiveUserId()
{
    return geteuid();
}

bool RunningAsRoot()
{
    return geteuid() == 0;
}

bool BecomeUser(const TUserIdentity& user, std::string& why)
{
    // glibc applies each of these calls to every thread of the process, not only the caller.
    const std::vector<gid_t> groups(user.Groups.begin(), user.Groups.end());
    if (setgroups(groups.size(), groups.data()) != 0)
    {
        why = Reason("setgroups", errno);
        return false;
    }
    // The group first: once the user id is no longer root, the group can no longer change.
    if (setgid(user.Gid) != 0)
    {
        why = Reason("setgid", errno);
        return false;
    }
    if (setuid(user.Uid) != 0)
    {
        why = Reason("setuid", errno);
        return false;
    }
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 || ruid != user.Uid ||
        euid != user.Uid || suid != user.Uid || rgid != user.Gid || egid != user.Gid || sgid != user.Gid)
    {
        why = "the user and group ids did not all change";
        return false;
    }
    // A change that root could undo gives nothing: it must be for good.
    if (user.Uid != 0 && (setuid(0) == 0 || seteuid(0) == 0))
    {
        why = "root could be regained";
        return false;
    }
    if (user.Gid != 0 && user.Uid != 0 && (setgid(0) == 0 || setegid(0) == 0))
    {
        why = "the root group could be regained";
        return false;
    }
    return true;
}

void SetNewFileOwner(TNewFileOwner rule)
{
    gNewFileOwner.store(rule);
}

void ApplyNewFileOwner(int fd, const std::string& hostPath)
{
    if (gNewFileOwner.load() != TNewFileOwner::nfDirectoryOwner || geteuid() != 0)
        return;
    const std::filesystem::path dir = std::filesystem::path(hostPath).parent_path();
    struct stat st
    {
    };
    if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0 || st.st_uid == 0)
        return;
    // Best effort: the file exists and holds what was written either way; its owner only
    // decides who else may write it later.
    [[maybe_unused]] const int rc = fchown(fd, st.st_uid, st.st_gid);
}

} // namespace plat
