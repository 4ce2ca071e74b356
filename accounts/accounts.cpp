// The store's life cycle on the server and the per-account data tables.
#include "accounts/accounts.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/console.h"
#include "core/server.h"
#include "scripting/pack.h"

// Collects the "account_role" values by index until the first one that is absent, so a gap in the
// configuration ends the list. With 40 roles set, the loop stops at 33 names, enough for
// account_store_set_roles to answer ROLES_TOO_MANY. The position in names is the slot the role
// gets, so reordering the configuration changes what the bits of saved accounts mean.
static bool store_read_roles(AccountStore* store, Server* server)
{
    Console* console = server->console.get();
    std::vector<std::string> names;
    // One past the limit is enough to know there are too many.
    for (unsigned i = 0; names.size() <= ROLE_SLOTS; i++) {
        const char* value = config_get_string(server->config.get(), "account_role", i);
        if (!value) break;
        names.emplace_back(value);
    }
    size_t culprit = 0;
    switch (account_store_set_roles(store, names, &culprit)) {
    case ROLES_SET: return true;
    case ROLES_TOO_MANY:
        console_printf(console, CONSOLE_WARNING, "too many account roles in config (limit: %d)", int(ROLE_SLOTS));
        return false;
    case ROLES_DUPLICATE:
        console_printf(console, CONSOLE_WARNING, "duplicate account role in config (role: %s)", names[culprit].c_str());
        return false;
    case ROLES_NAME_TOO_LONG:
        console_printf(console, CONSOLE_WARNING, "account role name too long in config (limit: %d characters, role: %s)",
                       int(ROLE_NAME_SIZE - 1), names[culprit].c_str());
        return false;
    }
    return false;
}

static bool store_load(AccountStore* store, Server* server)
{
    AccountLoadResult result;
    {
        // Held for the load alone: the messages below go out after the release, as a script
        // handler run by printing could call an account function and lock this same non-recursive
        // mutex again.
        std::lock_guard hold(store->lock);
        result = account_store_load(store);
    }
    Console* console = server->console.get();
    if (result == LOAD_TOO_MANY)
        console_printf(console, CONSOLE_ERROR, "accounts/accounts.bin holds more than %u accounts",
                       unsigned(ACCOUNT_LIMIT));
    if (result == LOAD_TEMP_WITHOUT_FILE)
        console_print(console, CONSOLE_ERROR,
                      "accounts/accounts.tmp exists without accounts/accounts.bin, which means manual recovery is "
                      "required");
    // A leftover temporary file does not fail the load, since the account file itself was read.
    // The server starts with those accounts, but account_store_save answers 1 until the file is
    // moved.
    if (result == LOAD_DONE && account_temp_file_present()) {
        console_print(console, CONSOLE_ERROR,
                      "accounts/accounts.tmp is left from a save that did not finish: no account change can be saved "
                      "while it is there");
        console_print(console, CONSOLE_ERROR,
                      "accounts/accounts.bin holds the last complete save; move accounts/accounts.tmp out of the "
                      "accounts folder, then run \"account flush\"");
    }
    if (result == LOAD_DONE) return true;
    console_print(console, CONSOLE_ERROR, "failed to load accounts/accounts.bin");
    return false;
}

AccountStorePtr account_store_create(Server* server)
{
    AccountStorePtr store = account_store_new(server);
    // Each step runs only when the one before it succeeded, and a half-built store is freed on the
    // early return. The command is registered last, so it never exists for a store that failed to
    // load.
    if (!store || !store_read_roles(store.get(), server) || !store_load(store.get(), server)) return nullptr;
    if (server->commands) cmd_set(server->commands.get(), "account", AccountCommandHelp, account_cmd, server, false);
    return store;
}

// Data tables. The lock covers the look-up and the file only: unpacking and
// packing can run script code (finalisers), which may call account functions.

namespace {

// Carries the input and the result through lua_cpcall, which hands over a single pointer. ref
// keeps LUA_NOREF unless a table was stored, and that is how the caller sees a failed unpack.
struct TableLoadJob {
    const std::vector<uint8_t>* bytes;  // null: no file, a new table
    int ref = LUA_NOREF;
};

// Runs inside lua_cpcall so that a Lua error, such as running out of memory, ends there and does
// not jump over the caller's C++ destructors.
int make_table(lua_State* L)
{
    auto* job = static_cast<TableLoadJob*>(lua_touserdata(L, 1));
    if (job->bytes) {
        if (!pack_unpack(L, job->bytes->data(), job->bytes->size())) return 0;
    } else {
        lua_newtable(L);
    }
    job->ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

// done separates a finished pack from one that failed or found no table, since the protected call
// returns normally in all three cases.
struct TablePackJob {
    int ref = LUA_NOREF;
    PackedBytes packed;
    bool done = false;
};

int pack_account_table(lua_State* L)
{
    auto* job = static_cast<TablePackJob*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, job->ref);
    // A reference released in the meantime no longer yields the table, so nothing is packed and
    // done stays false.
    if (!lua_istable(L, -1)) return 0;
    job->done = pack_table(L, &job->packed);
    return 0;
}

}  // namespace

// Works in three stages: look-up and file read under the lock, unpacking without it, then caching
// the reference under it again. Later calls push the cached table and skip the file, so scripts
// share one table per account, the one account_table_save_locked packs.
int account_table_load_locked(AccountStore* store, const char* name, lua_State* L)
{
    if (!store || !L) return 0;
    Account* account;
    int ref;
    WipedBytes file;
    DataReadResult read = DATA_MISSING;
    {
        std::lock_guard hold(store->lock);
        account = account_find(store, name);
        if (!account) return 0;
        ref = account->table_ref;
        if (ref == LUA_NOREF) read = account_data_read(account->record.number, &file.bytes);
    }
    if (ref == LUA_NOREF) {
        // A file that could not be read must not pass for a new account: an empty table would be
        // cached, and the next save would replace the stored data with it.
        if (read == DATA_FAILED) return 0;
        TableLoadJob job{read == DATA_READ ? &file.bytes : nullptr};
        if (lua_cpcall(L, make_table, &job) != 0) {
            // The failed call left its error message on the stack; popping it keeps the promise
            // that 0 comes with nothing pushed.
            lua_pop(L, 1);
            return 0;
        }
        if (job.ref == LUA_NOREF || job.ref == LUA_REFNIL) return 0;
        // Script code may have run meanwhile: the account may be gone, or a
        // load inside it may have cached a table first.
        {
            std::lock_guard hold(store->lock);
            Account* now = account_find(store, name);
            // The old pointer is only compared here, and followed only once the look-up has
            // returned it again, because the account may have been freed while the lock was open.
            if (now != account) {
                ref = LUA_NOREF;
            } else if (account->table_ref == LUA_NOREF) {
                account->table_ref = ref = job.ref;
            } else {
                ref = account->table_ref;
            }
        }
        // Drops the table that lost. If a nested load cached reference 7 while this one made 9,
        // ref is 7, 9 is released and both callers get the same table. Without the release the
        // registry would keep the loser alive.
        if (ref != job.ref) luaL_unref(L, LUA_REGISTRYINDEX, job.ref);
        if (ref == LUA_NOREF) return 0;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    return 1;
}

int account_table_save_locked(AccountStore* store, const char* name, lua_State* L)
{
    if (!store || !L) return 0;
    TablePackJob job;
    {
        std::lock_guard hold(store->lock);
        Account* account = account_find(store, name);
        if (!account) return 0;
        job.ref = account->table_ref;
    }
    // No table was ever loaded, so no script can have changed the data and the file is already
    // right.
    if (job.ref == LUA_NOREF) return 1;
    if (lua_cpcall(L, pack_account_table, &job) != 0) {
        lua_pop(L, 1);
        return 0;
    }
    if (!job.done) return 0;
    bool written = false;
    int error = 0;
    uint32_t number = 0;
    {
        std::lock_guard hold(store->lock);
        Account* account = account_find(store, name);
        // The account may have been removed, or replaced by another of the same name, during
        // packing. A different reference means the packed bytes are not this account's, so nothing
        // is written and the result is 0 without a console line.
        if (account && account->table_ref == job.ref) {
            number = account->record.number;
            written = account_data_write(number, job.packed.data.get(), job.packed.size, &error);
        }
    }
    mem_wipe(job.packed.data.get(), job.packed.size);
    if (error != 0 && store->server)
        console_printf(store->server->console.get(), CONSOLE_WARNING, "failed to save %s: %s",
                       account_data_path(number).c_str(), strerror(error));
    return written ? 1 : 0;
}

// Said once the lock is released: printing runs script handlers, which may
// call account functions themselves.
static void report_role_save_failure(AccountStore* store, const char* name, const char* role, int on, int saved,
                                     int error)
{
    if (!store->server) return;
    const char* change = on ? "give role \"%s\" to \"%s\"" : "remove role \"%s\" from \"%s\"";
    // Large enough for the longest text: 22 fixed characters, a 15-character role and a
    // 23-character name make 60.
    char what[128];
    snprintf(what, sizeof what, change, role, name);
    Console* console = store->server->console.get();
    if (saved == 1)
        console_printf(console, CONSOLE_WARNING,
                       "failed to %s, as accounts/accounts.tmp exists, which means manual recovery is required", what);
    else
        console_printf(console, CONSOLE_WARNING, "failed to %s, as accounts/accounts.bin failed to save: %s", what,
                       strerror(error));
}

// The lock stays held from the look-up to the restored bits, so no other thread can see or save a
// role change that did not reach the file.
int account_change_role_locked(AccountStore* store, const char* name, const char* role, int on)
{
    if (!store) return 0;
    int saved = 0, error = 0;
    char account_name[ACCOUNT_NAME_SIZE];
    {
        std::lock_guard hold(store->lock);
        Account* account = account_find(store, name);
        if (!account) return 0;
        uint32_t old_roles = account->record.roles;
        if (!account_set_role(store, name, role, on)) return 0;
        if (account->record.roles == old_roles) return 1;
        saved = account_store_save(store, &error);
        if (saved == 0) return 1;
        // Puts back the whole mask: with roles 0101, setting slot 1 gives 0111, and a failed save
        // returns it to 0101.
        account->record.roles = old_roles;
        // Copied because the account may be freed once the lock is released; the report also shows
        // the stored spelling of the name this way.
        snprintf(account_name, sizeof account_name, "%s", account->record.name);
    }
    report_role_save_failure(store, account_name, role, on, saved, error);
    return 0;
}
