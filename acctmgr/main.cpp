// vuskacct: the account manager's entry point.
#include "acctmgr/account_manager.hpp"
#include "platform/broken_pipe.hpp"

int main(int argc, char** argv)
{
    // Output nobody reads (a closed pipe, "| head") must not stop an operation half done:
    // console writes that fail are dropped and the operation goes on.
    plat::IgnoreBrokenPipe();
    return AccountManagerMain(argc, argv);
}
