// Serving with an ordinary user's rights: run_as looked up before the port is bound, root
// given up for that user afterwards, and the console lines that say whose rights serve.
#include "server/run_as.hpp"

#include <string>

#include "support/console.hpp"
#include "support/strings.hpp"

namespace
{

void Refuse(const ShortString& runAs, std::string_view why)
{
    ConWriteLn("Unable to serve as user " + runAs + ": " + ShortString(why) + ".");
}

ShortString Number(std::uint32_t value)
{
    return ShortString(std::to_string(value));
}

} // namespace

TRunAsDecision DecideRunAs(const ShortString& runAs)
{
    TRunAsDecision decision;
    const bool root = plat::RunningAsRoot();
    if (!runAs.empty())
    {
        std::optional<plat::TUserIdentity> user = plat::LookUpUser(runAs.str());
        if (!user)
        {
            Refuse(runAs, "no such user");
            decision.Refused = true;
            return decision;
        }
        if (user->Uid != plat::EffectiveUserId())
        {
            if (!root)
            {
                Refuse(runAs, "only a daemon started as root can change its user");
                decision.Refused = true;
                return decision;
            }
            decision.Become = std::move(user);
            return decision;
        }
        // Already that user: nothing to change.
    }
    if (root)
        ConWriteLn("Serving as root: set run_as in vuskd.cfg to serve with an unprivileged user's rights.");
    return decision;
}

bool BecomeRunAsUser(const plat::TUserIdentity& user)
{
    std::string why;
    if (!plat::BecomeUser(user, why))
    {
        Refuse(ShortString(user.Name), why);
        return false;
    }
    ConWriteLn("Serving as user " + ShortString(user.Name) + " (uid " + Number(user.Uid) + ", gid " +
               Number(user.Gid) + ").");
    return true;
}
