// The kernel's file-system sandbox (Landlock): a process gives up, for good, every file
// outside the places it serves and the system directories it and its children need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat
{

/// What a sandboxed process keeps besides the system directories (programs and libraries
/// in /usr, /bin, /sbin and /lib*, read and run; /etc, /run, /proc and the processor list in
/// /sys, read; /dev/null).
struct TSandboxPlaces
{
    /// Directories beneath which files and directories may be read, written, created,
    /// renamed and deleted. Nothing there may be run as a program.
    std::vector<std::string> ReadWrite;
    /// Directories beneath which files may be read and run, or single files that may be.
    std::vector<std::string> ReadRun;
};

enum class TSandboxState : std::uint8_t {
    ssOn,        // the process is sandboxed
    ssNoKernel,  // the kernel has no sandbox (or it is switched off there): nothing changed
    ssFailed,    // the sandbox could not be set up: nothing changed
};

struct TSandboxResult
{
    TSandboxState State = TSandboxState::ssNoKernel;
    /// The kernel's Landlock ABI version (0 without one).
    int Abi = 0;
    /// The first ReadWrite place that is the host root: then every file beneath / stays
    /// writable. Empty when there is none.
    std::string RootPlace;
    /// Why the sandbox is not on (ssNoKernel, ssFailed).
    std::string Why;
};

/// The Landlock ABI version of the running kernel; 0 when it has none.
int SandboxAbi();

/// Restricts the calling thread, and every thread and process it starts from now on, to
/// places and the system directories; every access right the kernel's ABI knows is asked
/// for, and only those. Places that do not exist are left out. Sets no-new-privileges: no
/// program run later gains rights through set-user-id bits or file capabilities. In a
/// sanitizer build the directories of the sanitizers' report files (log_path) stay writable.
/// On failure nothing has changed but, when only the last step failed, no-new-privileges.
TSandboxResult EnterSandbox(const TSandboxPlaces& places);

} // namespace plat
