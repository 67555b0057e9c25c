// The command table and the dispatcher. Adding a command is one row here: the word, its
// handler, whether it needs a login and whether it uses a data connection; the dispatcher
// makes the login check for it and hands the data connection to it for that one command.
#include "session/commands.hpp"

#include <array>
#include <optional>
#include <utility>

#include "session/site.hpp"
#include "session/tls_session.hpp"
#include "session/transfer_watch.hpp"

namespace
{

// In the order in which command words are compared; one row per command.
// clang-format off
constexpr std::array kCommandTable{
    TCommandEntry{"USER", HandleUser, lrAnyone},
    TCommandEntry{"PASS", HandlePass, lrAnyone},
    TCommandEntry{"CDUP", HandleCdup, lrLoggedIn},
    TCommandEntry{"CWD", HandleCwd, lrLoggedIn},
    TCommandEntry{"LIST", HandleList, lrLoggedIn, duTransfer},
    TCommandEntry{"NLST", HandleNlst, lrLoggedIn, duTransfer},
    TCommandEntry{"NOOP", HandleNoop, lrLoggedIn},
    TCommandEntry{"PASV", HandlePasv, lrLoggedIn},
    TCommandEntry{"PORT", HandlePort, lrLoggedIn},
    TCommandEntry{"EPSV", HandleEpsv, lrLoggedIn, duNone, avExtensions},
    TCommandEntry{"EPRT", HandleEprt, lrLoggedIn, duNone, avExtensions},
    TCommandEntry{"PWD", HandlePwd, lrLoggedIn},
    TCommandEntry{"SITE", HandleSite, lrLoggedIn},
    TCommandEntry{"REST", HandleRest, lrLoggedIn},
    TCommandEntry{"SIZE", HandleSize, lrLoggedIn},
    TCommandEntry{"RETR", HandleRetr, lrLoggedIn, duTransfer},
    TCommandEntry{"STOR", HandleStor, lrLoggedIn, duTransfer},
    TCommandEntry{"APPE", HandleAppe, lrLoggedIn, duTransfer, avExtensions},
    TCommandEntry{"DELE", HandleDele, lrLoggedIn},
    TCommandEntry{"MKD", HandleMkd, lrLoggedIn},
    TCommandEntry{"RMD", HandleRmd, lrLoggedIn},
    TCommandEntry{"RNFR", HandleRnfr, lrLoggedIn},
    TCommandEntry{"RNTO", HandleRnto, lrLoggedIn},
    TCommandEntry{"SYST", HandleSyst, lrAnyone},
    TCommandEntry{"MDTM", HandleMdtm, lrLoggedIn, duNone, avExtensions},
    TCommandEntry{"MFMT", HandleMfmt, lrLoggedIn, duNone, avExtensions},
    TCommandEntry{"FEAT", HandleFeat, lrAnyone, duNone, avExtensions},
    TCommandEntry{"MLSD", HandleMlsd, lrLoggedIn, duTransfer, avExtensions},
    TCommandEntry{"MLST", HandleMlst, lrLoggedIn, duNone, avExtensions},
    TCommandEntry{"OPTS", HandleOpts, lrAnyone, duNone, avExtensions},
    // While a transfer runs, its watch answers these two at once.
    TCommandEntry{"ABOR", HandleAbor, lrLoggedIn, duNone, avExtensions},
    TCommandEntry{"STAT", HandleStat, lrAnyone, duNone, avExtensions},
    TCommandEntry{"TYPE", HandleType, lrLoggedIn},
    TCommandEntry{"QUIT", HandleQuit, lrAnyone},
    // Unknown words while TLS is off.
    TCommandEntry{"AUTH", HandleAuth, lrAnyone},
    TCommandEntry{"PBSZ", HandlePbsz, lrAnyone},
    TCommandEntry{"PROT", HandleProt, lrAnyone},
    TCommandEntry{"CCC", HandleCcc, lrAnyone},
};
// clang-format on

consteval bool WordsAreUnique()
{
    for (std::size_t i = 0; i < kCommandTable.size(); ++i)
        for (std::size_t j = i + 1; j < kCommandTable.size(); ++j)
            if (kCommandTable[i].Word == kCommandTable[j].Word)
                return false;
    return true;
}
static_assert(WordsAreUnique(), "a command word appears twice in the command table");

} // namespace

std::span<const TCommandEntry> CommandTable()
{
    return kCommandTable;
}

void Dispatch(TSessionContext& ctx)
{
    for (const TCommandEntry& entry : kCommandTable)
    {
        if (ctx.Command != entry.Word || (entry.Availability == avExtensions && !ctx.Settings.Extensions))
            continue;
        // A rename source is remembered for the very next command only.
        std::optional<ShortString> renameFrom = std::exchange(ctx.RenameFrom, std::nullopt);
        if (entry.Handler == HandleRnto)
            ctx.RenameFrom = std::move(renameFrom);
        // A data connection serves one transfer command: one the client opened for a command
        // that was refused before its 150 line must not carry the next command's data.
        if (entry.Data == duTransfer)
        {
            ctx.Data.BeginTransferCommand();
            if (ctx.Watch != nullptr)
                ctx.Watch->Begin();
        }
        if (entry.Login == lrLoggedIn && ctx.Slot.LoggedIn == 0)
            ReplyNotLoggedIn(ctx.Conn);
        else if (entry.Data == duTransfer && RefuseClearData(ctx))
        {
            // Refused before the 150 line: nothing moves in clear text.
        }
        else
            entry.Handler(ctx);
        if (entry.Data == duTransfer)
        {
            ctx.Data.EndTransferCommand();
            if (ctx.Watch != nullptr)
                ctx.Watch->Finish();
        }
        // USER and PASS change the account; other sessions' SITE WHO shows the new name.
        PublishUserName(ctx.Slot);
        return;
    }
    ctx.RenameFrom.reset();
    HandleUnknown(ctx);
}
