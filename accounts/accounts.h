// The account store: roles, accounts and their files, under one lock. The
// locked entry points below are the only way other subsystems reach it; each
// takes the store's lock for its own work and never prints or runs script
// code while holding it.
#pragma once

#include <cstddef>
#include <memory>

#include "core/util.h"

struct Server;

struct AccountStore;
struct AccountStoreFree {
    void operator()(AccountStore* store) const;
};
using AccountStorePtr = std::unique_ptr<AccountStore, AccountStoreFree>;

// Loads the roles and "accounts/accounts.bin"; null after printing why.
AccountStorePtr account_store_create(Server* server);
// For the fatal interpreter error: wipes every account record under the
// store's lock and keeps the lock until the process has ended.
void account_store_wipe_for_exit(AccountStore* store);

// 0 created, 1 the name is taken, 2 failed.
int account_create_locked(AccountStore* store, const char* name, const char* password);
enum SavedCreateResult {
    CREATED_SAVED = 0,
    CREATE_NAME_TAKEN = 1,
    CREATE_FAILED = 2,
    CREATE_TEMP_IN_WAY = 3,  // "accounts/accounts.tmp" is present: nothing was created
    CREATE_SAVE_FAILED = 4,  // the account was taken back
};
// Creates the account and saves the account file as one operation, so that
// no account lives in memory only: one whose save fails is taken back. For
// CREATE_SAVE_FAILED *save_error (when given) is the errno of the failed step.
SavedCreateResult account_create_saved_locked(AccountStore* store, const char* name, const char* password,
                                              int* save_error = nullptr);
// 0 saved, 1 "accounts/accounts.tmp" is in the way, 2 failed.
int account_store_save_locked(AccountStore* store);
// 1 when the password is right: the account's own spelling of the name is
// copied to out_name (24 bytes) and the account counts one more session.
int account_sign_in(AccountStore* store, char* out_name, const char* name, size_t name_length, const char* password,
                    size_t password_length);
void account_sign_out(AccountStore* store, const char* name);
bool account_exists(AccountStore* store, const char* name);
// 1 when account and role exist, with *out = whether the role is set; else 0.
int account_has_role(AccountStore* store, const char* name, const char* role, int* out);
// 1 when account and role exist (the role is set or cleared); else 0.
int account_set_role_locked(AccountStore* store, const char* name, const char* role, int on);
// A role change as one operation: sets or clears the role and saves the
// account file, putting the bit back when the save fails. 1 when the role
// now has the asked value and the file agrees (nothing is saved when it had
// it already); 0 when the account or the role is missing or the save failed,
// which is said on the console with its cause.
int account_change_role_locked(AccountStore* store, const char* name, const char* role, int on);
// 1 with the account's data table pushed; 0 with nothing pushed.
int account_table_load_locked(AccountStore* store, const char* name, lua_State* L);
// 1 saved or nothing to save; 0 failed.
int account_table_save_locked(AccountStore* store, const char* name, lua_State* L);
