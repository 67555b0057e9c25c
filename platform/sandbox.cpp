// The Landlock sandbox through its three system calls: a rule set that handles every
// file-system right of the kernel's ABI, one rule per kept place, then the restriction of
// the calling thread (inherited by the threads and processes it starts).
#include "platform/sandbox.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace plat
{

namespace
{

// Rights of later ABIs, spelt out for system headers that predate them.
constexpr std::uint64_t kRefer = 1ULL << 13;    // ABI 2: rename and link into another directory
constexpr std::uint64_t kTruncate = 1ULL << 14; // ABI 3: truncate, open with O_TRUNC
constexpr std::uint64_t kIoctlDev = 1ULL << 15; // ABI 5: ioctl on devices
constexpr std::uint64_t kAbi1Rights = (1ULL << 13) - 1; // execute ... make symbolic link

/// Every file-system right that the kernel of this ABI handles.
std::uint64_t HandledRights(int abi)
{
    std::uint64_t rights = kAbi1Rights;
    if (abi >= 2)
        rights |= kRefer;
    if (abi >= 3)
        rights |= kTruncate;
    if (abi >= 5)
        rights |= kIoctlDev;
    return rights;
}

constexpr std::uint64_t kFileRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE | kTruncate | kIoctlDev;

constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kReadRun = kRead | LANDLOCK_ACCESS_FS_EXECUTE;
// No symbolic links, device nodes, sockets or pipes: serving files makes none of them.
constexpr std::uint64_t kReadWrite = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                     LANDLOCK_ACCESS_FS_MAKE_REG | kRefer | kTruncate;
// Shells open it with O_TRUNC for "> /dev/null" and ask it whether it is a terminal.
constexpr std::uint64_t kNullDevice =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate | kIoctlDev;

struct TSystemPlace
{
    const char* Path;
    std::uint64_t Rights;
};

/// What the daemon, the C library (resolver, user database, time zone, locale, the number
/// of processors) and a site script's shell and tools such as df (/proc/self/mountinfo) need.
constexpr std::array<TSystemPlace, 12> kSystemPlaces{{
    {"/usr", kReadRun},
    {"/bin", kReadRun},
    {"/sbin", kReadRun},
    {"/lib", kReadRun},
    {"/lib32", kReadRun},
    {"/lib64", kReadRun},
    {"/libx32", kReadRun},
    {"/etc", kRead},
    {"/run", kRead},
    {"/proc", kRead},
    {"/sys/devices/system/cpu", kRead},
    {"/dev/null", kNullDevice},
}};

/// A ruleset descriptor, closed when it goes.
class TFd
{
public:
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

int CreateRuleset(const landlock_ruleset_attr* attr, std::size_t size, std::uint32_t flags)
{
    return static_cast<int>(syscall(SYS_landlock_create_ruleset, attr, size, flags));
}

std::string Failure(const char* step, int err)
{
    // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) about a chain of operator+.
    std::string text(step);
    text += ": ";
    text += std::strerror(err);
    return text;
}

/// Directories of the sanitizers' report files (log_path=<prefix>), which must stay writable
/// for a report to reach the test that reads it.
std::vector<std::string> SanitizerReportDirs()
{
    std::vector<std::string> dirs;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    {
        const char* value = std::getenv(name);
        if (value == nullptr)
            continue;
        std::string_view options(value);
        constexpr std::string_view key = "log_path=";
        for (std::size_t at = options.find(key); at != std::string_view::npos; at = options.find(key, at + 1))
        {
            const std::string_view rest = options.substr(at + key.size());
            const std::string_view prefix = rest.substr(0, rest.find_first_of(": ,\t\n"));
            if (prefix.starts_with('/'))
                dirs.push_back(std::filesystem::path(prefix).parent_path().string());
        }
    }
#endif
    return dirs;
}

} // namespace

int SandboxAbi()
{
    const int abi = CreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? abi : 0;
}

TSandboxResult EnterSandbox(const TSandboxPlaces& places)
{
    TSandboxResult result;
    const int abi = CreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi <= 0)
    {
        const int err = errno;
        result.State = (err == ENOSYS || err == EOPNOTSUPP) ? TSandboxState::ssNoKernel : TSandboxState::ssFailed;
        result.Why = err == ENOSYS       ? std::string("the kernel has no Landlock")
                     : err == EOPNOTSUPP ? std::string("Landlock is switched off in this kernel")
                                         : Failure("landlock_create_ruleset", err);
        return result;
    }
    result.Abi = abi;
    const std::uint64_t handled = HandledRights(abi);

    landlock_ruleset_attr attr{};
    attr.handled_access_fs = handled;
    const TFd ruleset(CreateRuleset(&attr, sizeof attr, 0));
    if (ruleset.Get() < 0)
    {
        result.State = TSandboxState::ssFailed;
        result.Why = Failure("landlock_create_ruleset", errno);
        return result;
    }

    struct stat root
    {
    };
    if (stat("/", &root) != 0)
    {
        result.State = TSandboxState::ssFailed;
        result.Why = Failure("stat /", errno);
        return result;
    }

    // Adds the rule for one place; a place that does not exist is left out.
    const auto addRule = [&](const std::string& path, std::uint64_t rights, bool reportRoot) -> bool {
        const TFd place(open(path.c_str(), O_PATH | O_CLOEXEC));
        if (place.Get() < 0)
            return true;
        struct stat st
        {
        };
        if (fstat(place.Get(), &st) != 0)
            return true;
        if (!S_ISDIR(st.st_mode))
            rights &= kFileRights;
        if (reportRoot && result.RootPlace.empty() && st.st_dev == root.st_dev && st.st_ino == root.st_ino)
            result.RootPlace = path;
        landlock_path_beneath_attr rule{};
        rule.allowed_access = rights & handled;
        rule.parent_fd = place.Get();
        if (rule.allowed_access == 0)
            return true;
        if (syscall(SYS_landlock_add_rule, ruleset.Get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
        {
            result.Why = Failure(("landlock_add_rule " + path).c_str(), errno);
            return false;
        }
        return true;
    };

    bool ok = true;
    for (const TSystemPlace& place : kSystemPlaces)
        ok = ok && addRule(place.Path, place.Rights, false);
    for (const std::string& path : places.ReadRun)
        ok = ok && addRule(path, kReadRun, false);
    for (const std::string& path : places.ReadWrite)
        ok = ok && addRule(path, kReadWrite, true);
    for (const std::string& path : SanitizerReportDirs())
        ok = ok && addRule(path, kReadWrite, false);
    if (!ok)
    {
        result.State = TSandboxState::ssFailed;
        result.RootPlace.clear();
        return result;
    }

    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    {
        result.State = TSandboxState::ssFailed;
        result.RootPlace.clear();
        result.Why = Failure("prctl(PR_SET_NO_NEW_PRIVS)", errno);
        return result;
    }
    if (syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) != 0)
    {
        result.State = TSandboxState::ssFailed;
        result.RootPlace.clear();
        result.Why = Failure("landlock_restrict_self", errno);
        return result;
    }
    result.State = TSandboxState::ssOn;
    return result;
}

} // namespace plat
