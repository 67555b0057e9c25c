// The daemon's configuration at start-up: account-file names completed with the start
// directory, then the sections "vuskd" and "drives" of vuskd.cfg.
#include "server/daemon_config.hpp"

#include "accounts/account_files.hpp"
#include "platform/files.hpp"
#include "server/server_app.hpp"
#include "support/record_file.hpp"

namespace
{
constexpr const char* kConfigName = "vuskd.cfg";
constexpr const char* kDaemonSection = "vuskd";
constexpr const char* kDrivesSection = "drives";

void CompleteName(ShortString& name)
{
    // The start directory of "/" already ends in its separator; the name is then used with
    // two separators in a row, which the file system takes as one.
    name = ShortString(plat::CurrentDirectory()) + "/" + name;
}

/// Each line "X: /host/dir" of the section maps drive X; letters in either case.
void ReadDriveMap(TConfigFile& config)
{
    for (char letter = 'A'; letter <= 'Z'; ++letter)
    {
        for (char key : {letter, static_cast<char>(letter - 'A' + 'a')})
        {
            ShortString hostDir;
            if (config.ReadString(kDrivesSection, ShortString(std::string_view(&key, 1)), hostDir) &&
                !hostDir.empty())
            {
                plat::MapDrive(letter, hostDir.str());
                break;
            }
        }
    }
}
} // namespace

void CompleteAccountFileNames()
{
    CompleteName(UsersFileName);
    CompleteName(GroupsFileName);
    CompleteName(SharesFileName);
    CompleteName(MembersFileName);
}

void ReadDaemonConfig(ServerApp& app)
{
    TConfigFile config;
    config.Init(kConfigName);
    config.ReadString(kDaemonSection, "users_file", UsersFileName);
    config.ReadString(kDaemonSection, "groups_file", GroupsFileName);
    config.ReadString(kDaemonSection, "shares_file", SharesFileName);
    config.ReadString(kDaemonSection, "members_file", MembersFileName);
    config.ReadInteger(kDaemonSection, "ftp_port", app.Port);
    config.ReadInteger(kDaemonSection, "max_users", app.MaxUsers);
    config.ReadInteger(kDaemonSection, "default_timeout", app.DefaultTimeout);
    config.ReadInteger(kDaemonSection, "command_timeout", app.CommandTimeout);
    config.ReadInteger(kDaemonSection, "script_timeout", app.ScriptTimeout);
    config.ReadInteger(kDaemonSection, "listen_backlog", app.ListenBacklog);
    config.ReadInteger(kDaemonSection, "accept_pause_ms", app.AcceptPauseMs);
    config.ReadInteger(kDaemonSection, "reverse_lookup", app.ReverseLookup);
    config.ReadInteger(kDaemonSection, "dns_timeout", app.DnsTimeout);
    ReadDriveMap(config);
}
