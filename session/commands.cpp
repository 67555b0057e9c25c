// The command table and the dispatcher. Adding a command is one row here: the word, its
// handler and whether it needs a login; the dispatcher makes the login check for it.
#include "session/commands.hpp"

#include <array>

#include "session/site.hpp"

namespace
{

// In the order in which command words are compared; one row per command.
// clang-format off
constexpr std::array kCommandTable{
    TCommandEntry{"USER", HandleUser, lrAnyone},
    TCommandEntry{"PASS", HandlePass, lrAnyone},
    TCommandEntry{"CDUP", HandleCdup, lrLoggedIn},
    TCommandEntry{"CWD", HandleCwd, lrLoggedIn},
    TCommandEntry{"LIST", HandleList, lrLoggedIn},
    TCommandEntry{"NLST", HandleNlst, lrLoggedIn},
    TCommandEntry{"NOOP", HandleNoop, lrLoggedIn},
    TCommandEntry{"PASV", HandlePasv, lrLoggedIn},
    TCommandEntry{"PORT", HandlePort, lrLoggedIn},
    TCommandEntry{"PWD", HandlePwd, lrLoggedIn},
    TCommandEntry{"SITE", HandleSite, lrLoggedIn},
    TCommandEntry{"REST", HandleRest, lrLoggedIn},
    TCommandEntry{"SIZE", HandleSize, lrLoggedIn},
    TCommandEntry{"RETR", HandleRetr, lrLoggedIn},
    TCommandEntry{"STOR", HandleStor, lrLoggedIn},
    TCommandEntry{"DELE", HandleDele, lrLoggedIn},
    TCommandEntry{"MKD", HandleMkd, lrLoggedIn},
    TCommandEntry{"RMD", HandleRmd, lrLoggedIn},
    TCommandEntry{"RNFR", HandleRnfr, lrLoggedIn},
    TCommandEntry{"RNTO", HandleRnto, lrLoggedIn},
    TCommandEntry{"SYST", HandleSyst, lrAnyone},
    TCommandEntry{"TYPE", HandleType, lrLoggedIn},
    TCommandEntry{"QUIT", HandleQuit, lrAnyone},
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
        if (ctx.Command != entry.Word)
            continue;
        if (entry.Login == lrLoggedIn && ctx.Slot.LoggedIn == 0)
            ReplyNotLoggedIn(ctx.Conn);
        else
            entry.Handler(ctx);
        // USER and PASS change the account; other sessions' SITE WHO shows the new name.
        PublishUserName(ctx.Slot);
        return;
    }
    HandleUnknown(ctx);
}
