// The account store: sign-ins and creations per second on one core (each is
// one PBKDF2 run; a creation holds the lock for it, a sign-in does not), how
// long another thread waits for the lock while sign-ins run, the load and save
// of an account file of 20,000 accounts, and how long the main thread waits
// for the lock while the web thread saves such a file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "accounts/account_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// A temporary working folder for one benchmark.
struct Folder {
    std::string previous = std::filesystem::current_path().string();
    std::string path;
    Folder()
    {
        char name[] = "/tmp/zun_account_bench_XXXXXX";
        if (!mkdtemp(name)) abort();
        path = name;
        std::filesystem::current_path(path);
    }
    ~Folder()
    {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(path);
    }
};

AccountStorePtr empty_store()
{
    AccountStorePtr store = account_store_new(nullptr);
    size_t culprit = 0;
    if (!store || account_store_set_roles(store.get(), {"admin", "moderator"}, &culprit) != ROLES_SET) abort();
    return store;
}

// 20,000 accounts with made-up keys: the file's size is what counts here.
AccountStorePtr full_store()
{
    AccountStorePtr store = empty_store();
    for (uint32_t i = 0; i < ACCOUNT_LIMIT; i++) {
        auto account = std::make_unique<Account>();
        snprintf(account->record.name, sizeof account->record.name, "player%05u", i);
        account->record.number = i;
        account->record.roles = i % 3;
        store->accounts.push_back(std::move(account));
        account_number_take(store.get(), i);
    }
    return store;
}

void BM_SignIn(benchmark::State& state)
{
    AccountStorePtr store = empty_store();
    if (account_create(store.get(), "player", "a fairly long password") != 0) abort();
    char out[24];
    for (auto _ : state) {
        if (!account_sign_in(store.get(), out, "player", 6, "a fairly long password", 22)) abort();
        account_sign_out(store.get(), "player");
    }
    state.counters["sign_ins"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond);

// One thread signs in without pause while another takes the lock every 0.2 ms,
// as the web thread's sign-ups do: the key derivation runs outside the lock,
// so the longest wait stays far below the time of one sign-in.
void BM_LockWaitDuringSignIns(benchmark::State& state)
{
    AccountStorePtr store = empty_store();
    if (account_create(store.get(), "player", "a fairly long password") != 0) abort();
    double longest_ms = 0;
    int64_t sign_ins = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<int64_t> signed_in{0};
        std::thread game([&] {
            char out[24];
            while (!stop) {
                if (!account_sign_in(store.get(), out, "player", 6, "a fairly long password", 22)) abort();
                account_sign_out(store.get(), "player");
                signed_in++;
            }
        });
        for (int i = 0; i < 2000; i++) {
            auto asked = Clock::now();
            { std::lock_guard hold(store->lock); }
            longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        stop = true;
        game.join();
        sign_ins += signed_in;
    }
    state.counters["longest_wait_ms"] = longest_ms;
    state.counters["sign_ins"] = double(sign_ins);
}
BENCHMARK(BM_LockWaitDuringSignIns)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Create(benchmark::State& state)
{
    Folder folder;
    AccountStorePtr store = empty_store();
    uint32_t n = 0;
    for (auto _ : state) {
        char name[24];
        snprintf(name, sizeof name, "user%u", n++);
        if (account_create_locked(store.get(), name, "password") != 0) abort();
    }
    state.counters["creations"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond);

void BM_Save20000(benchmark::State& state)
{
    Folder folder;
    AccountStorePtr store = full_store();
    for (auto _ : state)
        if (account_store_save(store.get()) != 0) abort();
}
BENCHMARK(BM_Save20000)->Unit(benchmark::kMillisecond);

void BM_Load20000(benchmark::State& state)
{
    Folder folder;
    if (account_store_save(full_store().get()) != 0) abort();
    for (auto _ : state) {
        AccountStorePtr store = empty_store();
        if (account_store_load(store.get()) != LOAD_DONE || store->accounts.size() != ACCOUNT_LIMIT) abort();
    }
}
BENCHMARK(BM_Load20000)->Unit(benchmark::kMillisecond);

// The web thread saves the full store over and over while the main thread
// runs 30 ticks a second, each taking the lock once as a sign-out does.
// Reports the longest wait for the lock and the ticks it made late.
void BM_TickWaitDuringSaves(benchmark::State& state)
{
    Folder folder;
    AccountStorePtr store = full_store();
    constexpr auto tick = std::chrono::microseconds(1000000 / 30);
    double longest_ms = 0;
    int64_t late_ticks = 0, ticks = 0, saves = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<int64_t> saved{0};
        std::thread web([&] {
            while (!stop) {
                if (account_store_save_locked(store.get()) != 0) abort();
                saved++;
            }
        });
        auto next = Clock::now();
        for (int i = 0; i < 60; i++) {
            next += tick;
            auto asked = Clock::now();
            account_sign_out(store.get(), "player00001");
            double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            longest_ms = std::max(longest_ms, waited);
            if (Clock::now() > next) late_ticks++;
            ticks++;
            std::this_thread::sleep_until(next);
        }
        stop = true;
        web.join();
        saves += saved;
    }
    state.counters["longest_wait_ms"] = longest_ms;
    state.counters["late_ticks"] = double(late_ticks);
    state.counters["ticks"] = double(ticks);
    state.counters["saves"] = double(saves);
}
BENCHMARK(BM_TickWaitDuringSaves)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
