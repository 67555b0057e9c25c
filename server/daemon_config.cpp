// The daemon's configuration at start-up: account-file names completed with the start
// directory, then the sections "vuskd" and "drives" of vuskd.cfg.
#include "server/daemon_config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>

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
/// "a.b.c.d" with four decimal numbers 0..255; nothing for any other text.
std::optional<std::array<std::uint8_t, 4>> ParseIpv4(std::string_view text)
{
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        const std::size_t end = i + 1 < bytes.size() ? text.find('.') : text.size();
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view part = text.substr(0, end);
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || ptr != part.data() + part.size() || part.empty() || value > 255)
            return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(value);
        text.remove_prefix(std::min(text.size(), end + 1));
    }
    return bytes;
}

/// "first-last" with 1 <= first <= last <= 65535; false (nothing changed) for any other text.
bool ParsePortRange(std::string_view text, std::uint16_t& first, std::uint16_t& last)
{
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos)
        return false;
    unsigned a = 0;
    unsigned b = 0;
    const std::string_view left = text.substr(0, dash);
    const std::string_view right = text.substr(dash + 1);
    const auto ra = std::from_chars(left.data(), left.data() + left.size(), a);
    const auto rb = std::from_chars(right.data(), right.data() + right.size(), b);
    if (ra.ec != std::errc() || ra.ptr != left.data() + left.size() || rb.ec != std::errc() ||
        rb.ptr != right.data() + right.size() || a == 0 || a > b || b > 65535)
        return false;
    first = static_cast<std::uint16_t>(a);
    last = static_cast<std::uint16_t>(b);
    return true;
}

/// data_timeout, pasv_address, pasv_ports and port_low_ports; a value that does not parse
/// leaves the default.
void ReadDataSettings(TConfigFile& config, TDataSettings& data)
{
    std::int32_t timeout = 0;
    if (config.ReadInteger(kDaemonSection, "data_timeout", timeout) && timeout > 0)
        data.DataTimeout = timeout;
    ShortString text;
    if (config.ReadString(kDaemonSection, "pasv_address", text) && !text.empty())
        data.PasvAddress = ParseIpv4(text.view());
    if (config.ReadString(kDaemonSection, "pasv_ports", text))
        ParsePortRange(text.view(), data.PasvFirstPort, data.PasvLastPort);
    std::int32_t lowPorts = 0;
    if (config.ReadInteger(kDaemonSection, "port_low_ports", lowPorts))
        data.PortLowPorts = lowPorts == 1;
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
    config.ReadInteger(kDaemonSection, "login_fail_delay", app.LoginFailDelay);
    config.ReadInteger(kDaemonSection, "max_login_failures", app.MaxLoginFailures);
    ReadDataSettings(config, app.DataSettings);
    config.ReadInteger(kDaemonSection, "open_wait", app.OpenWait);
    ReadDriveMap(config);
}
