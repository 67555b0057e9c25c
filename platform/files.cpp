// Files on Linux as the rest of vuskd sees them: the drive map and case-insensitive lookup of
// drive-letter names, DOS attributes kept in user.DOSATTRIB, and opens whose sharing modes are
// flock locks taken without waiting (the caller retries).
#include "platform/files.hpp"
#include "platform/drive_root.hpp"
#include "platform/resolved_path.hpp"
#include "platform/privileges.hpp"
#include "support/ascii.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

namespace plat
{

namespace
{

constexpr const char* kAttrName = "user.DOSATTRIB";
constexpr std::uint8_t kStoredAttrBits = faReadOnly | faHidden | faSystem | faArchived;
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewDirMode = 0755;

std::atomic<TOpenSeam> gOpenSeam{nullptr};

// ---- locks held by this thread ----

/// Whether this thread holds a sharing lock on the file through a handle it opened: an open
/// that conflicts with it would wait for the thread itself.
bool HeldByThisThread(const struct stat& st)
{
    return GateHeldByThisThread({st.st_dev, st.st_ino});
}

// ---- drive map ----

std::shared_ptr<const TDriveRoot> MakeDriveRoot(std::string hostDir);

struct TDriveMap
{
    std::mutex Lock;
    std::array<std::shared_ptr<const TDriveRoot>, 26> Dirs;
    TDriveMap() { Dirs['C' - 'A'] = MakeDriveRoot("/"); }
};

TDriveMap& Drives()
{
    static TDriveMap map;
    return map;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    return true;
}

bool EntryExists(const std::string& hostPath)
{
    struct stat st;
    return lstat(hostPath.c_str(), &st) == 0;
}

// ---- descriptors ----

/// Owns a descriptor while an open is being checked; released into the handle on success.
class TFdOwner
{
public:
    explicit TFdOwner(int fd) : fd_(fd) {}
    ~TFdOwner()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    TFdOwner(const TFdOwner&) = delete;
    TFdOwner& operator=(const TFdOwner&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct TDirCloser
{
    void operator()(DIR* dir) const { closedir(dir); }
};
using TDirOwner = std::unique_ptr<DIR, TDirCloser>;

// ---- attributes ----

/// The bits of an attribute value "0x" + hex digits; anything after the digits is ignored.
std::uint8_t ParseAttrValue(const char* data, std::size_t size)
{
    if (size < 2 || data[0] != '0' || data[1] != 'x')
        return 0;
    unsigned value = 0;
    for (std::size_t i = 2; i < size; ++i)
    {
        const char c = data[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        value = ((value << 4) | digit) & 0xFFFFu; // only the low bits matter; keep it bounded
    }
    return static_cast<std::uint8_t>(value & kStoredAttrBits);
}

/// The stored attribute bits, read with read(buffer, size), which answers as getxattr does for
/// the attribute; none when absent or unreadable.
template <class TRead> std::uint8_t StoredAttrWith(TRead read)
{
    // Samba keeps a binary blob behind the text, so the value may be longer than the text part;
    // the text always comes first, and a short read of the start is all that is needed.
    std::array<char, 256> buffer;
    ssize_t got = read(buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE)
    {
        const ssize_t need = read(nullptr, 0);
        if (need <= 0 || need > 65536)
            return 0;
        std::vector<char> big(static_cast<std::size_t>(need));
        got = read(big.data(), big.size());
        return got > 0 ? ParseAttrValue(big.data(), static_cast<std::size_t>(got)) : 0;
    }
    return got > 0 ? ParseAttrValue(buffer.data(), static_cast<std::size_t>(got)) : 0;
}

/// The stored attribute bits of an open file or a path (fd < 0); none when absent or unreadable.
std::uint8_t StoredAttr(int fd, const std::string& hostPath)
{
    return StoredAttrWith([&](char* data, std::size_t size) {
        return fd >= 0 ? fgetxattr(fd, kAttrName, data, size)
                       : getxattr(hostPath.c_str(), kAttrName, data, size);
    });
}

std::uint8_t AttrBits(const struct stat& st, std::uint8_t stored)
{
    std::uint8_t attr = stored;
    if (S_ISDIR(st.st_mode))
        attr |= faDirectory;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        attr |= faReadOnly;
    return attr;
}

std::uint8_t AttrOf(const struct stat& st, int fd, const std::string& hostPath)
{
    return AttrBits(st, StoredAttr(fd, hostPath));
}

// getxattr relative to a directory descriptor (Linux 6.13). The C library has no wrapper yet;
// the call number is the same on the architectures listed.
#if defined(SYS_getxattrat)
constexpr long kGetXattrAtCall = SYS_getxattrat;
#elif defined(__x86_64__) || defined(__aarch64__)
constexpr long kGetXattrAtCall = 464;
#else
constexpr long kGetXattrAtCall = -1;
#endif

/// The argument block of getxattrat.
struct TXattrArgs
{
    std::uint64_t Value;
    std::uint32_t Size;
    std::uint32_t Flags;
};

/// Set once getxattrat has turned out missing or filtered out.
std::atomic<bool> gNoGetXattrAt{kGetXattrAtCall < 0};

/// getxattr of the attribute for name in the directory dirFd (host path hostDir), symbolic
/// links followed. Where the relative call is missing or filtered out (ENOSYS, or EPERM from a
/// sandbox; reading a user attribute never fails that way otherwise) the path form answers.
ssize_t GetAttrIn(int dirFd, const std::string& hostDir, const std::string& name, char* data,
                  std::size_t size)
{
    if (!gNoGetXattrAt.load(std::memory_order_relaxed))
    {
        TXattrArgs args{reinterpret_cast<std::uintptr_t>(data), static_cast<std::uint32_t>(size), 0};
        const long got = syscall(kGetXattrAtCall, dirFd, name.c_str(), 0, kAttrName, &args, sizeof args);
        if (got >= 0 || (errno != ENOSYS && errno != EPERM))
            return static_cast<ssize_t>(got);
        gNoGetXattrAt.store(true, std::memory_order_relaxed);
    }
    return getxattr(JoinHostPath(hostDir, name).c_str(), kAttrName, data, size);
}

/// What an open file is: its kind, permission bits and identity in st (the other fields zero),
/// or, with wantSize, its length as well. Asked without the change and modification times:
/// once those have been read the file system keeps them to the nanosecond, and every later
/// write to the file then costs an update of its inode, which the account files and the usage
/// log (written again and again) would pay on every write. False with errno set on failure.
bool StatOpen(int fd, struct stat& st, bool wantSize = false)
{
    struct statx sx;
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_INO | (wantSize ? STATX_SIZE : 0u);
    if (statx(fd, "", AT_EMPTY_PATH, mask, &sx) == 0 && (sx.stx_mask & mask) == mask)
    {
        st = {};
        st.st_mode = sx.stx_mode;
        st.st_ino = sx.stx_ino;
        st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        st.st_size = static_cast<off_t>(sx.stx_size);
        return true;
    }
    return fstat(fd, &st) == 0;
}

/// ENOENT says "file not found" when the directory is there and "path not found" when not.
TFileError MissingError(const std::string& hostPath)
{
    const auto slash = hostPath.rfind('/');
    if (slash == std::string::npos)
        return feFileNotFound;
    const std::string dir = slash == 0 ? "/" : hostPath.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return feFileNotFound;
    return fePathNotFound;
}

TFileError ErrorOfCall(const std::string& hostPath)
{
    const int err = errno;
    if (err == ENOENT)
        return MissingError(hostPath);
    return ErrorFromErrno(err);
}

/// The entry of an open directory stream whose name equals name ignoring ASCII case; the first
/// in byte order when several do.
std::optional<std::string> ScanNoCase(DIR* d, std::string_view name)
{
    std::optional<std::string> best;
    while (const dirent* e = readdir(d))
    {
        const std::string_view entry(e->d_name);
        if (entry == "." || entry == ".." || !EqualNoCase(entry, name))
            continue;
        if (!best || entry < *best)
            best = std::string(entry);
    }
    return best;
}

/// Without a letter a name matches only its own spelling, which the callers looked up before:
/// no need to read the whole directory (a listing's "*" in a large one).
bool MayHaveCaseTwin(std::string_view name)
{
    return std::any_of(name.begin(), name.end(), IsAsciiLetter);
}

/// The directory entry in dir whose name equals name ignoring ASCII case; the first in byte
/// order when several do. Costs one pass over the directory.
std::optional<std::string> FindNoCase(const std::string& dir, std::string_view name)
{
    if (!MayHaveCaseTwin(name))
        return std::nullopt;
    TDirOwner d(opendir(dir.c_str()));
    if (!d)
        return std::nullopt;
    return ScanNoCase(d.get(), name);
}

} // namespace

std::optional<std::string> FindNoCaseAt(int dirFd, std::string_view name)
{
    if (!MayHaveCaseTwin(name))
        return std::nullopt;
    const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    TDirOwner d(fdopendir(fd));
    if (!d)
    {
        close(fd);
        return std::nullopt;
    }
    return ScanNoCase(d.get(), name);
}

TFileError TakeDeleteLock(int fd)
{
    struct stat opened;
    if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))
        return feOk;
    int rc;
    do
        rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return errno == EWOULDBLOCK ? feSharingViolation : ErrorFromErrno(errno);
    return feOk;
}

std::uint8_t StoredEntryAttr(int dirFd, const std::string& dirHost, const std::string& name)
{
    return StoredAttrWith(
        [&](char* data, std::size_t size) { return GetAttrIn(dirFd, dirHost, name, data, size); });
}

std::uint8_t EntryAttr(int dirFd, const std::string& dirHost, const std::string& name, const struct stat& st)
{
    return AttrBits(st, StoredEntryAttr(dirFd, dirHost, name));
}

void SetOpenSeamForTest(TOpenSeam seam)
{
    gOpenSeam.store(seam, std::memory_order_relaxed);
}

TFileError ErrorFromErrno(int err)
{
    switch (err)
    {
    case 0:
        return feOk;
    case ENOENT:
        return feFileNotFound;
    case ENOTDIR:
    case ELOOP:
        return fePathNotFound;
    case EMFILE:
    case ENFILE:
        return feTooManyOpen;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
    case EBUSY:
        return feAccessDenied;
    case EBADF:
        return feInvalidHandle;
    case EWOULDBLOCK:
        return feSharingViolation;
    case EEXIST:
        return feFileExists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return feDiskFull;
    case ENAMETOOLONG:
        return feFilenameTooLong;
    case ENOTEMPTY:
        return feDirNotEmpty;
    case EINTR:
        return feInterrupted;
    case EINVAL:
    case EILSEQ:
        return feInvalidName;
    default:
        return feGeneral;
    }
}

// ---- drive map -------------------------------------------------------------------

TDriveRoot::~TDriveRoot()
{
    if (Fd >= 0)
        close(Fd);
}

namespace
{

std::shared_ptr<const TDriveRoot> MakeDriveRoot(std::string hostDir)
{
    auto root = std::make_shared<TDriveRoot>();
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(hostDir, ec);
    root->Real = ec ? hostDir : real.string();
    // Opened once by where it really lies, so the descriptor and the text agree.
    root->Fd = open(root->Real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    root->Host = std::move(hostDir);
    return root;
}

} // namespace

void MapDrive(char letter, std::string hostDir)
{
    if (!IsAsciiLetter(letter))
        return;
    // A trailing "/" would double up when components are joined on; the host root keeps its one.
    while (hostDir.size() > 1 && hostDir.back() == '/')
        hostDir.pop_back();
    // An empty directory would make every path of the drive a path from the host root.
    std::shared_ptr<const TDriveRoot> root = hostDir.empty() ? nullptr : MakeDriveRoot(std::move(hostDir));
    auto& map = Drives();
    std::lock_guard guard(map.Lock);
    map.Dirs[AsciiUpper(letter) - 'A'] = std::move(root);
}

void ResetDriveMap()
{
    std::shared_ptr<const TDriveRoot> hostRoot = MakeDriveRoot("/");
    auto& map = Drives();
    std::lock_guard guard(map.Lock);
    for (auto& slot : map.Dirs)
        slot.reset();
    map.Dirs['C' - 'A'] = std::move(hostRoot);
}

std::shared_ptr<const TDriveRoot> DriveRootOf(char letter)
{
    if (!IsAsciiLetter(letter))
        return nullptr;
    auto& map = Drives();
    std::lock_guard guard(map.Lock);
    return map.Dirs[AsciiUpper(letter) - 'A'];
}

std::optional<std::string> DriveHostDir(char letter)
{
    const std::shared_ptr<const TDriveRoot> root = DriveRootOf(letter);
    if (!root)
        return std::nullopt;
    return root->Host;
}

std::optional<THostName> ResolveName(std::string_view name, TFileError* err)
{
    auto fail = [err](TFileError e) -> std::optional<THostName> {
        if (err)
            *err = e;
        return std::nullopt;
    };
    if (name.find('\0') != std::string_view::npos)
        return fail(feInvalidName);

    THostName out;
    if (name.size() < 2 || name[1] != ':' || !IsAsciiLetter(name[0]))
    {
        // The daemon's own files and configured host paths: used as they are.
        out.Path = std::string(name);
        const auto slash = name.rfind('/');
        out.Leaf = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
        if (err)
            *err = feOk;
        return out;
    }

    const auto root = DriveHostDir(name[0]);
    if (!root)
        return fail(feInvalidDrive);
    out.DriveForm = true;
    out.Path = *root;

    // Split the rest at "/" only; any other byte, "\" included, belongs to the name.
    std::vector<std::string_view> parts;
    std::string_view rest = name.substr(2);
    while (!rest.empty())
    {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return fail(fePathNotFound); // a client never climbs out of its drive
        parts.push_back(part);
    }

    // Once a component is missing nothing below it can exist, so the scans stop there and the
    // rest keeps the caller's spelling: each component costs at most one pass over one directory.
    bool present = true;
    for (const auto part : parts)
    {
        std::string exact = JoinHostPath(out.Path, part);
        if (present && !EntryExists(exact))
        {
            if (auto other = FindNoCase(out.Path, part))
            {
                out.Path = JoinHostPath(out.Path, *other);
                out.Leaf = *other;
                continue;
            }
            present = false;
        }
        out.Path = std::move(exact);
        out.Leaf = std::string(part);
    }
    out.DriveRoot = parts.empty();
    if (err)
        *err = feOk;
    return out;
}

TDiskSpelling DiskSpellingOf(std::string_view localPath)
{
    TDiskSpelling out;
    out.Path = std::string(localPath);
    if (localPath.size() < 2 || localPath[1] != ':' || !IsAsciiLetter(localPath[0]) ||
        localPath.find('\0') != std::string_view::npos)
        return out;
    auto host = DriveHostDir(localPath[0]);
    if (!host)
        return out;
    out.Path[0] = AsciiUpper(localPath[0]);
    out.Existing = 2;

    // Walks the components as ResolveName does; a found name replaces the caller's spelling in
    // place (it differs in letter case only, so every position stays where it was).
    std::size_t at = 2;
    while (at < localPath.size())
    {
        if (localPath[at] == '/')
        {
            ++at;
            continue;
        }
        const std::size_t end = std::min(localPath.find('/', at), localPath.size());
        const std::string_view part = localPath.substr(at, end - at);
        if (part == "..")
            break; // names nothing on disk: the rest stays as given
        if (part != ".")
        {
            std::string exact = JoinHostPath(*host, part);
            if (EntryExists(exact))
                host = std::move(exact);
            else if (auto other = FindNoCase(*host, part))
            {
                out.Path.replace(at, part.size(), *other);
                host = JoinHostPath(*host, *other);
            }
            else
                break;
        }
        out.Existing = end;
        at = end;
    }
    return out;
}

std::optional<std::string> HostPathOf(std::string_view name, TFileError* err)
{
    auto resolved = ResolveName(name, err);
    if (!resolved)
        return std::nullopt;
    return std::move(resolved->Path);
}

std::string JoinHostPath(const std::string& dir, std::string_view name)
{
    std::string out = dir;
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

std::string CurrentDirectory()
{
    std::string buffer(256, '\0');
    for (;;)
    {
        if (getcwd(buffer.data(), buffer.size()))
        {
            buffer.resize(buffer.find('\0'));
            return buffer;
        }
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return ".";
        buffer.resize(buffer.size() * 2);
    }
}

namespace
{

/// The path absolute, links resolved where it exists, the rest made normal; as written (made
/// normal) when even that fails.
std::string ResolvedAsFarAsItExists(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::path out = std::filesystem::canonical(path, ec);
    if (ec)
        out = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        out = path.lexically_normal();
    std::string text = out.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

TRealLocation RealLocationOf(std::string_view hostPath)
{
    std::filesystem::path path(hostPath);
    if (path.is_relative())
        path = std::filesystem::path(CurrentDirectory()) / path;
    path = path.lexically_normal();
    // A final "/" (a directory named with one) belongs to no component.
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();
    TRealLocation out;
    if (path == path.root_path())
    {
        out.Dir = path.string();
        return out;
    }
    out.Dir = ResolvedAsFarAsItExists(path.parent_path());
    out.Leaf = path.filename().string();
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)))
        out.Target = ResolvedAsFarAsItExists(path);
    return out;
}

// ---- attributes ---------------------------------------------------------------------

std::optional<THostFileInfo> QueryHostFile(const std::string& hostPath)
{
    struct stat st;
    if (stat(hostPath.c_str(), &st) != 0)
        return std::nullopt;
    THostFileInfo info;
    info.Attr = AttrOf(st, -1, hostPath);
    info.Size = static_cast<std::int64_t>(st.st_size);
    info.ModifiedTime = static_cast<std::int64_t>(st.st_mtime);
    info.Regular = S_ISREG(st.st_mode);
    return info;
}

void UsePathAttributeReadsForTest(bool on)
{
    gNoGetXattrAt.store(on || kGetXattrAtCall < 0, std::memory_order_relaxed);
}

THostDirectory::THostDirectory(std::string hostDir)
    : fd_(open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path_(std::move(hostDir))
{
}

THostDirectory::~THostDirectory()
{
    if (fd_ >= 0)
        close(fd_);
}

std::optional<THostFileInfo> THostDirectory::Query(const std::string& name) const
{
    if (fd_ < 0)
        return QueryHostFile(JoinHostPath(path_, name));
    struct stat st;
    if (fstatat(fd_, name.c_str(), &st, 0) != 0)
        return std::nullopt;
    THostFileInfo info;
    info.Attr = AttrBits(st, StoredAttrWith([&](char* data, std::size_t size) {
                             return GetAttrIn(fd_, path_, name, data, size);
                         }));
    info.Size = static_cast<std::int64_t>(st.st_size);
    info.ModifiedTime = static_cast<std::int64_t>(st.st_mtime);
    info.Regular = S_ISREG(st.st_mode);
    return info;
}

std::optional<std::vector<std::string>> ReadDirectoryNames(const std::string& hostDir)
{
    TDirOwner d(opendir(hostDir.c_str()));
    if (!d)
        return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d.get()))
    {
        const std::string_view entry(e->d_name);
        if (entry != "." && entry != "..")
            names.emplace_back(entry);
    }
    return names;
}

std::optional<std::uint8_t> QueryAttributes(std::string_view name)
{
    auto path = HostPathOf(name);
    if (!path)
        return std::nullopt;
    auto info = QueryHostFile(*path);
    if (!info)
        return std::nullopt;
    return info->Attr;
}

// ---- open files -----------------------------------------------------------------------

TFileHandle::TFileHandle(TFileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), regular_(std::exchange(other.regular_, false)),
      gate_(std::move(other.gate_))
{
}

TFileHandle& TFileHandle::operator=(TFileHandle&& other) noexcept
{
    if (this != &other)
    {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        regular_ = std::exchange(other.regular_, false);
        gate_ = std::move(other.gate_);
    }
    return *this;
}

TFileHandle::~TFileHandle()
{
    Close();
}

namespace
{

/// Open flags of an access mode (the low bits of an open mode); nothing for an unknown one.
std::optional<int> AccessFlags(unsigned access)
{
    switch (access)
    {
    case 0:
        return O_RDONLY;
    case 1:
        return O_WRONLY;
    case 2:
        return O_RDWR;
    default:
        return std::nullopt;
    }
}

} // namespace

namespace
{

/// The open steps of names and resolved paths alike (name in dirFd, AT_FDCWD for a path): an
/// existing file is opened as it is, never created, replaced or emptied by the open; a name the
/// plain open does not find is created exclusively (created set), and when it has appeared
/// meanwhile it is opened as it is after all. With skipPlain the plain open is left out (what
/// was found there is refused anyway). -1 with errno set on failure: EEXIST when a new file
/// was asked for and the name exists; EACCES when skipPlain's entry is all there is.
int OpenExistingOrNew(int dirFd, const char* name, int flags, TOpenAction action, bool skipPlain, bool& created)
{
    created = false;
    int fd = -1;
    if (action != TOpenAction::oaCreateNew && !skipPlain)
    {
        fd = openat(dirFd, name, flags);
        if (fd >= 0 || errno != ENOENT || action == TOpenAction::oaOpenExisting)
            return fd;
    }
    if (action != TOpenAction::oaOpenExisting)
    {
        fd = openat(dirFd, name, flags | O_CREAT | O_EXCL, kNewFileMode);
        if (fd >= 0)
        {
            created = true;
            return fd;
        }
        if (errno != EEXIST || action == TOpenAction::oaCreateNew)
            return -1;
    }
    if (skipPlain)
    {
        errno = EACCES;
        return -1;
    }
    return openat(dirFd, name, flags);
}

} // namespace

namespace
{

/// Whether the name still leads to the file st describes (after a wait at the gate: meanwhile
/// another file may have been put in its place, or the name may have gone).
bool StillNamed(int dirFd, const char* name, int statFlags, const struct stat& st)
{
    struct stat now;
    return fstatat(dirFd, name, &now, statFlags) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

} // namespace

TFileError TFileHandle::Open(std::string_view name, TOpenAction action, std::uint8_t openMode,
                             const TSharingWait& wait)
{
    Close();
    // Clients reach names on a drive: those are resolved, links and all, and opened where
    // they really lie.
    if (name.size() >= 2 && name[1] == ':' && IsAsciiLetter(name[0]))
        return Open(ResolvePath(name), action, openMode, wait);
    if (name.find('\0') != std::string_view::npos)
        return feInvalidName;
    const std::string path(name);
    const auto access = AccessFlags(openMode & 0x07u);
    if (!access)
        return feAccessDenied;
    const int flags = O_CLOEXEC | O_NOCTTY | *access;

    for (;;)
    {
        // An existing file is opened as it is, never created, replaced or emptied by the open:
        // it is touched only after its attributes are checked and its lock is held. A name the
        // plain open does not find is created exclusively, and when it has appeared meanwhile
        // it is opened as it is after all.
        bool created = false;
        const int fd = OpenExistingOrNew(AT_FDCWD, path.c_str(), flags, action, false, created);
        if (fd < 0)
            return errno == EEXIST ? feFileExists : ErrorOfCall(path);
        if (created)
            ApplyNewFileOwner(fd, path);
        TGatePass pass;
        TFdOwner owner(fd); // closed before the pass is left, so the next in line finds no lock
        bool waited = false;
        const TFileError err = TakeOpened(fd, path, created, false, action, openMode, wait, pass, waited);
        if (err != feOk)
            return err;
        struct stat st;
        if (waited && !created && (!StatOpen(fd, st) || !StillNamed(AT_FDCWD, path.c_str(), 0, st)))
            continue; // the name leads elsewhere now: opened again, as a retry would
        fd_ = owner.Release();
        gate_ = std::move(pass);
        return feOk;
    }
}

TFileError TFileHandle::Open(const TResolvedPath& resolved, TOpenAction action, std::uint8_t openMode,
                             const TSharingWait& wait)
{
    Close();
    if (!resolved.Named())
        return resolved.Error();
    if (resolved.DriveRoot())
        return feAccessDenied;
    ResolveSeam(resolved);
    const auto access = AccessFlags(openMode & 0x07u);
    if (!access)
        return feAccessDenied;
    // Only regular files are served: a FIFO would block the open until a peer appears and a
    // device node would be read as a stream without end, so such a name is refused before it
    // is opened, and the open itself never blocks in case the name changed meanwhile. Nor does
    // it follow a link put in the entry's place since the resolution.
    const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | *access;
    const int dir = resolved.DirectoryFd();
    const char* leaf = resolved.Leaf().c_str();
    const std::string path = JoinHostPath(resolved.HostDir(), resolved.Leaf());
    // What the resolution found as no regular file is refused below without a plain open.
    const bool foundIrregular = resolved.Exists() && !resolved.Info().Regular;

    for (;;)
    {
        // As for a name: an existing entry is opened as it is, a missing one created exclusively.
        bool created = false;
        const int fd = OpenExistingOrNew(dir, leaf, flags, action, foundIrregular, created);
        if (fd < 0)
            return errno == EEXIST ? feFileExists : ErrorFromErrno(errno);
        if (created)
            ApplyNewFileOwner(fd, path);
        TGatePass pass;
        TFdOwner owner(fd);
        bool waited = false;
        const TFileError err = TakeOpened(fd, path, created, true, action, openMode, wait, pass, waited);
        if (err != feOk)
            return err;
        struct stat st;
        if (waited && !created && (!StatOpen(fd, st) || !StillNamed(dir, leaf, AT_SYMLINK_NOFOLLOW, st)))
            continue;
        fd_ = owner.Release();
        gate_ = std::move(pass);
        return feOk;
    }
}

TFileError TFileHandle::TakeOpened(int fd, const std::string& path, bool created, bool served,
                                   TOpenAction action, std::uint8_t openMode, const TSharingWait& wait,
                                   TGatePass& pass, bool& waited)
{
    const unsigned sharing = openMode & 0x70u;
    const bool writes = (openMode & 0x07u) != 0;
    struct stat st;
    if (!StatOpen(fd, st))
        return ErrorFromErrno(errno);
    if (S_ISDIR(st.st_mode) || (served && !S_ISREG(st.st_mode)))
        return feAccessDenied;
    // A served file keeps the O_NONBLOCK of its open: it is a regular file now, and reads,
    // writes and sendfile of a regular file wait as usual whatever that flag says.
    // Only an open that writes or replaces has an attribute that can refuse it.
    if (!created && (writes || action == TOpenAction::oaCreateOrReplace))
    {
        // The daemon may run as root, which the permission bits do not stop.
        const std::uint8_t attr = AttrOf(st, fd, path);
        if (writes && (attr & faReadOnly))
            return feAccessDenied;
        if (action == TOpenAction::oaCreateOrReplace && (attr & (faHidden | faSystem | faReadOnly)))
            return feAccessDenied;
    }

    if (const TOpenSeam seam = gOpenSeam.load(std::memory_order_relaxed))
        seam(path);

    if (sharing != 0x40)
    {
        const bool exclusive = !(sharing == 0x20 && !writes);
        // The threads of this process take turns at the gate first, each let in as soon as
        // the one before it has closed; the lock then decides against other processes, which
        // the caller waits out by retrying.
        const TGateMode gateMode = exclusive ? TGateMode::gmExclusive : TGateMode::gmShared;
        switch (EnterSharingGate({st.st_dev, st.st_ino}, gateMode, wait, pass))
        {
        case TGateResult::grEntered:
            break;
        case TGateResult::grWaited:
            waited = true;
            break;
        case TGateResult::grBusy:
        case TGateResult::grOwnHold: // the caller tells this one apart (LockHeldByThisThread)
            return feSharingViolation;
        }
        int rc;
        do
            rc = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return errno == EWOULDBLOCK ? feSharingViolation : ErrorFromErrno(errno);
    }

    // Whatever the size was when the file was opened, another holder may have written to it
    // until the lock was ours: the file is emptied now, under the lock, and never earlier.
    if (action == TOpenAction::oaCreateOrReplace && !created)
    {
        if (ftruncate(fd, 0) != 0)
            return ErrorFromErrno(errno);
    }
    regular_ = S_ISREG(st.st_mode);
    return feOk;
}

bool LockHeldByThisThread(std::string_view name)
{
    const auto path = HostPathOf(name);
    struct stat st;
    return path && stat(path->c_str(), &st) == 0 && HeldByThisThread(st);
}

bool LockHeldByThisThread(const TResolvedPath& path)
{
    struct stat st;
    return path.Named() && !path.DriveRoot() &&
           fstatat(path.DirectoryFd(), path.Leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && HeldByThisThread(st);
}

TFileError TFileHandle::Read(void* buffer, std::size_t size, std::size_t& got)
{
    got = 0;
    if (fd_ < 0)
        return feInvalidHandle;
    auto* out = static_cast<char*>(buffer);
    while (got < size)
    {
        const ssize_t n = read(fd_, out + got, size - got);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return ErrorFromErrno(errno);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
        // A regular file gives less than asked only at its end: no second call to learn that.
        if (regular_ && got < size)
            break;
    }
    return feOk;
}

namespace
{

/// Writes all size bytes with write(bytes, count, done) (done: what went before), retrying
/// after a signal; put is what was written.
template <class TWriteSome>
TFileError WriteWhole(const void* buffer, std::size_t size, std::size_t& put, TWriteSome writeSome)
{
    put = 0;
    const auto* in = static_cast<const char*>(buffer);
    while (put < size)
    {
        const ssize_t n = writeSome(in + put, size - put, put);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return ErrorFromErrno(errno);
        }
        if (n == 0)
            return feDiskFull;
        put += static_cast<std::size_t>(n);
    }
    return feOk;
}

} // namespace

TFileError TFileHandle::Write(const void* buffer, std::size_t size, std::size_t& put)
{
    put = 0;
    if (fd_ < 0)
        return feInvalidHandle;
    return WriteWhole(buffer, size, put,
                      [&](const char* bytes, std::size_t count, std::size_t) { return write(fd_, bytes, count); });
}

TFileError TFileHandle::WriteAt(std::int64_t offset, const void* buffer, std::size_t size, std::size_t& put)
{
    put = 0;
    if (fd_ < 0)
        return feInvalidHandle;
    return WriteWhole(buffer, size, put, [&](const char* bytes, std::size_t count, std::size_t done) {
        return pwrite(fd_, bytes, count, static_cast<off_t>(offset) + static_cast<off_t>(done));
    });
}

TFileError TFileHandle::Seek(std::int64_t offset)
{
    if (fd_ < 0)
        return feInvalidHandle;
    if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
        return ErrorFromErrno(errno);
    return feOk;
}

TFileError TFileHandle::SeekToEnd(std::int64_t& offset)
{
    offset = 0;
    if (fd_ < 0)
        return feInvalidHandle;
    const off_t at = lseek(fd_, 0, SEEK_END);
    if (at < 0)
        return ErrorFromErrno(errno);
    offset = static_cast<std::int64_t>(at);
    return feOk;
}

TFileError TFileHandle::Position(std::int64_t& offset)
{
    offset = 0;
    if (fd_ < 0)
        return feInvalidHandle;
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at < 0)
        return ErrorFromErrno(errno);
    offset = static_cast<std::int64_t>(at);
    return feOk;
}

TFileError TFileHandle::Length(std::int64_t& length)
{
    length = 0;
    if (fd_ < 0)
        return feInvalidHandle;
    struct stat st;
    if (!StatOpen(fd_, st, true))
        return ErrorFromErrno(errno);
    length = static_cast<std::int64_t>(st.st_size);
    return feOk;
}

TFileError TFileHandle::Resize(std::int64_t length)
{
    if (fd_ < 0)
        return feInvalidHandle;
    if (ftruncate(fd_, static_cast<off_t>(length)) != 0)
        return ErrorFromErrno(errno);
    return feOk;
}

TFileError TFileHandle::Close()
{
    if (fd_ < 0)
        return feInvalidHandle;
    // When another thread waits for the file, the lock goes first and that thread is let in at
    // once: the release of the descriptor takes a while, and need not be part of its wait.
    // Otherwise the close releases the lock. The descriptor is gone after close() whatever it
    // returns; only then is the gate left, so that the next in line finds the lock free.
    if (gate_.Contended())
    {
        flock(fd_, LOCK_UN);
        gate_.Leave();
    }
    const int rc = close(std::exchange(fd_, -1));
    const int err = errno;
    gate_.Leave();
    return rc == 0 || err == EINTR ? feOk : ErrorFromErrno(err);
}

// ---- whole-file operations ---------------------------------------------------------------

namespace
{

bool DriveForm(std::string_view name)
{
    return name.size() >= 2 && name[1] == ':' && IsAsciiLetter(name[0]);
}

} // namespace

TFileError DeleteFileByName(std::string_view name)
{
    if (DriveForm(name))
        return DeleteFile(ResolvePath(name));
    TFileError err = feOk;
    auto resolved = ResolveName(name, &err);
    if (!resolved)
        return err;
    if (resolved->DriveRoot)
        return feAccessDenied;
    const std::string& path = resolved->Path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
    {
        if (S_ISDIR(st.st_mode))
            return feAccessDenied;
        if (AttrOf(st, -1, path) & faReadOnly)
            return feAccessDenied;
    }
    else if (lstat(path.c_str(), &st) != 0)
    {
        return ErrorOfCall(path);
    }
    // A regular file goes only when no one holds it in a mode that denies writers (a running
    // upload or download): its sharing lock is taken, without waiting, and held while the name
    // goes. A file the daemon cannot open for reading is one no session can be holding.
    const TFdOwner held(S_ISREG(st.st_mode) ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)
                                            : -1);
    if (const TFileError err = TakeDeleteLock(held.Get()); err != feOk)
        return err;
    if (unlink(path.c_str()) != 0)
        return ErrorOfCall(path);
    return feOk;
}

TFileError DeleteOwnFile(std::string_view hostPath)
{
    if (hostPath.find('\0') != std::string_view::npos)
        return feInvalidName;
    const std::string path(hostPath);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return ErrorOfCall(path);
    if (S_ISDIR(st.st_mode))
        return feAccessDenied;
    if (unlink(path.c_str()) != 0)
        return ErrorOfCall(path);
    return feOk;
}

TFileError MakeDirectory(std::string_view name)
{
    if (DriveForm(name))
        return MakeDirectory(ResolvePath(name));
    TFileError err = feOk;
    auto resolved = ResolveName(name, &err);
    if (!resolved)
        return err;
    // The lookup has already found the name if it exists in any letter case.
    if (resolved->DriveRoot || EntryExists(resolved->Path))
        return feFileExists;
    if (mkdir(resolved->Path.c_str(), kNewDirMode) != 0)
        return ErrorOfCall(resolved->Path);
    return feOk;
}

TFileError RemoveDirectory(std::string_view name)
{
    if (DriveForm(name))
        return RemoveDirectory(ResolvePath(name));
    TFileError err = feOk;
    auto resolved = ResolveName(name, &err);
    if (!resolved)
        return err;
    if (resolved->DriveRoot)
        return feAccessDenied;
    if (rmdir(resolved->Path.c_str()) != 0)
    {
        if (errno == EEXIST)
            return feDirNotEmpty;
        return ErrorOfCall(resolved->Path);
    }
    return feOk;
}

TFileError RenamePath(std::string_view from, std::string_view to)
{
    TFileError err = feOk;
    auto source = ResolveName(from, &err);
    if (!source)
        return err;
    auto target = ResolveName(to, &err);
    if (!target)
        return err;
    if (source->DriveRoot || target->DriveRoot)
        return feAccessDenied;
    // Like the old file system, a rename never replaces an existing name.
    if (renameat2(AT_FDCWD, source->Path.c_str(), AT_FDCWD, target->Path.c_str(), RENAME_NOREPLACE) != 0)
        return ErrorOfCall(source->Path);
    return feOk;
}

} // namespace plat
