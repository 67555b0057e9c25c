// The file system as the rest of vuskd sees it: drive-letter local paths mapped to host
// directories with case-insensitive lookup, DOS attributes, and opens with sharing modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sharing_gate.hpp"

namespace plat
{

/// Result codes of file operations (the old system's numbering; 0 is success).
enum TFileError : std::uint16_t
{
    feOk = 0,
    feFileNotFound = 2,
    fePathNotFound = 3,
    feTooManyOpen = 4,
    feAccessDenied = 5,
    feInvalidHandle = 6,
    feInvalidDrive = 15,
    feNoMoreFiles = 18,
    feSharingViolation = 32,
    feLockViolation = 33, // the conflicting lock is held by the waiting thread itself
    feFileExists = 80,
    feCannotMake = 82,
    feDiskFull = 112,
    feInvalidName = 123,
    feDirNotEmpty = 145,
    feFilenameTooLong = 206,
    feHandleEof = 38,
    feInterrupted = 95,
    feGeneral = 31,
};

/// Maps an errno value to a TFileError; the one place where errno is translated.
TFileError ErrorFromErrno(int err);

/// DOS attribute bits.
enum TFileAttr : std::uint8_t
{
    faReadOnly = 0x01,
    faHidden = 0x02,
    faSystem = 0x04,
    faDirectory = 0x10,
    faArchived = 0x20,
};

// ---- drive map -------------------------------------------------------------------

/// Maps drive letter (either case) to a host directory. Replaces an earlier mapping.
void MapDrive(char letter, std::string hostDir);
/// Forgets every mapping and restores the default (C: is the host root).
void ResetDriveMap();
/// Host directory of a mapped drive, or nothing.
std::optional<std::string> DriveHostDir(char letter);

/// Turns a name into a host path. "X:..." names go through the drive map: "." components
/// are dropped, ".." names nothing, and each existing component is found ignoring ASCII case
/// when the exact spelling is absent. Other names are host paths used as they are.
/// Nothing (and the error in err) when the name names nothing: unmapped drive, NUL byte, "..".
std::optional<std::string> HostPathOf(std::string_view name, TFileError* err = nullptr);

/// A name turned into a host path, with what the lookup learnt on the way.
struct THostName
{
    std::string Path;       // the host path
    bool DriveForm = false; // the name began with a drive letter and a colon
    bool DriveRoot = false; // the name is the root directory of its drive
    std::string Leaf;       // the last component as found on disk (the caller's spelling when absent)
};

/// HostPathOf with the details: nothing (and the error in err) when the name names nothing.
std::optional<THostName> ResolveName(std::string_view name, TFileError* err = nullptr);

/// A local path spelt the way the file operations find it on disk.
struct TDiskSpelling
{
    std::string Path;         // drive letter upper-case, each existing component as found on disk
    std::size_t Existing = 0; // length of the leading part of Path that exists on disk
};

/// The on-disk spelling of a drive-letter local path: each component is looked up as the file
/// operations look it up (exact first, else ignoring ASCII case), and from the first one that
/// does not exist on the rest keep the caller's spelling; "/", "." and empty components stay
/// where they stand, so Path differs from the name in letter case only. A name that is not on
/// a mapped drive, or that holds a NUL byte, comes back as it is with nothing existing.
/// Costs one lstat per component and a directory scan only where the exact name is absent.
TDiskSpelling DiskSpellingOf(std::string_view localPath);

/// dir and name joined with exactly one "/" between them.
std::string JoinHostPath(const std::string& dir, std::string_view name);

/// The start directory of the process (host form, no trailing "/" except for "/").
std::string CurrentDirectory();

/// Where a host path really lies: its directory absolute, with every symbolic link, "." and
/// ".." resolved as far as the directory exists (the rest as written, made normal), and its
/// last component as written. When that last component is itself a symbolic link, Target is
/// the whole path resolved the same way. A relative path is taken from the current directory;
/// nothing fails: where the system cannot resolve, the path stays as written, made normal.
struct TRealLocation
{
    std::string Dir;
    std::string Leaf;
    std::optional<std::string> Target;
};
TRealLocation RealLocationOf(std::string_view hostPath);

// ---- attributes ---------------------------------------------------------------------

/// What the file system tells about a host path (symbolic links followed).
struct THostFileInfo
{
    std::uint8_t Attr = 0;
    std::int64_t Size = 0;
    std::int64_t ModifiedTime = 0; // seconds since the epoch
    bool Regular = false;          // a regular file: no directory, FIFO, socket or device node
    std::uint64_t Device = 0;      // with Inode: which file it is, the same however it is named
    std::uint64_t Inode = 0;
};

/// Attributes, size and last-write time of a host path; nothing when it does not exist.
std::optional<THostFileInfo> QueryHostFile(const std::string& hostPath);

/// A host directory held open while entries in it are looked up: each lookup starts at the
/// directory instead of walking the host path from the root again.
class THostDirectory
{
public:
    explicit THostDirectory(std::string hostDir);
    ~THostDirectory();
    THostDirectory(const THostDirectory&) = delete;
    THostDirectory& operator=(const THostDirectory&) = delete;

    /// QueryHostFile for an entry name of the directory ("." and ".." included).
    std::optional<THostFileInfo> Query(const std::string& name) const;

private:
    int fd_;
    std::string path_;
};

/// Makes THostDirectory read attributes by the path from the root, as on kernels without a
/// directory-relative attribute call (false: relative again where the kernel has it).
void UsePathAttributeReadsForTest(bool on);

/// The names in a host directory, "." and ".." left out; nothing when it cannot be read.
std::optional<std::vector<std::string>> ReadDirectoryNames(const std::string& hostDir);

/// Attributes of a name: directory from stat, the others from user.DOSATTRIB, read-only
/// also when no write bit is set. Nothing when the name does not exist.
std::optional<std::uint8_t> QueryAttributes(std::string_view name);

// ---- open files -----------------------------------------------------------------------

enum class TOpenAction : std::uint8_t
{
    oaOpenExisting,    // fail if new, open if exists
    oaOpenOrCreate,    // create if new, open if exists
    oaCreateOrReplace, // create if new, replace (empty) if exists
    oaCreateNew,       // create if new, fail (feFileExists) if the name exists in any form
};

/// Called by TFileHandle::Open with the host path after the file is open and before its lock
/// is taken; lets a test act as another holder in between. Null (the default) calls nothing.
using TOpenSeam = void (*)(const std::string& hostPath);
void SetOpenSeamForTest(TOpenSeam seam);
class TDataStream;
class TResolvedPath;

/// An open file. Owns its descriptor and the sharing lock held on it; closing releases both.
class TFileHandle
{
public:
    TFileHandle() = default;
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    TFileHandle(TFileHandle&& other) noexcept;
    TFileHandle& operator=(TFileHandle&& other) noexcept;
    ~TFileHandle();

    bool IsOpen() const { return fd_ >= 0; }
    /// The open file is a regular file (no FIFO, socket or device node): its position and
    /// length are those of its bytes, and a read gets less than asked only at its end.
    bool IsRegular() const { return fd_ >= 0 && regular_; }

    /// One open attempt with OpenMode's access and sharing (0x12, 0x20, 0x22, 0x40).
    /// A conflict with another thread of this process is waited out at the file's sharing
    /// gate within wait (by default not at all); one with another process, or one still there
    /// when the wait ends, gives feSharingViolation, and the caller retries; so does one with a
    /// lock this thread holds itself, at once (LockHeldByThisThread tells it apart).
    /// A name on a drive (what clients reach) opens only as a regular file, and the open never
    /// blocks: a FIFO, socket or device node is feAccessDenied.
    /// Create-or-replace empties the file only after the lock is held, and refuses to
    /// replace a hidden, system or read-only file. Read-only files never open for writing.
    TFileError Open(std::string_view name, TOpenAction action, std::uint8_t openMode,
                    const TSharingWait& wait = {});
    /// Open of a resolved drive path: the entry that the resolution found, in the directory it
    /// holds, never through a link put in its place since.
    TFileError Open(const TResolvedPath& path, TOpenAction action, std::uint8_t openMode,
                    const TSharingWait& wait = {});
    /// Reads up to size bytes; got is what was read (0 at end of file).
    TFileError Read(void* buffer, std::size_t size, std::size_t& got);
    /// Writes all size bytes unless an error stops it; put is what was written.
    TFileError Write(const void* buffer, std::size_t size, std::size_t& put);
    /// Write at offset; the file's position is neither used nor moved.
    TFileError WriteAt(std::int64_t offset, const void* buffer, std::size_t size, std::size_t& put);
    TFileError Seek(std::int64_t offset);
    /// Moves to the end of the file; offset is where that is (the length).
    TFileError SeekToEnd(std::int64_t& offset);
    TFileError Position(std::int64_t& offset);
    TFileError Length(std::int64_t& length);
    TFileError Resize(std::int64_t length);
    TFileError Close();

private:
    /// The checks, the gate, the lock and the emptying of an open that has its descriptor; the
    /// handle takes the descriptor and the pass only when all of them pass. waited: the open
    /// waited at the gate, so the name may lead elsewhere by now.
    TFileError TakeOpened(int fd, const std::string& path, bool created, bool served, TOpenAction action,
                          std::uint8_t openMode, const TSharingWait& wait, TGatePass& pass, bool& waited);

    // Data connections move file bytes to and from sockets inside the kernel (sendfile).
    friend class TDataStream;

    int fd_ = -1;
    bool regular_ = false;
    TGatePass gate_; // left after the descriptor (and its lock) is closed
};

/// Whether the calling thread holds a sharing lock on the file name names, through a handle it
/// opened: a conflicting open would then wait for the thread itself, for ever.
bool LockHeldByThisThread(std::string_view name);
bool LockHeldByThisThread(const TResolvedPath& path);

// ---- whole-file operations ---------------------------------------------------------------

/// Deletes a file; a read-only file is refused (feAccessDenied), and so is a regular file that
/// another holder keeps in a mode that denies writers (feSharingViolation, without waiting).
TFileError DeleteFileByName(std::string_view name);
/// Deletes a scratch file of the daemon's own (a host path, used as it is) whatever its
/// attributes and permission bits: the read-only rule guards the files clients are served,
/// not the files the daemon keeps in a directory of its own. A directory is refused
/// (feAccessDenied), a NUL byte names nothing (feInvalidName).
TFileError DeleteOwnFile(std::string_view hostPath);
/// Creates a directory (mode 0755 less umask); an existing name in any case is feFileExists.
TFileError MakeDirectory(std::string_view name);
/// Removes an empty directory.
TFileError RemoveDirectory(std::string_view name);
/// Renames a file or directory.
TFileError RenamePath(std::string_view from, std::string_view to);

} // namespace plat
