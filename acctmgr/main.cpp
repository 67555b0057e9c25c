// vuskacct: the account manager's entry point.
#include "acctmgr/account_manager.hpp"

int main(int argc, char** argv)
{
    return AccountManagerMain(argc, argv);
}
