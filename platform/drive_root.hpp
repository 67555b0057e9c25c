// Inside the platform layer only: a mapped drive's directory held open, and the few file
// helpers that the path resolver shares with the file operations.
#pragma once

struct stat;

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace plat
{

/// A mapped drive: its directory as configured, where it really lies, and a descriptor on it
/// that lookups start from (-1 when the directory could not be opened when it was mapped).
struct TDriveRoot
{
    std::string Host;
    std::string Real; // absolute, links resolved
    int Fd = -1;
    ~TDriveRoot();
};

/// The mapped drive of a letter (either case), or null. The root stays valid while held,
/// whatever happens to the map meanwhile.
std::shared_ptr<const TDriveRoot> DriveRootOf(char letter);

/// Takes, without waiting, the exclusive sharing lock on a regular file opened to delete it
/// (fd < 0 or no regular file: nothing to take): feSharingViolation while another holder
/// keeps it in a mode that denies writers.
TFileError TakeDeleteLock(int fd);

/// The stored DOS attribute bits of an entry of the directory dirFd (links followed).
std::uint8_t StoredEntryAttr(int dirFd, const std::string& dirHost, const std::string& name);
/// The DOS attribute bits of an entry of the directory dirFd: the stored ones (links followed)
/// joined with what the status says (directory, no write bit).
std::uint8_t EntryAttr(int dirFd, const std::string& dirHost, const std::string& name, const struct stat& st);

/// The entry of the directory dirFd whose name equals name ignoring ASCII case; the first in
/// byte order when several do. One pass over the directory.
std::optional<std::string> FindNoCaseAt(int dirFd, std::string_view name);

} // namespace plat
