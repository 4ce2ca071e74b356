// The store shared by two threads, as the web thread's sign-ups and the main
// thread's sign-ins share it. Also built alone with ThreadSanitizer
// (tools/test.sh), so it needs nothing beyond the store itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "accounts/account_store.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(AccountThreads, CreationAndSaveBesideSignIn)
{
    TempDir dir;
    ScopedChdir inside(dir.path());
    AccountStorePtr store = account_store_new(nullptr);
    ASSERT_TRUE(store);
    size_t culprit = 0;
    ASSERT_EQ(account_store_set_roles(store.get(), {"admin"}, &culprit), ROLES_SET);
    ASSERT_EQ(account_store_load(store.get()), LOAD_DONE);
    ASSERT_EQ(account_create_locked(store.get(), "player", "pw"), 0);

    constexpr int signups = 40;
    std::atomic<bool> web_done{false};
    std::thread web([&] {
        // Names that land before and after "player", moving the array under it.
        for (int i = 0; i < signups; i++) {
            std::string name = (i % 2 ? "a" : "z") + std::to_string(i);
            EXPECT_EQ(account_create_locked(store.get(), name.c_str(), "pw"), 0);
            EXPECT_EQ(account_store_save_locked(store.get()), 0);
        }
        web_done = true;
    });

    // Yielding after each operation lets the waiting web thread take the
    // lock between any two of them, where a missing lock would show.
    auto then_yield = [](auto result) {
        std::this_thread::yield();
        return result;
    };
    int sign_ins = 0;
    while (!web_done || sign_ins < 10) {
        char out[24] = {};
        ASSERT_EQ(then_yield(account_sign_in(store.get(), out, "PLAYER", 6, "pw", 2)), 1);
        EXPECT_STREQ(out, "player");
        int has = -1;
        EXPECT_EQ(then_yield(account_has_role(store.get(), "player", "admin", &has)), 1);
        EXPECT_EQ(then_yield(account_set_role_locked(store.get(), "player", "admin", sign_ins % 2)), 1);
        EXPECT_TRUE(then_yield(account_exists(store.get(), "player")));
        account_sign_out(store.get(), "player");
        std::this_thread::yield();
        sign_ins++;
    }
    web.join();

    std::lock_guard hold(store->lock);
    ASSERT_EQ(store->accounts.size(), size_t(signups + 1));
    for (size_t i = 1; i < store->accounts.size(); i++)
        EXPECT_LT(text_casecmp(store->accounts[i - 1]->record.name, store->accounts[i]->record.name), 0);
    EXPECT_EQ(account_find(store.get(), "player")->sessions, 0u);
    // Every number from 0 on is used once.
    std::vector<bool> seen(signups + 1);
    for (auto& account : store->accounts) {
        ASSERT_LT(account->record.number, seen.size());
        EXPECT_FALSE(seen[account->record.number]);
        seen[account->record.number] = true;
    }
}

}  // namespace
