// Virtual paths: a client's path argument applied to the session's current directory, with
// "." and ".." taken as the client means them and no way above the drive root.
#include "session/paths.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace
{

void SlashesForward(char* begin, char* end)
{
    std::replace(begin, end, '\\', '/');
}

} // namespace

void NormalizePath(PathValue& path)
{
    if (!(path.Flags & pfSlashForm))
        return;
    ShortString& text = path.Path;
    SlashesForward(text.data(), text.data() + text.size());
    if (text.size() > 1 && text.back() == '/')
        text.Truncate(text.size() - 1);
    if ((path.Flags & pfTrailingSlash) && !text.empty())
        text += '/';
}

bool ApplyFtpPath(PathValue& path, const ShortString& arg)
{
    if (!(path.Flags & pfSlashForm))
    {
        NormalizePath(path);
        return false;
    }
    const std::uint8_t trailing = path.Flags & pfTrailingSlash;
    path.Flags &= static_cast<std::uint8_t>(~pfTrailingSlash);
    NormalizePath(path);
    path.Flags |= trailing;

    // Worked out at full length, so a ".." after a long component removes that component and
    // not whatever a cut at 255 bytes happened to leave.
    std::string result(path.Path.view());
    std::string rest(arg.view());
    SlashesForward(rest.data(), rest.data() + rest.size());
    std::string_view todo = rest;
    if (todo.starts_with('/'))
    {
        result.clear();
        todo.remove_prefix(1);
    }
    while (!todo.empty())
    {
        const std::size_t slash = todo.find('/');
        const std::string_view component = todo.substr(0, slash);
        todo.remove_prefix(slash == std::string_view::npos ? todo.size() : slash + 1);
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
        {
            const std::size_t last = result.rfind('/');
            result.resize(last == std::string::npos ? 0 : last);
        }
        else
        {
            if (!result.empty())
                result += '/';
            result += component;
        }
    }
    // A path too long to be named must not name something else: cut, it could be the name of
    // another file or directory, so its last byte is made a NUL, which no file name holds.
    if (result.size() > kMaxFtpPathLength)
    {
        result.resize(kMaxFtpPathLength);
        result.back() = '\0';
    }
    path.Path = std::string_view(result);
    NormalizePath(path);
    return true;
}

ShortString ResolveFtpPath(const PathValue& path, const ShortString& arg, TTrailingSlash trailing)
{
    PathValue copy = path;
    if (trailing == kNoTrailingSlash)
        copy.Flags &= static_cast<std::uint8_t>(~pfTrailingSlash);
    ApplyFtpPath(copy, arg);
    return copy.Path;
}

bool IsCreatableName(const ShortString& path)
{
    const std::string_view text = path.view();
    const std::size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    return name.find_first_of(std::string_view("\r\n\0*?", 5)) == std::string_view::npos;
}
