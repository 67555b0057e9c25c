// The daemon's sandbox: read and write beneath the start directory, the directories of the
// account files and every mapped drive; read and run the site script's interpreter and the
// operator's sandbox_paths; the system directories come from the platform layer.
#include "server/daemon_sandbox.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "accounts/account_files.hpp"
#include "platform/files.hpp"
#include "platform/sandbox.hpp"
#include "platform/spawn.hpp"
#include "server/server_app.hpp"
#include "support/console.hpp"
#include "support/strings.hpp"

namespace
{

/// A read-and-write place, and what the console calls it should it turn out to be "/".
struct TNamedPlace
{
    std::string Path;
    std::string Name;
};

std::string DirectoryOf(const ShortString& fileName)
{
    const std::string dir = std::filesystem::path(fileName.str()).parent_path().string();
    return dir.empty() ? std::string(".") : dir;
}

std::vector<TNamedPlace> ReadWritePlaces()
{
    std::vector<TNamedPlace> places;
    places.push_back({plat::CurrentDirectory(), "the start directory"});
    for (const ShortString* name : {&UsersFileName, &GroupsFileName, &SharesFileName, &MembersFileName})
        places.push_back({DirectoryOf(*name), "the directory of " + name->str()});
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (const std::optional<std::string> dir = plat::DriveHostDir(letter))
            places.push_back({*dir, std::string("drive ") + letter + ":"});
    return places;
}

/// sandbox_paths: directories separated by ":", as in PATH; empty entries are skipped.
std::vector<std::string> OperatorPaths(std::string_view list)
{
    std::vector<std::string> paths;
    while (!list.empty())
    {
        const std::size_t colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        if (!entry.empty())
            paths.emplace_back(entry);
        list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
    }
    return paths;
}

} // namespace

void EnterDaemonSandbox(const ServerApp& app)
{
    if (app.Sandbox == 0)
    {
        ConWriteLn("Sandbox off (sandbox: 0).");
        return;
    }
    const std::vector<TNamedPlace> named = ReadWritePlaces();
    plat::TSandboxPlaces places;
    for (const TNamedPlace& place : named)
        places.ReadWrite.push_back(place.Path);
    places.ReadRun = OperatorPaths(app.SandboxPaths.view());
    // Renewed certificates are read by new sessions: their directories stay readable, those
    // the names lead to through links (as renewal tools keep them) too.
    if (app.Tls.Mode != 0)
        for (const ShortString* name : {&app.Tls.CertFile, &app.Tls.KeyFile})
            if (!name->empty())
            {
                places.ReadRun.push_back(DirectoryOf(*name));
                std::error_code failed;
                const std::filesystem::path target = std::filesystem::canonical(name->str(), failed);
                if (!failed)
                    places.ReadRun.push_back(target.parent_path().string());
            }
    // The interpreter named by COMSPEC runs every site script, wherever it is installed.
    if (const std::optional<std::string> comspec = plat::EnvironmentValue("COMSPEC"); comspec && !comspec->empty())
        places.ReadRun.push_back(*comspec);

    const plat::TSandboxResult result = plat::EnterSandbox(places);
    switch (result.State)
    {
    case plat::TSandboxState::ssOn: {
        const ShortString on = "Sandbox on (Landlock ABI " + IntToStrPad(result.Abi, 0) + ")";
        if (result.RootPlace.empty())
        {
            ConWriteLn(on + ".");
            break;
        }
        std::string name = result.RootPlace;
        for (const TNamedPlace& place : named)
            if (place.Path == result.RootPlace)
            {
                name = place.Name;
                break;
            }
        ConWriteLn(on + ", but " + ShortString(name) +
                   " is /: it allows everything beneath /; map the drives to the served trees.");
        break;
    }
    case plat::TSandboxState::ssNoKernel:
    case plat::TSandboxState::ssFailed:
        ConWriteLn("Sandbox off: " + ShortString(result.Why) + ".");
        break;
    }
}
