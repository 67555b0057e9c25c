// ServerApp: the daemon's one application object (parameters, listening port, user limit,
// idle and command-line limits) and the start-up sequence around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sock_addr.hpp"
#include "session/address_guard.hpp"
#include "session/address_prefixes.hpp"
#include "session/dataconn.hpp"
#include "session/session_context.hpp"
#include "support/params.hpp"
#include "support/short_string.hpp"

struct ServerApp
{
    std::unique_ptr<TParamList> Params;
    /// Number of the listening socket, set by the listener once it has created it.
    std::int32_t ListenSocket = 0;
    std::int32_t MaxUsers = 16;
    std::int32_t Port = 21;
    /// Local address the daemon's port and the implicit TLS port are bound on (listen_address):
    /// 0.0.0.0, every IPv4 address, unless the configuration names another; "::" serves IPv6
    /// and IPv4 clients on one socket.
    TSockAddr ListenAddress{};
    /// Idle limit given to every new session, seconds.
    std::int32_t DefaultTimeout = 600;
    /// How long one command line may take to arrive, seconds (section vuskd, command_timeout).
    std::int32_t CommandTimeout = 300;
    /// How long a site script may run, seconds; 0 (or absent, or negative): no limit
    /// (section vuskd, script_timeout).
    std::int32_t ScriptTimeout = 0;
    /// Connections the system may hold complete but not yet accepted (listen_backlog); 0 or
    /// less: the system's largest.
    std::int32_t ListenBacklog = 0;
    /// Pause of the listener after each accepted connection, milliseconds (accept_pause_ms).
    std::int32_t AcceptPauseMs = 10;
    /// Whether client host names are looked up (reverse_lookup, 0 or 1).
    std::int32_t ReverseLookup = 1;
    /// How long the host-name lookups for one client may take, seconds (dns_timeout).
    std::int32_t DnsTimeout = 5;
    /// Seconds before the 530 reply to a failed PASS (login_fail_delay); 0 or less: none.
    std::int32_t LoginFailDelay = 0;
    /// Failed PASS commands after which a connection is closed (max_login_failures); 0 or
    /// less: no limit.
    std::int32_t MaxLoginFailures = 0;
    /// Data connections: data_timeout, pasv_address and pasv_ports of the section vuskd.
    TDataSettings DataSettings;
    /// How long a transfer waits for a file that another holder's sharing mode keeps from it,
    /// seconds (section vuskd, open_wait).
    std::int32_t OpenWait = 30;

    // Least privilege (section vuskd: run_as, sandbox, sandbox_paths, links_leave_drive).
    /// User whose rights the daemon serves with once its port is bound, when started as root;
    /// empty: it keeps the rights it was started with.
    ShortString RunAs;
    /// 1: the daemon confines itself to its own directories, the drives and the system
    /// directories where the kernel can (Landlock); 0: it does not.
    std::int32_t Sandbox = 1;
    /// Further directories, separated by ":", that site scripts may read and run programs from.
    ShortString SandboxPaths;
    /// extensions: 1 offers the commands and answers modern clients use; 0 (default) keeps
    /// the classic answers.
    std::int32_t Extensions = 0;
    /// TLS (section vuskd: tls, tls_cert, tls_key, tls_implicit_port, tls_anonymous_plain).
    struct TTlsConfig
    {
        /// 0: off; 1: offered; 2: required for logins and data connections.
        std::int32_t Mode = 0;
        /// PEM files: the certificate chain, and the key (the certificate file when empty).
        ShortString CertFile;
        ShortString KeyFile;
        /// A second listening port where TLS starts at once; 0: none.
        std::int32_t ImplicitPort = 0;
        /// 1: guests may stay in clear text even with Mode 2.
        std::int32_t AnonymousPlain = 1;
    } Tls;

    /// The metrics endpoint (section vuskd: metrics_port, metrics_address, metrics_timeout).
    struct TMetricsConfig
    {
        /// 0: no endpoint.
        std::int32_t Port = 0;
        /// The address it listens on (its port aside).
        TSockAddr Address{2, {}, {127, 0, 0, 1}, {}};
        /// Seconds a scrape's request may take to arrive, and its response to go out.
        std::int32_t Timeout = 5;
    } Metrics;

    /// The PROXY protocol (section vuskd: proxy_protocol, proxy_from, proxy_timeout).
    struct TProxyConfig
    {
        /// 1: every control connection starts with a PROXY header from a peer of From.
        std::int32_t Mode = 0;
        /// The peers listed in proxy_from; empty when the list is empty or cannot be used.
        std::vector<TAddressPrefix> From;
        /// Seconds a header may take to arrive whole.
        std::int32_t Timeout = 5;
    } Proxy;

    /// Sessions per address and bans after failed logins (section vuskd: max_per_address,
    /// ban_after_failures, ban_window, ban_seconds, ban_table_size).
    struct TLimitsConfig
    {
        /// 0: no limit.
        std::int32_t MaxPerAddress = 0;
        /// 0: no bans.
        std::int32_t BanAfterFailures = 0;
        std::int32_t BanWindow = 600;
        std::int32_t BanSeconds = 600;
        std::int32_t BanTableSize = 10000;
    } Limits;

    /// links_leave_drive: a symbolic link that leads out of its drive's directory is followed
    /// (rights past it are those of the link's own location); false: it names nothing.
    bool LinksLeaveDrive = false;

    /// Parses the arguments (may end the process with 99), clears the slot table, completes
    /// the account-file names, sets the defaults and reads the configuration.
    static std::unique_ptr<ServerApp> Create(std::span<const std::string_view> args);
    /// Applies -c and -p over the configuration.
    void ApplyOptions();
    /// The port -p gives (0 when its value is no number); nothing without -p.
    std::optional<std::int32_t> PortOption() const;
    /// ApplyOptions, then runs the server with -s or shows the usage text; the exit code.
    int Init();
    /// The console loop: starts the listener and returns, with the process exit code, once the
    /// server has stopped.
    int Run();
};

/// Releases every session still in use (each with its "Killing slot" line) and waits up to
/// limit for their threads. When some are still running then, calls beforeExit and ends the
/// process at once with exitCode: it never returns with a session thread alive.
void EndAllSessions(std::chrono::milliseconds limit, int exitCode, const std::function<void()>& beforeExit);

/// What the sessions of both ports take from the PROXY settings; the console says which
/// proxies are listed when the protocol is on.
TProxySettings SessionProxySettings(const ServerApp& app);
/// The instance's table of sessions per address and bans; none when both are off.
std::shared_ptr<TAddressGuard> MakeAddressGuard(const ServerApp& app);

/// The one application object, for the listener and session threads (read only after start).
extern ServerApp* App;

/// "vuskd - ... - Version 0.57<beta> of <build time>": banner and 220 greeting.
ShortString TitleLine();
/// The five usage lines.
void ShowUsage();
