// Resolution of a drive-letter path, once per command: a walk from the drive's directory,
// one component at a time and never through a link without reading it, so the directory
// reached is the one whose real location the rights were decided on.
#include "platform/resolved_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <utility>

#include "platform/drive_root.hpp"
#include "support/ascii.hpp"

namespace plat
{

namespace
{

/// Links followed in one resolution before it names nothing (the kernel's own limit).
constexpr int kMaxLinks = 40;

std::atomic<bool> gLeaveDrive{false};
std::atomic<TResolveSeam> gResolveSeam{nullptr};
/// Set once openat2 has turned out missing or filtered out: the walk does all the work then.
std::atomic<bool> gNoOpenat2{false};

/// Owns a descriptor during the walk.
class TFd
{
public:
    TFd() = default;
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    TFd(TFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TFd& operator=(TFd&& other) noexcept
    {
        if (this != &other)
        {
            if (fd_ >= 0)
                close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

/// The components of a path split at "/", empty ones and "." left out.
std::deque<std::string> Components(std::string_view path)
{
    std::deque<std::string> parts;
    while (!path.empty())
    {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
    }
    return parts;
}

/// The rest of a path below dir when path is dir or lies beneath it.
std::optional<std::string_view> Beneath(std::string_view path, std::string_view dir)
{
    if (dir == "/")
        return path.substr(1);
    if (!path.starts_with(dir))
        return std::nullopt;
    std::string_view rest = path.substr(dir.size());
    if (rest.empty())
        return rest;
    if (rest.front() != '/')
        return std::nullopt;
    return rest.substr(1);
}

/// The directory at dirText beneath the drive's directory, found by the kernel in one call
/// that refuses every link and every way out; nothing when it cannot (a link or another
/// letter case on the way, or no such call).
std::optional<TFd> OpenPlainDirectory(int rootFd, const std::string& dirText)
{
    if (gNoOpenat2.load(std::memory_order_relaxed))
        return std::nullopt;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, rootFd, dirText.c_str(), &how, sizeof how);
    if (fd >= 0)
        return TFd(static_cast<int>(fd));
    if (errno == ENOSYS || errno == EPERM)
        gNoOpenat2.store(true, std::memory_order_relaxed);
    return std::nullopt;
}

} // namespace

void SetLinkReach(TLinkReach reach)
{
    gLeaveDrive.store(reach == lrLeaveDrive, std::memory_order_relaxed);
}

TLinkReach LinkReach()
{
    return gLeaveDrive.load(std::memory_order_relaxed) ? lrLeaveDrive : lrStayOnDrive;
}

void SetResolveSeamForTest(TResolveSeam seam)
{
    gResolveSeam.store(seam, std::memory_order_relaxed);
}

void ResolveSeam(const TResolvedPath& path)
{
    if (const TResolveSeam seam = gResolveSeam.load(std::memory_order_relaxed))
        seam(path);
}

// ---- the value ---------------------------------------------------------------------------

TResolvedPath::TResolvedPath(TResolvedPath&& other) noexcept
{
    *this = std::move(other);
}

TResolvedPath& TResolvedPath::operator=(TResolvedPath&& other) noexcept
{
    if (this != &other)
    {
        Reset();
        error_ = other.error_;
        exists_ = other.exists_;
        driveRoot_ = other.driveRoot_;
        crossedLink_ = other.crossedLink_;
        info_ = other.info_;
        local_ = std::move(other.local_);
        hostDir_ = std::move(other.hostDir_);
        leaf_ = std::move(other.leaf_);
        namedLeaf_ = std::move(other.namedLeaf_);
        dirFd_ = std::exchange(other.dirFd_, -1);
        ownsDirFd_ = std::exchange(other.ownsDirFd_, false);
        root_ = std::move(other.root_);
    }
    return *this;
}

TResolvedPath::~TResolvedPath()
{
    Reset();
}

void TResolvedPath::Reset()
{
    if (ownsDirFd_ && dirFd_ >= 0)
        close(dirFd_);
    dirFd_ = -1;
    ownsDirFd_ = false;
}

// ---- the walk ----------------------------------------------------------------------------

/// One resolution: where the walk stands (a directory descriptor and its real host path),
/// what is left to walk, and the drive-letter path the rights will be decided on.
class TPathWalk
{
public:
    TPathWalk(std::shared_ptr<const TDriveRoot> root, char drive, std::deque<std::string> todo)
        : root_(std::move(root)), todo_(std::move(todo)), namedDepth_(todo_.size())
    {
        out_.root_ = root_;
        out_.local_.Path = std::string(1, AsciiUpper(drive)) + ":";
        out_.local_.Existing = 2;
        curFd_ = root_->Fd;
        curHost_ = root_->Real;
    }

    TResolvedPath Run()
    {
        if (curFd_ < 0)
            return Fail(fePathNotFound);
        if (todo_.empty())
            return AtDriveRoot();
        SkipPlainDirectories();
        while (!todo_.empty())
        {
            std::string name = std::move(todo_.front());
            todo_.pop_front();
            const bool last = todo_.empty();
            const bool named = namedDepth_ == 1; // the caller's own last component
            if (namedDepth_ > 0)
                --namedDepth_;

            struct stat st;
            bool found = fstatat(curFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (!found && errno == ENOENT)
            {
                if (auto other = FindNoCaseAt(curFd_, name))
                {
                    name = std::move(*other);
                    found = fstatat(curFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
                }
            }
            if (named)
                out_.namedLeaf_ = name;
            if (!found)
            {
                // A missing last component is one to create; a missing directory names nothing,
                // and neither does a link whose target is missing.
                AppendLocal(name, false);
                if (!last || finalFromLink_)
                    return Fail(last ? feFileNotFound : fePathNotFound);
                return Finish(std::move(name), nullptr);
            }
            if (S_ISLNK(st.st_mode))
            {
                if (!Follow(name))
                {
                    AppendLocal(name, true);
                    return Fail(last ? feFileNotFound : fePathNotFound);
                }
                continue;
            }
            AppendLocal(name, true);
            if (last)
                return Finish(std::move(name), &st);
            if (!S_ISDIR(st.st_mode))
                return Fail(fePathNotFound);
            TFd next(openat(curFd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.Get() < 0)
                return Fail(ErrorFromErrno(errno) == feFileNotFound ? fePathNotFound : ErrorFromErrno(errno));
            Enter(std::move(next), name);
        }
        return Fail(fePathNotFound);
    }

private:
    TResolvedPath AtDriveRoot()
    {
        struct stat st;
        if (fstat(curFd_, &st) != 0)
            return Fail(ErrorFromErrno(errno));
        out_.driveRoot_ = true;
        out_.local_.Path += '/';
        out_.local_.Existing = out_.local_.Path.size();
        out_.exists_ = true;
        out_.info_.Attr = faDirectory;
        out_.info_.ModifiedTime = static_cast<std::int64_t>(st.st_mtime);
        out_.info_.Device = static_cast<std::uint64_t>(st.st_dev);
        out_.info_.Inode = static_cast<std::uint64_t>(st.st_ino);
        out_.hostDir_ = curHost_;
        out_.error_ = feOk;
        out_.dirFd_ = curFd_;
        return std::move(out_);
    }

    /// Moves over the leading directories in one call when none of them is a link and each
    /// is spelt as on disk: the common case costs one lookup instead of one per component.
    void SkipPlainDirectories()
    {
        if (todo_.size() < 2)
            return;
        std::string dirText;
        for (std::size_t i = 0; i + 1 < todo_.size(); ++i)
        {
            if (todo_[i] == "..")
                return;
            if (i > 0)
                dirText += '/';
            dirText += todo_[i];
        }
        std::optional<TFd> dir = OpenPlainDirectory(curFd_, dirText);
        if (!dir)
            return;
        out_.local_.Path += '/';
        out_.local_.Path += dirText;
        out_.local_.Existing = out_.local_.Path.size();
        curHost_ = JoinHostPath(curHost_, dirText);
        owned_ = std::move(*dir);
        curFd_ = owned_.Get();
        const std::string last = std::move(todo_.back());
        todo_.clear();
        todo_.push_back(last);
        namedDepth_ = 1;
    }

    void Enter(TFd next, const std::string& name)
    {
        owned_ = std::move(next);
        curFd_ = owned_.Get();
        curHost_ = JoinHostPath(curHost_, name);
    }

    /// The rights path grows with the walk while it is on the drive; past a link that left the
    /// drive it stays the link's own location with the caller's rest.
    void AppendLocal(const std::string& name, bool exists)
    {
        if (outside_)
            return;
        out_.local_.Path += '/';
        out_.local_.Path += name;
        if (exists)
            out_.local_.Existing = out_.local_.Path.size();
    }

    /// Follows the link name in the current directory: the walk goes on from where it leads.
    /// False when it names nothing: too many links, unreadable, or out of the drive when that
    /// is not allowed.
    bool Follow(const std::string& name)
    {
        if (++links_ > kMaxLinks)
            return false;
        std::string target(4096, '\0');
        const ssize_t got = readlinkat(curFd_, name.c_str(), target.data(), target.size());
        if (got <= 0 || static_cast<std::size_t>(got) >= target.size())
            return false;
        target.resize(static_cast<std::size_t>(got));
        const std::filesystem::path where =
            (target.front() == '/' ? std::filesystem::path(target)
                                   : std::filesystem::path(curHost_) / target)
                .lexically_normal();
        std::string whereText = where.string();
        while (whereText.size() > 1 && whereText.back() == '/')
            whereText.pop_back();
        out_.crossedLink_ = true;
        finalFromLink_ = todo_.empty();

        const std::optional<std::string_view> inDrive = outside_ ? std::nullopt : Beneath(whereText, root_->Real);
        std::deque<std::string> parts;
        if (inDrive)
        {
            // Still on the drive: the rights path starts again from the drive's root.
            parts = Components(*inDrive);
            out_.local_.Path.resize(2);
            out_.local_.Existing = 2;
            curFd_ = root_->Fd;
            owned_ = TFd();
            curHost_ = root_->Real;
        }
        else
        {
            if (!outside_ && !gLeaveDrive.load(std::memory_order_relaxed))
                return false;
            if (!outside_)
            {
                // Rights past the link are the link's own location's, with the caller's rest.
                outside_ = true;
                out_.local_.Path += '/';
                out_.local_.Path += name;
                for (const std::string& rest : todo_)
                {
                    out_.local_.Path += '/';
                    out_.local_.Path += rest;
                }
            }
            TFd hostRoot(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (hostRoot.Get() < 0)
                return false;
            parts = Components(whereText);
            owned_ = std::move(hostRoot);
            curFd_ = owned_.Get();
            curHost_.assign(1, '/');
        }
        // The caller's last component is still to come behind what the link leads to.
        if (namedDepth_ > 0)
            namedDepth_ += parts.size();
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            todo_.push_front(std::move(*it));
        return true;
    }

    TResolvedPath Finish(std::string leaf, const struct stat* st)
    {
        out_.error_ = feOk;
        out_.leaf_ = std::move(leaf);
        out_.hostDir_ = curHost_;
        if (outside_ && st)
            out_.local_.Existing = out_.local_.Path.size();
        if (st)
        {
            out_.exists_ = true;
            out_.info_.Attr = EntryAttr(curFd_, curHost_, out_.leaf_, *st);
            out_.info_.Size = static_cast<std::int64_t>(st->st_size);
            out_.info_.ModifiedTime = static_cast<std::int64_t>(st->st_mtime);
            out_.info_.Regular = S_ISREG(st->st_mode);
            out_.info_.Device = static_cast<std::uint64_t>(st->st_dev);
            out_.info_.Inode = static_cast<std::uint64_t>(st->st_ino);
        }
        if (owned_.Get() >= 0)
        {
            out_.dirFd_ = owned_.Release();
            out_.ownsDirFd_ = true;
        }
        else
            out_.dirFd_ = curFd_;
        return std::move(out_);
    }

    TResolvedPath Fail(TFileError error)
    {
        out_.error_ = error;
        out_.exists_ = false;
        // The caller's rest still counts for the rights: a path that names nothing is refused
        // as a missing one, under the rights of where it would be.
        if (!outside_)
            for (const std::string& rest : todo_)
            {
                out_.local_.Path += '/';
                out_.local_.Path += rest;
            }
        todo_.clear();
        return std::move(out_);
    }

    std::shared_ptr<const TDriveRoot> root_;
    std::deque<std::string> todo_;
    TResolvedPath out_;
    TFd owned_;          // the current directory when it is not the drive's own descriptor
    int curFd_ = -1;
    std::string curHost_;
    int links_ = 0;
    bool outside_ = false;
    bool finalFromLink_ = false;
    std::size_t namedDepth_ = 0; // components left until the caller's last one (0: past it)
};

TResolvedPath ResolvePath(std::string_view localPath)
{
    TResolvedPath failed;
    failed.local_.Path = std::string(localPath);
    if (localPath.size() < 2 || localPath[1] != ':' || !IsAsciiLetter(localPath[0]))
    {
        failed.error_ = feInvalidDrive;
        return failed;
    }
    if (localPath.find('\0') != std::string_view::npos)
    {
        failed.error_ = feInvalidName;
        return failed;
    }
    std::shared_ptr<const TDriveRoot> root = DriveRootOf(localPath[0]);
    if (!root)
    {
        failed.error_ = feInvalidDrive;
        return failed;
    }
    std::deque<std::string> parts = Components(localPath.substr(2));
    for (const std::string& part : parts)
        if (part == "..")
        {
            // A client never climbs out of its drive.
            failed.local_.Path[0] = AsciiUpper(localPath[0]);
            failed.error_ = fePathNotFound;
            return failed;
        }
    return TPathWalk(std::move(root), localPath[0], std::move(parts)).Run();
}

// ---- acts ----------------------------------------------------------------------------------

TFileError DeleteFile(const TResolvedPath& path)
{
    if (!path.Named())
        return path.Error();
    ResolveSeam(path);
    if (path.DriveRoot())
        return feAccessDenied;
    const int dir = path.DirectoryFd();
    const char* leaf = path.Leaf().c_str();
    // The entry as it is now in the directory the resolution holds: a link put in its place
    // since is removed as a link, never followed.
    struct stat st;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return ErrorFromErrno(errno);
    if (S_ISDIR(st.st_mode))
        return feAccessDenied;
    if (!S_ISLNK(st.st_mode) && (EntryAttr(dir, path.HostDir(), path.Leaf(), st) & faReadOnly))
        return feAccessDenied;
    // A regular file goes only when no one holds it in a mode that denies writers: its sharing
    // lock is taken, without waiting, and held while the name goes.
    TFd held(S_ISREG(st.st_mode) ? openat(dir, leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY)
                                 : -1);
    if (const TFileError err = TakeDeleteLock(held.Get()); err != feOk)
        return err;
    if (unlinkat(dir, leaf, 0) != 0)
        return ErrorFromErrno(errno);
    return feOk;
}

TFileError MakeDirectory(const TResolvedPath& path)
{
    if (!path.Named())
        return path.Error();
    ResolveSeam(path);
    // The resolution has already found the name if it exists in any letter case.
    if (path.DriveRoot() || path.Exists())
        return feFileExists;
    if (mkdirat(path.DirectoryFd(), path.Leaf().c_str(), 0755) != 0)
        return ErrorFromErrno(errno);
    return feOk;
}

TFileError RemoveDirectory(const TResolvedPath& path)
{
    if (!path.Named())
        return path.Error();
    ResolveSeam(path);
    if (path.DriveRoot())
        return feAccessDenied;
    if (!path.Exists())
        return feFileNotFound;
    if (unlinkat(path.DirectoryFd(), path.Leaf().c_str(), AT_REMOVEDIR) != 0)
        return errno == EEXIST ? feDirNotEmpty : ErrorFromErrno(errno);
    return feOk;
}

TFileError RenameEntry(const TResolvedPath& from, const TResolvedPath& to)
{
    if (!from.Named())
        return from.Error();
    if (!to.Named())
        return to.Error();
    ResolveSeam(from);
    if (from.DriveRoot() || to.DriveRoot() || !from.Exists())
        return feAccessDenied;
    if (to.Exists())
        return feFileExists;
    if (renameat2(from.DirectoryFd(), from.Leaf().c_str(), to.DirectoryFd(), to.Leaf().c_str(), RENAME_NOREPLACE) != 0)
        return ErrorFromErrno(errno);
    return feOk;
}

TResolvedPath SiblingOf(const TResolvedPath& path, std::string_view leaf)
{
    TResolvedPath out;
    out.error_ = feFileNotFound;
    if (!path.Named() || path.DriveRoot() || leaf.empty() || leaf.find('/') != std::string_view::npos ||
        leaf.find('\0') != std::string_view::npos)
        return out;
    const int fd = fcntl(path.dirFd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return out;
    out.dirFd_ = fd;
    out.ownsDirFd_ = true;
    out.error_ = feOk;
    out.crossedLink_ = path.crossedLink_;
    out.hostDir_ = path.hostDir_;
    out.leaf_ = std::string(leaf);
    out.namedLeaf_ = out.leaf_;
    out.local_ = path.local_;
    const std::size_t slash = out.local_.Path.rfind('/');
    out.local_.Path.resize(slash == std::string::npos ? 0 : slash + 1);
    out.local_.Existing = std::min(out.local_.Existing, out.local_.Path.size());
    out.local_.Path += leaf;
    return out;
}

TFileError ReplaceEntry(const TResolvedPath& from, const TResolvedPath& to)
{
    if (!from.Named())
        return from.Error();
    if (!to.Named())
        return to.Error();
    ResolveSeam(to);
    if (from.DriveRoot() || to.DriveRoot())
        return feAccessDenied;
    if (renameat(from.DirectoryFd(), from.Leaf().c_str(), to.DirectoryFd(), to.Leaf().c_str()) != 0)
        return ErrorFromErrno(errno);
    return feOk;
}

TFileError SetModifiedTime(const TResolvedPath& path, std::int64_t seconds)
{
    if (!path.Named())
        return path.Error();
    ResolveSeam(path);
    if (!path.Exists())
        return feFileNotFound;
    // The access time stays; a link put in the entry's place since is not followed.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    const int rc = path.DriveRoot() ? utimensat(path.DirectoryFd(), ".", times, 0)
                                    : utimensat(path.DirectoryFd(), path.Leaf().c_str(), times, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? feOk : ErrorFromErrno(errno);
}

} // namespace plat
