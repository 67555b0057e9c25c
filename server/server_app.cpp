// ServerApp: start-up of the daemon — parameters, slot table, configuration, options —
// and the title line and usage text it shows.
#include "server/server_app.hpp"

#include <array>
#include <string_view>

#include "server/daemon_config.hpp"
#include "session/slot_table.hpp"
#include "support/build_stamp.hpp"
#include "support/console.hpp"
#include "support/strings.hpp"

// Start-up settles each setting in layers: Create puts in the built-in defaults and lets the
// configuration change them, then Init lays the command-line options on top and either serves or
// prints the usage text. App is still null while Create runs, because main stores the pointer only
// afterwards, so code called from there has to be handed the object itself.
ServerApp* App = nullptr;

namespace
{
/// Column (0-based) at which the option descriptions of the usage text begin.
constexpr std::size_t kUsageDescriptionColumn = 40;

struct TUsageOption
{
    std::string_view Option;
    std::string_view Description;
};
constexpr std::array<TUsageOption, 3> kUsageOptions{{
    {"    -c[users]", "Max concurrent users (Default = 16)"},
    {"    -p[port]", "Listen to specified port (Default = 21)"},
    {"    -s", "Start daemon"},
}};
} // namespace

ShortString TitleLine()
{
    return ShortString("vuskd - Multi-user FTP daemon for OS/2 - Version 0.57") + kBetaMark + " of " +
           BuildStamp();
}

void ShowUsage()
{
    ConWriteLn("Usage:");
    ConWriteLn("  vuskd [parameters]");
    // The option text is fitted to the description column: "    -s" has 6 characters, so 34 blanks
    // follow it.
    for (const auto& option : kUsageOptions)
        ConWriteLn(StrFit(option.Option, kUsageDescriptionColumn) + option.Description);
}

std::unique_ptr<ServerApp> ServerApp::Create(std::span<const std::string_view> args)
{
    auto app = std::make_unique<ServerApp>();
    app->Params = TParamList::Create(args);
    ClearSlotTable();
    CompleteAccountFileNames();
    app->Port = 21;
    app->ListenAddress = TSockAddr{};
    app->MaxUsers = 16;
    app->DefaultTimeout = 600;
    app->CommandTimeout = 300;
    app->DataSettings = TDataSettings{};
    app->OpenWait = 30;
    app->RunAs = ShortString();
    app->Sandbox = 1;
    app->SandboxPaths = ShortString();
    app->Tls = TTlsConfig{};
    app->Metrics = TMetricsConfig{};
    app->Proxy = TProxyConfig{};
    app->Limits = TLimitsConfig{};
    for (const ShortString& note : ReadDaemonConfig(*app))
        ConWriteLn(note);
    return app;
}

void ServerApp::ApplyOptions()
{
    if (Params->Given('C'))
        MaxUsers = StrToIntDef0(Params->Value('C'));
    if (const std::optional<std::int32_t> port = PortOption())
        Port = *port;
}

std::optional<std::int32_t> ServerApp::PortOption() const
{
    if (!Params || !Params->Given('P'))
        return std::nullopt;
    return StrToIntDef0(Params->Value('P'));
}

int ServerApp::Init()
{
    ApplyOptions();
    if (Params->Given('S'))
    {
        RegisterOwnFiles();
        return Run();
    }
    ShowUsage();
    return 0;
}

TProxySettings SessionProxySettings(const ServerApp& app)
{
    TProxySettings proxy;
    proxy.On = app.Proxy.Mode == 1;
    if (!proxy.On)
        return proxy;
    proxy.From = app.Proxy.From;
    proxy.Timeout = std::chrono::seconds(app.Proxy.Timeout);
    if (proxy.From.empty())
        return proxy;
    std::string listed;
    for (const TAddressPrefix& prefix : proxy.From)
        listed += (listed.empty() ? "" : ", ") + PrefixText(prefix);
    ConWriteLn(ShortString("PROXY protocol: headers taken from ") + listed + ".");
    return proxy;
}

std::shared_ptr<TAddressGuard> MakeAddressGuard(const ServerApp& app)
{
    TAddressGuardSettings guard;
    guard.MaxPerAddress = app.Limits.MaxPerAddress;
    guard.BanAfterFailures = app.Limits.BanAfterFailures;
    guard.BanWindow = std::chrono::seconds(app.Limits.BanWindow);
    guard.BanTime = std::chrono::seconds(app.Limits.BanSeconds);
    guard.TrackedAddresses = static_cast<std::size_t>(app.Limits.BanTableSize);
    if (!guard.Any())
        return nullptr;
    return std::make_shared<TAddressGuard>(guard);
}
