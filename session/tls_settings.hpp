// What a session knows of TLS: the daemon's setting, the certificates, whether its listener
// starts TLS at once, and the protection its own commands have set so far.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/tls.hpp"

enum TTlsMode : std::uint8_t {
    tmOff = 0,      // no TLS: AUTH, PBSZ, PROT and CCC are unknown words
    tmOffered = 1,  // clients may protect the control and data connections
    tmRequired = 2, // logins and data connections must be protected (guests may be exempt)
};

/// Values a session takes from the daemon's configuration (section vuskd: tls, tls_cert,
/// tls_key, tls_anonymous_plain) and from its listener (tls_implicit_port).
struct TTlsSessionSettings
{
    TTlsMode Mode = tmOff;
    /// Guests may log in and transfer in clear text even when TLS is required.
    bool AnonymousPlain = true;
    /// The session's listener is the implicit port: TLS starts before the greeting.
    bool Implicit = false;
    /// The certificate and key in use; set whenever Mode is not tmOff.
    std::shared_ptr<plat::TTlsCertStore> Certs;
};

/// The protection state of one session's commands.
struct TSessionTls
{
    /// PBSZ was given after the control connection went to TLS.
    bool BufferSizeSet = false;
    /// PROT P: data connections are TLS connections.
    bool ProtectData = false;
};
