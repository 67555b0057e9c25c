// TLS at start-up: the certificate and key loaded, and the sessions' TLS settings.
#include "server/tls_start.hpp"

#include <string>

#include "support/console.hpp"
#include "support/strings.hpp"

// Loads the certificate and key into a new store, which SessionTlsSettings later passes on to the
// sessions together with the configured mode. The caller's pointer is assigned only after a
// successful load, so a false return leaves it as it was, and so does mode off, which returns
// true.
bool LoadTlsCertificates(const ServerApp& app, std::shared_ptr<plat::TTlsCertStore>& certs)
{
    if (app.Tls.Mode == tmOff)
        return true;
    if (app.Tls.CertFile.empty())
    {
        ConWriteLn("TLS: tls is " + IntToStrPad(app.Tls.Mode, 0) +
                   " but tls_cert names no certificate file; the daemon does not start.");
        return false;
    }
    const ShortString keyFile = app.Tls.KeyFile.empty() ? app.Tls.CertFile : app.Tls.KeyFile;
    auto store = std::make_shared<plat::TTlsCertStore>(app.Tls.CertFile.str(), keyFile.str());
    std::string error;
    if (!store->Load(error))
    {
        ConWriteLn(ShortString(error) + "; the daemon does not start.");
        return false;
    }
    ConWriteLn(ShortString(app.Tls.Mode == tmRequired ? "TLS required" : "TLS offered") + ", certificate " +
               app.Tls.CertFile + ".");
    certs = std::move(store);
    return true;
}

TTlsSessionSettings SessionTlsSettings(const ServerApp& app, std::shared_ptr<plat::TTlsCertStore> certs)
{
    TTlsSessionSettings tls;
    // The number is cast without a range check, so Mode must already hold a value of TTlsMode.
    tls.Mode = static_cast<TTlsMode>(app.Tls.Mode);
    tls.AnonymousPlain = app.Tls.AnonymousPlain != 0;
    tls.Certs = std::move(certs);
    return tls;
}
