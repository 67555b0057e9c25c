// TLS at start-up: the certificate and key loaded once before the daemon gives up its rights,
// and the TLS settings every session is started with.
#pragma once

#include <memory>

#include "platform/tls.hpp"
#include "server/server_app.hpp"
#include "session/tls_settings.hpp"

/// Exit code when TLS is on and its certificate or key cannot be used (-1 as the process sees it).
inline constexpr int kExitTlsUnusable = 255;

/// With tls 1 or 2: loads tls_cert and tls_key (the certificate file when no key file is
/// named) into certs, with a console line either way; false when they cannot be used. With
/// tls 0: true, certs stays empty.
bool LoadTlsCertificates(const ServerApp& app, std::shared_ptr<plat::TTlsCertStore>& certs);

/// The sessions' TLS settings from the application's and the loaded certificates.
TTlsSessionSettings SessionTlsSettings(const ServerApp& app, std::shared_ptr<plat::TTlsCertStore> certs);
