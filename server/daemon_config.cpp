// The daemon's configuration at start-up: account-file names completed with the start
// directory, then the sections "vuskd" and "drives" of vuskd.cfg; the section "vuskd:<port>"
// overrides "vuskd" key by key for the instance that listens on that port.
#include "server/daemon_config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/account_files.hpp"
#include "accounts/own_files.hpp"
#include "accounts/usage_log.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/resolved_path.hpp"
#include "server/server_app.hpp"
#include "support/record_file.hpp"
#include "support/strings.hpp"

namespace
{
constexpr const char* kConfigName = "vuskd.cfg";
constexpr const char* kDaemonSection = "vuskd";
constexpr const char* kDrivesSection = "drives";

/// The daemon's own names in its start directory besides the configuration, the usage log and
/// the account files: the site script's directory, its reply files' directory, the stop marker.
constexpr std::array<std::pair<std::string_view, TOwnKind>, 3> kStartDirOwnNames{{
    {"scripts", okDirectory},
    {"temp", okDirectory},
    {"VUSKDOWN", okFile},
}};

/// Longest part of a value that does not parse repeated on the console: the line must keep
/// room for the key and for the value used instead.
constexpr std::size_t kShownValueLength = 64;

/// The numbers an integer setting may take, both ends included.
struct TNumberRange
{
    std::int32_t Lowest = std::numeric_limits<std::int32_t>::min();
    std::int32_t Highest = std::numeric_limits<std::int32_t>::max();
};
constexpr TNumberRange kAnyNumber{};
constexpr TNumberRange kPortNumbers{0, 65535};
constexpr TNumberRange kPositiveNumbers{1, std::numeric_limits<std::int32_t>::max()};
constexpr TNumberRange kSwitch{0, 1};

/// True when the number reader reads the text as zero: it gives 0 for a text that is not a
/// number as well, so only this tells a written zero from a value that does not parse.
bool IsWrittenZero(std::string_view text)
{
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    if (!text.empty() && (text[0] == '+' || text[0] == '-'))
        text.remove_prefix(1);
    const bool hex = !text.empty() && text[0] == '$';
    if (hex)
        text.remove_prefix(1);
    return !text.empty() && (!hex || text.size() <= 8) &&
           text.find_first_not_of('0') == std::string_view::npos;
}

/// The configuration file read with a word for the console about every setting whose value
/// cannot be taken: such a setting keeps the value it had (its default), and the line names
/// the key, the value found and the value kept, and the instance's section when it came from
/// there.
class TSettingsFile : public TConfigFile
{
public:
    explicit TSettingsFile(std::vector<ShortString>& notes) : notes_(notes) {}

    /// Every key of the section vuskd is looked up in "vuskd:<port>" first from now on.
    void ForInstance(std::int32_t port)
    {
        instanceSection_ = ShortString(kDaemonSection) + ":" + IntToStrPad(port, 0);
        SetOverride(kDaemonSection, instanceSection_);
    }
    const ShortString& InstanceSection() const { return instanceSection_; }

    /// Where the value just read stands, for a console line: "vuskd.cfg", or
    /// "[vuskd:<port>] of vuskd.cfg" for a value of the instance's own section.
    ShortString WhereFound() const
    {
        if (instanceSection_.empty() || FoundSection() != instanceSection_)
            return kConfigName;
        return "[" + instanceSection_ + "] of " + kConfigName;
    }

    /// An integer setting: a value that is not a number, or one outside range, leaves value.
    void ReadInteger(const ShortString& section, const ShortString& key, std::int32_t& value,
                     TNumberRange range = kAnyNumber)
    {
        ShortString text;
        if (!ReadString(section, key, text))
            return;
        const std::int32_t number = StrToIntDef0(text.view());
        const bool parsed = number != 0 || IsWrittenZero(text.view());
        if (parsed && number >= range.Lowest && number <= range.Highest)
        {
            value = number;
            return;
        }
        std::string wanted = "a number";
        if (range.Highest != kAnyNumber.Highest)
            wanted += " from " + std::to_string(range.Lowest) + " to " + std::to_string(range.Highest);
        else if (range.Lowest != kAnyNumber.Lowest)
            wanted += " of at least " + std::to_string(range.Lowest);
        NoteNotTaken(key, text, wanted, std::to_string(value));
    }

    /// A console line of its own.
    void AddNote(const ShortString& line) { notes_.push_back(line); }

    /// One console line: "Setting KEY in vuskd.cfg: "FOUND" is not WANTED; KEPT is used.", the
    /// instance's section named before the file's name when the value came from there.
    void NoteNotTaken(const ShortString& key, const ShortString& found, std::string_view wanted,
                      std::string_view kept)
    {
        NoteNotTakenThen(key, found, wanted, std::string(kept) + " is used");
    }
    /// The same line with what follows from it instead of the value used.
    void NoteNotTakenThen(const ShortString& key, const ShortString& found, std::string_view wanted,
                          std::string_view consequence)
    {
        std::string shown(found.view().substr(0, kShownValueLength));
        if (found.size() > kShownValueLength)
            shown += "...";
        notes_.push_back(ShortString("Setting ") + key + " in " + WhereFound() + ": \"" + shown +
                         "\" is not " + std::string(wanted) + "; " + std::string(consequence) + ".");
    }

private:
    std::vector<ShortString>& notes_;
    ShortString instanceSection_;
};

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
/// leaves the default (an empty pasv_address is the default: no address of its own).
void ReadDataSettings(TSettingsFile& config, TDataSettings& data)
{
    config.ReadInteger(kDaemonSection, "data_timeout", data.DataTimeout, kPositiveNumbers);
    ShortString text;
    if (config.ReadString(kDaemonSection, "pasv_address", text) && !text.empty())
    {
        if (const auto address = ParseIpv4(text.view()))
            data.PasvAddress = address;
        else
            config.NoteNotTaken("pasv_address", text, "an IPv4 address a.b.c.d",
                                "the address each client reached");
    }
    if (config.ReadString(kDaemonSection, "pasv_ports", text) &&
        !ParsePortRange(text.view(), data.PasvFirstPort, data.PasvLastPort))
        config.NoteNotTaken("pasv_ports", text, "a port range first-last within 1-65535",
                            std::to_string(data.PasvFirstPort) + "-" + std::to_string(data.PasvLastPort));
    std::int32_t lowPorts = data.PortLowPorts ? 1 : 0;
    config.ReadInteger(kDaemonSection, "port_low_ports", lowPorts, kSwitch);
    data.PortLowPorts = lowPorts == 1;
}
/// listen_address: an IPv4 or IPv6 literal, an IPv6 one with its interface after "%"; any other
/// text keeps every IPv4 address (an empty value is the default, as for pasv_address).
void ReadListenAddress(TSettingsFile& config, TSockAddr& address)
{
    ShortString text;
    if (!config.ReadString(kDaemonSection, "listen_address", text) || text.empty())
        return;
    if (const std::optional<TSockAddr> parsed = plat::ParseAddressWithZone(text.view()))
        address = *parsed;
    else
        config.NoteNotTaken("listen_address", text, "an IPv4 or IPv6 address", plat::AddressText(address));
}
/// One console line for the keys of a feature that is off, when any of them is set, naming the
/// keys and why they are not used (one line for those of [vuskd], one for those of the
/// instance's section).
template <std::size_t count>
void NoteUnusedKeys(TSettingsFile& config, const std::array<const char*, count>& keys, std::string_view why)
{
    // Where the keys stand, in the order first found, with the keys found there.
    std::vector<std::pair<ShortString, std::vector<std::string>>> unused;
    ShortString text;
    for (const char* key : keys)
    {
        if (!config.ReadString(kDaemonSection, key, text))
            continue;
        const ShortString where = config.WhereFound();
        auto place = std::ranges::find(unused, where, &decltype(unused)::value_type::first);
        if (place == unused.end())
            place = unused.insert(place, {where, {}});
        place->second.emplace_back(key);
    }
    for (const auto& [where, found] : unused)
    {
        std::string set;
        for (const std::string& key : found)
            set += (set.empty() ? "" : ", ") + key;
        const bool one = found.size() == 1;
        config.AddNote(ShortString(one ? "Setting " : "Settings ") + set + " in " + where +
                       (one ? " is" : " are") + " not used: " + std::string(why) + ".");
    }
}

/// tls and, when it is on, tls_cert, tls_key, tls_implicit_port and tls_anonymous_plain; with
/// tls 0 those are not read, and the console tells when any of them is set.
void ReadTlsSettings(TSettingsFile& config, ServerApp::TTlsConfig& tls)
{
    constexpr TNumberRange kTlsModes{0, 2};
    constexpr std::array<const char*, 4> kTlsKeys{"tls_cert", "tls_key", "tls_implicit_port",
                                                  "tls_anonymous_plain"};
    config.ReadInteger(kDaemonSection, "tls", tls.Mode, kTlsModes);
    if (tls.Mode == 0)
    {
        NoteUnusedKeys(config, kTlsKeys, "tls is 0");
        return;
    }
    config.ReadString(kDaemonSection, "tls_cert", tls.CertFile);
    config.ReadString(kDaemonSection, "tls_key", tls.KeyFile);
    config.ReadInteger(kDaemonSection, "tls_implicit_port", tls.ImplicitPort, kPortNumbers);
    config.ReadInteger(kDaemonSection, "tls_anonymous_plain", tls.AnonymousPlain, kSwitch);
}

/// proxy_protocol and, when it is 1, proxy_from and proxy_timeout. A list that is empty or
/// holds an item that is no address or prefix lists no proxy at all (every connection is
/// refused then, rather than some proxies trusted on a guess), and the console says so.
void ReadProxySettings(TSettingsFile& config, ServerApp::TProxyConfig& proxy)
{
    constexpr std::array<const char*, 2> kProxyKeys{"proxy_from", "proxy_timeout"};
    config.ReadInteger(kDaemonSection, "proxy_protocol", proxy.Mode, kSwitch);
    const ShortString modeWhere = config.WhereFound();
    if (proxy.Mode == 0)
    {
        NoteUnusedKeys(config, kProxyKeys, "proxy_protocol is 0");
        return;
    }
    config.ReadInteger(kDaemonSection, "proxy_timeout", proxy.Timeout, kPositiveNumbers);
    ShortString text;
    const bool given = config.ReadString(kDaemonSection, "proxy_from", text);
    const std::string_view list = text.view();
    if (!given || list.find_first_not_of(" \t") == std::string_view::npos)
    {
        config.AddNote(ShortString("Setting proxy_protocol in ") + modeWhere +
                       " is 1, but proxy_from names no proxy: every connection is refused.");
        return;
    }
    std::string bad;
    if (std::optional<std::vector<TAddressPrefix>> from = ParseAddressPrefixes(list, bad))
    {
        proxy.From = std::move(*from);
        return;
    }
    config.NoteNotTakenThen("proxy_from", text,
                            "a list of IPv4 and IPv6 addresses and prefixes (\"" + bad + "\" is none)",
                            "no proxy is listed, and every connection is refused");
}

/// max_per_address, and ban_after_failures with, when it is not 0, ban_window, ban_seconds and
/// ban_table_size.
void ReadLimitSettings(TSettingsFile& config, ServerApp::TLimitsConfig& limits)
{
    constexpr TNumberRange kCount{0, std::numeric_limits<std::int32_t>::max()};
    constexpr TNumberRange kFailures{0, 100};
    constexpr TNumberRange kTableSize{1, 1000000};
    constexpr std::array<const char*, 3> kBanKeys{"ban_window", "ban_seconds", "ban_table_size"};
    config.ReadInteger(kDaemonSection, "max_per_address", limits.MaxPerAddress, kCount);
    config.ReadInteger(kDaemonSection, "ban_after_failures", limits.BanAfterFailures, kFailures);
    if (limits.BanAfterFailures == 0)
    {
        NoteUnusedKeys(config, kBanKeys, "ban_after_failures is 0");
        return;
    }
    config.ReadInteger(kDaemonSection, "ban_window", limits.BanWindow, kPositiveNumbers);
    config.ReadInteger(kDaemonSection, "ban_seconds", limits.BanSeconds, kPositiveNumbers);
    config.ReadInteger(kDaemonSection, "ban_table_size", limits.BanTableSize, kTableSize);
}

/// metrics_port, metrics_address and metrics_timeout: where the metrics endpoint listens, and
/// how long a scrape may take.
void ReadMetricsSettings(TSettingsFile& config, ServerApp::TMetricsConfig& metrics)
{
    config.ReadInteger(kDaemonSection, "metrics_port", metrics.Port, kPortNumbers);
    ShortString text;
    if (config.ReadString(kDaemonSection, "metrics_address", text))
    {
        if (const std::optional<TSockAddr> address = plat::ParseAddressWithZone(text.view()))
            metrics.Address = *address;
        else
            config.NoteNotTaken("metrics_address", text, "an IPv4 or IPv6 address",
                                plat::AddressText(metrics.Address));
    }
    config.ReadInteger(kDaemonSection, "metrics_timeout", metrics.Timeout, kPositiveNumbers);
}

/// run_as, sandbox, sandbox_paths and links_leave_drive: who the daemon serves as and how far
/// it may reach.
void ReadLeastPrivilegeSettings(TSettingsFile& config, ServerApp& app)
{
    config.ReadString(kDaemonSection, "run_as", app.RunAs);
    // Only a written 0 switches the sandbox off: a value mistyped keeps the protection on.
    config.ReadInteger(kDaemonSection, "sandbox", app.Sandbox, kSwitch);
    config.ReadString(kDaemonSection, "sandbox_paths", app.SandboxPaths);
    // A link that leaves its drive names nothing unless the operator writes 1.
    std::int32_t leaveDrive = 0;
    config.ReadInteger(kDaemonSection, "links_leave_drive", leaveDrive, kSwitch);
    app.LinksLeaveDrive = leaveDrive == 1;
    plat::SetLinkReach(app.LinksLeaveDrive ? plat::lrLeaveDrive : plat::lrStayOnDrive);
}
} // namespace

void CompleteAccountFileNames()
{
    CompleteName(UsersFileName);
    CompleteName(GroupsFileName);
    CompleteName(SharesFileName);
    CompleteName(MembersFileName);
}

std::vector<ShortString> ReadDaemonConfig(ServerApp& app)
{
    std::vector<ShortString> notes;
    TSettingsFile config(notes);
    config.Init(kConfigName);
    // The instance's port names its section, so it comes from -p, or else from the section
    // vuskd alone; the instance's section cannot choose it.
    config.ReadInteger(kDaemonSection, "ftp_port", app.Port, kPortNumbers);
    config.ForInstance(app.PortOption().value_or(app.Port));
    ShortString unused;
    if (config.ReadString(config.InstanceSection(), "ftp_port", unused))
        config.AddNote("Setting ftp_port in " + config.WhereFound() +
                       " is not used: the port is set by -p or by [vuskd].");
    config.ReadString(kDaemonSection, "users_file", UsersFileName);
    config.ReadString(kDaemonSection, "groups_file", GroupsFileName);
    config.ReadString(kDaemonSection, "shares_file", SharesFileName);
    config.ReadString(kDaemonSection, "members_file", MembersFileName);
    ReadListenAddress(config, app.ListenAddress);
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
    ReadLimitSettings(config, app.Limits);
    ReadDataSettings(config, app.DataSettings);
    config.ReadInteger(kDaemonSection, "open_wait", app.OpenWait);
    config.ReadInteger(kDaemonSection, "extensions", app.Extensions, kSwitch);
    ReadLeastPrivilegeSettings(config, app);
    ReadTlsSettings(config, app.Tls);
    ReadProxySettings(config, app.Proxy);
    ReadMetricsSettings(config, app.Metrics);
    ReadDriveMap(config);
    return notes;
}

void RegisterOwnFiles()
{
    AddOwnFile(kConfigName, okFile);
    AddOwnFile(kUsageLogName, okFile);
    for (const ShortString* name : {&UsersFileName, &GroupsFileName, &SharesFileName, &MembersFileName})
        AddOwnFile(name->view(), okFile);
    for (const auto& [name, kind] : kStartDirOwnNames)
        AddOwnFile(name, kind);
}
