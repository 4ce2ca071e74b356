#include "accounts/accounts.h"

// Until the store exists the server behaves as one without accounts.
struct AccountStore {};

void AccountStoreFree::operator()(AccountStore* store) const { delete store; }

AccountStorePtr account_store_create(Server*) { return AccountStorePtr(new AccountStore); }

void account_store_wipe_for_exit(AccountStore*) {}

int account_create_locked(AccountStore*, const char*, const char*) { return 2; }

int account_store_save_locked(AccountStore*) { return 2; }

int account_sign_in(AccountStore*, char*, const char*, size_t, const char*, size_t) { return 0; }

void account_sign_out(AccountStore*, const char*) {}

bool account_exists(AccountStore*, const char*) { return false; }

int account_has_role(AccountStore*, const char*, const char*, int*) { return 0; }

int account_set_role_locked(AccountStore*, const char*, const char*, int) { return 0; }

int account_table_load_locked(AccountStore*, const char*, lua_State*) { return 0; }

int account_table_save_locked(AccountStore*, const char*, lua_State*) { return 0; }
