// FEAT and OPTS (with the extensions on): what the server offers beyond the classic commands,
// each line for something that is on.
#include <algorithm>
#include <string>
#include <string_view>

#include "session/commands.hpp"
#include "session/replies.hpp"
#include "session/tls_settings.hpp"
#include "support/strings.hpp"

namespace
{

/// The features listed by FEAT besides MLST, one per line as sent (after its leading blank).
constexpr std::string_view kFeatures[] = {"EPRT", "EPSV", "MDTM", "MFMT", "REST STREAM", "SIZE", "UTF8"};

} // namespace

void HandleFeat(TSessionContext& ctx)
{
    SendText(ctx.Conn, "211-Features:\r\n");
    for (const std::string_view feature : kFeatures)
        SendText(ctx.Conn, " " + ShortString(feature) + "\r\n");
    std::string mlst(" ");
    mlst += MlstFeature();
    mlst += "\r\n";
    SendText(ctx.Conn, ShortString(mlst));
    // With TLS offered or required, the commands that set it up.
    if (ctx.Settings.Tls.Mode != tmOff)
        for (const std::string_view feature : {"AUTH TLS", "PBSZ", "PROT"})
            SendText(ctx.Conn, " " + ShortString(feature) + "\r\n");
    Reply(ctx.Conn, 211, "End");
}

void HandleOpts(TSessionContext& ctx)
{
    const ShortString upper = StrUpperNordic(ctx.Argument);
    // Names are sent and taken as bytes, so UTF-8 needs nothing switched on.
    if (upper == "UTF8 ON")
        Reply(ctx.Conn, 200, "UTF8 set to on");
    else if (upper == "MLST" || upper.view().starts_with("MLST "))
        ChooseMlstFacts(ctx, ctx.Argument.view().substr(std::min<std::size_t>(5, ctx.Argument.size())));
    else
        Reply(ctx.Conn, 501, "Option not understood.");
}
