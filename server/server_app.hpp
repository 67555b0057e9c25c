// ServerApp: the daemon's one application object (parameters, listening port, user limit,
// idle and command-line limits) and the start-up sequence around it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "session/dataconn.hpp"
#include "support/params.hpp"
#include "support/short_string.hpp"

struct ServerApp
{
    std::unique_ptr<TParamList> Params;
    /// Number of the listening socket, set by the listener once it has created it.
    std::int32_t ListenSocket = 0;
    std::int32_t MaxUsers = 16;
    std::int32_t Port = 21;
    /// Idle limit given to every new session, seconds.
    std::int32_t DefaultTimeout = 600;
    /// How long one command line may take to arrive, seconds (section vuskd, command_timeout).
    std::int32_t CommandTimeout = 300;
    /// How long a site script may run, seconds; 0 (or absent, or negative): no limit
    /// (section vuskd, script_timeout).
    std::int32_t ScriptTimeout = 0;
    /// Data connections: data_timeout, pasv_address and pasv_ports of the section vuskd.
    TDataSettings DataSettings;

    /// Parses the arguments (may end the process with 99), clears the slot table, completes
    /// the account-file names, sets the defaults and reads the configuration.
    static std::unique_ptr<ServerApp> Create(std::span<const std::string_view> args);
    /// Applies -c and -p over the configuration.
    void ApplyOptions();
    /// ApplyOptions, then runs the server with -s or shows the usage text; the exit code.
    int Init();
    /// The console loop: starts the listener and returns, with the process exit code, once the
    /// server has stopped.
    int Run();
};

/// The one application object, for the listener and session threads (read only after start).
extern ServerApp* App;

/// "vuskd - ... - Version 0.57<beta> of <build time>": banner and 220 greeting.
ShortString TitleLine();
/// The five usage lines.
void ShowUsage();
