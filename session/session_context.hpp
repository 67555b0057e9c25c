// What every command handler works on: the session's slot, its control connection, the
// settings it was started with, and the command line being handled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "session/address_prefixes.hpp"
#include "session/control.hpp"
#include "session/dataconn.hpp"
#include "session/slot.hpp"
#include "session/tls_settings.hpp"
#include "support/short_string.hpp"

class TAddressGuard;
class TAddressLease;
class TTransferWatch;

/// The PROXY protocol in front of every control connection (proxy_protocol, proxy_from,
/// proxy_timeout).
struct TProxySettings
{
    bool On = false;
    /// Peers whose headers are taken; a connection from any other peer is refused (all of them
    /// when the list is empty).
    std::vector<TAddressPrefix> From;
    /// How long a header may take to arrive whole.
    std::chrono::milliseconds Timeout{std::chrono::seconds(5)};
};

/// Values a session takes from the daemon's configuration when it starts.
struct TSessionSettings
{
    /// How long one command line may take to arrive, seconds.
    std::int32_t CommandTimeout = 300;
    /// How long a site script may run before it is stopped, seconds; 0: no limit.
    std::int32_t ScriptTimeout = 0;
    /// The port of this daemon instance (-p, else ftp_port): it names the site script's reply
    /// files, which instances sharing one directory must not share.
    std::int32_t InstancePort = 21;
    /// How long a transfer waits for a file held in a conflicting sharing mode, seconds.
    std::int32_t OpenWait = 30;
    /// Text of the 220 greeting (the program's title line).
    ShortString Greeting;
    /// Whether the client's host name is looked up (reverse_lookup).
    bool ReverseLookup = true;
    /// How long the host-name lookups of a new session may take, seconds (dns_timeout).
    std::int32_t DnsTimeout = 5;
    /// Seconds before the 530 reply to a PASS with an unknown name or a wrong password
    /// (login_fail_delay); 0: none.
    std::int32_t LoginFailDelay = 0;
    /// Such failed PASS commands after which the connection is closed (max_login_failures);
    /// 0: no limit.
    std::int32_t MaxLoginFailures = 0;
    /// Data connections: data_timeout, pasv_address, pasv_ports.
    TDataSettings Data;
    /// The commands and answers that modern clients use (extensions): file dates, FEAT,
    /// rename, overwrite, the UNIX system type. Off: every answer as the classic server gives.
    bool Extensions = false;
    /// TLS on the control and data connections.
    TTlsSessionSettings Tls;
    /// The PROXY header that names each connection's client.
    TProxySettings Proxy;
    /// The instance's sessions per address and bans (max_per_address, ban_after_failures);
    /// none when both are off.
    std::shared_ptr<TAddressGuard> Guard;
};

struct TSessionContext
{
    SessionSlot& Slot;
    TControlConnection& Conn;
    const TSessionSettings& Settings;
    /// The session's data connection (PORT, PASV, listings and transfers).
    TDataConnection& Data;
    /// The command line as received and cleaned.
    ShortString Line{};
    /// The command word, upper-cased.
    ShortString Command{};
    /// Everything after the first blank of the line, unchanged; handlers may change it.
    ShortString Argument{};
    /// The facts MLSD and MLST show (TMlstFact bits; OPTS MLST chooses them).
    std::uint8_t MlstFacts = 0x1F;
    /// EPSV ALL was sent: PASV, PORT and EPRT are refused from now on.
    bool EpsvAll = false;
    /// The local path a successful RNFR named, for the very next command only (extensions).
    std::optional<ShortString> RenameFrom{};
    /// PBSZ and PROT as the client has set them.
    TSessionTls Tls{};
    /// What reads the control connection while a transfer command runs (ABOR, STAT); none
    /// without the extensions.
    TTransferWatch* Watch = nullptr;
    /// The session's place under the sessions-per-address limit; none when it has none.
    TAddressLease* Place = nullptr;
};
