// Fuzz target: a client's path arguments applied to a current directory. Whatever the
// arguments, the result stays below the drive root, holds no "." or ".." component and
// names at most kMaxFtpPathLength bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/paths.hpp"

namespace
{

[[noreturn]] void Fail(const char* what, std::string_view path)
{
    __builtin_printf("invariant broken: %s: \"%.*s\"\n", what, static_cast<int>(path.size()), path.data());
    std::abort();
}

/// A path of the session's form: relative to the drive root, "/"-separated, no "." or "..".
void CheckPath(std::string_view path, bool trailingSlash)
{
    if (trailingSlash && !path.empty())
    {
        if (path.back() != '/')
            Fail("trailing slash missing", path);
        path.remove_suffix(1);
    }
    if (path.size() > kMaxFtpPathLength)
        Fail("longer than a local path allows", path);
    if (path.starts_with('/'))
        Fail("starts above the drive root", path);
    if (path.find('\\') != std::string_view::npos)
        Fail("backslash left", path);
    while (!path.empty())
    {
        const std::size_t slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        if (component.empty() || component == "." || component == "..")
            Fail("empty, . or .. component", path);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
}

ShortString Arg(FuzzedDataProvider& in)
{
    return ShortString(in.ConsumeRandomLengthString(ShortString::kCapacity));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    // A share's path below the drive root, then the client's CWD arguments from there.
    PathValue current{pfSlashForm | pfTrailingSlash, {}};
    ApplyFtpPath(current, Arg(in));
    CheckPath(current.Path, true);
    while (in.remaining_bytes() > 0)
    {
        const ShortString arg = Arg(in);
        const ShortString kept = ResolveFtpPath(current, arg, kKeepTrailingSlash);
        CheckPath(kept, true);
        const ShortString bare = ResolveFtpPath(current, arg, kNoTrailingSlash);
        CheckPath(bare, false);
        if (!kept.empty() && kept.view().substr(0, kept.size() - 1) != bare.view())
            Fail("the two trailing-slash forms name different paths", kept);
        ApplyFtpPath(current, arg);
        if (current.Path != kept)
            Fail("ApplyFtpPath and ResolveFtpPath differ", current.Path);
        // A value without the slash form is only normalised, never resolved.
        PathValue plain{0, arg};
        if (ApplyFtpPath(plain, arg) || plain.Path != arg)
            Fail("a path without the slash form was changed", plain.Path);
    }
    return 0;
}
