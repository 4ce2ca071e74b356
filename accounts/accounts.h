// The account store: roles, accounts and their files, under one lock.
#pragma once

#include <memory>

struct Server;

struct AccountStore {};

std::unique_ptr<AccountStore> account_store_create(Server* server);
// For the fatal interpreter error: wipes every account record under the
// store's lock and keeps the lock until the process has ended.
void account_store_wipe_for_exit(AccountStore* store);
