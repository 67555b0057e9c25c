// Who the process runs as: a user looked up by name, root given up for that user for good,
// and who owns the files that a program run by root creates in someone else's directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat
{

/// A user of the system with the groups it is a member of.
struct TUserIdentity
{
    std::string Name;
    std::uint32_t Uid = 0;
    std::uint32_t Gid = 0;                  // the primary group
    std::vector<std::uint32_t> Groups;      // every group of the user, the primary one included
};

/// The user's ids and groups from the user database; nothing when there is no such user or
/// the database cannot be read.
std::optional<TUserIdentity> LookUpUser(const std::string& name);

/// The effective user id of the process.
std::uint32_t EffectiveUserId();

/// True when the process runs with root's effective user id.
bool RunningAsRoot();

/// Gives every thread of the process the user's groups, group and user id (real, effective
/// and saved), in that order, each step checked, and then makes sure that root cannot be
/// regained. False, with the failing step and the system's reason in why, when any of it
/// fails; the process must then not go on, since it may hold part of the change only.
bool BecomeUser(const TUserIdentity& user, std::string& why);

/// Who owns the files that TFileHandle::Open creates.
enum class TNewFileOwner : std::uint8_t {
    nfCreator,        // the process that creates them (the system's rule)
    nfDirectoryOwner, // when the process is root: the owner and group of the directory they are
                      // created in, so the user who owns that directory keeps using them
};

/// Sets the rule for every later creation in this process (default nfCreator).
void SetNewFileOwner(TNewFileOwner rule);

/// Used by the file layer right after it has created hostPath as fd: applies the rule set by
/// SetNewFileOwner. A file whose owner cannot be changed keeps its creator as owner.
void ApplyNewFileOwner(int fd, const std::string& hostPath);

} // namespace plat
