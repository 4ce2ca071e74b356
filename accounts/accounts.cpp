#include "accounts/accounts.h"

std::unique_ptr<AccountStore> account_store_create(Server*)
{
    return std::make_unique<AccountStore>();
}

void account_store_wipe_for_exit(AccountStore*) {}
