// Per-account data tables through the store's locked operations, on a server
// built in-process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "accounts/account_store.h"
#include "tests/support/test_server.h"
#include "tests/unit/runtime_fixture.h"

namespace {

// Fixture with one saved account, alice, on a running server. The tests call the store directly,
// then use server.run to inspect from a script what was loaded.
class AccountTables : public testing::Test {
protected:
    TestServer server{"account_role: admin\n"};
    // L and store are borrowed from the running server. A restart leaves both stale, so a test
    // that restarts must fetch them again before TearDown reads L.
    lua_State* L = nullptr;
    AccountStore* store = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        L = server.lua();
        store = server.server()->accounts.get();
        ASSERT_TRUE(store);
        // The first account in a new store gets number 0, which gives alice's table the file name
        // accounts/00000000.bin.
        ASSERT_EQ(account_create_locked(store, "alice", "pw"), 0);
        ASSERT_EQ(account_store_save_locked(store), 0);
    }

    // A load or save that fails must leave the Lua stack as balanced as one that succeeds.
    void TearDown() override { EXPECT_EQ(lua_gettop(L), 0); }

    // Loads alice's table into the global t; the load's result.
    int load_into(const char* global, const char* name = "alice")
    {
        int result = account_table_load_locked(store, name, L);
        // Only a successful load leaves a table on the stack, and lua_setglobal pops it. After a 0
        // there is nothing to pop.
        if (result) lua_setglobal(L, global);
        return result;
    }
};

TEST_F(AccountTables, LoadingTwiceGivesTheSameTable)
{
    // Saving before the table was ever loaded counts as success but creates no file.
    EXPECT_EQ(account_table_save_locked(store, "alice", L), 1);
    EXPECT_FALSE(server.dir().exists("accounts/00000000.bin"));
    ASSERT_EQ(load_into("first"), 1);
    ASSERT_EQ(load_into("second", "ALICE"), 1);
    // Tables compare by identity here, so this proves that the second load, under another letter
    // case, returned the same object and not an equal copy.
    EXPECT_EQ(server.run("assert(first == second) assert(next(first) == nil)"), "");
    EXPECT_EQ(load_into("none", "nobody"), 0);
    EXPECT_EQ(account_table_save_locked(store, "nobody", L), 0);
}

TEST_F(AccountTables, SavedTableComesBackAfterARestart)
{
    ASSERT_EQ(load_into("t"), 1);
    ASSERT_EQ(server.run("t.score = 12 t.items = {'sword', 'shield'}"), "");
    ASSERT_EQ(account_table_save_locked(store, "alice", L), 1);
    struct stat info {};
    ASSERT_EQ(stat(server.dir().file("accounts/00000000.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(server.dir().exists("accounts/00000000.tmp"));

    server.stop();
    ASSERT_TRUE(server.start());
    L = server.lua();
    store = server.server()->accounts.get();
    ASSERT_EQ(load_into("t"), 1);
    EXPECT_EQ(server.run("assert(t.score == 12 and t.items[2] == 'shield')"), "");
}

TEST_F(AccountTables, CorruptedOrUnpackableDataFails)
{
    server.dir().write("accounts/00000000.bin", "not a table");
    EXPECT_EQ(load_into("t"), 0);
    // A failed load must leave no registry reference behind; -2 is Lua's LUA_NOREF.
    EXPECT_EQ(account_find(store, "alice")->table_ref, -2);
    // An empty file is an error, unlike an absent one, which below gives a new table.
    server.dir().write("accounts/00000000.bin", "");
    EXPECT_EQ(load_into("t"), 0);

    ASSERT_EQ(remove(server.dir().file("accounts/00000000.bin").c_str()), 0);
    ASSERT_EQ(load_into("t"), 1);
    // A function cannot be packed: the save fails and writes nothing.
    ASSERT_EQ(server.run("t.f = print"), "");
    EXPECT_EQ(account_table_save_locked(store, "alice", L), 0);
    EXPECT_FALSE(server.dir().exists("accounts/00000000.bin"));
}

// Script code that runs inside the load (a finaliser) deletes the account:
// the load must notice instead of writing to the freed account.
TEST_F(AccountTables, AccountDeletedWhileItsTableIsMade)
{
    ASSERT_EQ(server.run(finaliser_on_next_allocation("RunCommand('account delete alice')")), "");
    EXPECT_EQ(account_table_load_locked(store, "alice", L), 0);
    ASSERT_EQ(server.run(collector_reset), "");
    EXPECT_FALSE(account_exists(store, "alice"));
}

}  // namespace
