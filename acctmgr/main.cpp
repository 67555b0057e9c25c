// vuskacct: the account manager's entry point.
#include "acctmgr/account_manager.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/privileges.hpp"

int main(int argc, char** argv)
{
    // Output nobody reads (a closed pipe, "| head") must not stop an operation half done:
    // console writes that fail are dropped and the operation goes on.
    plat::IgnoreBrokenPipe();
    // Run by root in the directory of a daemon that serves as another user, the account files
    // it creates must stay writable for that daemon (statistics, new password verifiers).
    plat::SetNewFileOwner(plat::TNewFileOwner::nfDirectoryOwner);
    return AccountManagerMain(argc, argv);
}
