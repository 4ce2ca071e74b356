// One pass of the entity sync in process, without sockets: one pre-update
// and one post-update step for a crowd of players and entities, with p50 and
// p99 time, the records built, the bytes queued and the heap allocations (C++
// and interpreter) per pass. It is not the cost of a tick: the server's tick
// also reads and writes every player's socket, which is most of its cost;
// tick_bench measures the real binary over loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "bench/sync_world.h"

namespace {

void add_entities(SyncWorld& world, Dimension* dimension, int count, float spread)
{
    SyncState* sync = world.sync;
    sync->active_dimension = dimension;
    for (int i = 0; i < count; i++) {
        SyncEntity* entity = sync_entity_create(sync, world.server->lua, nullptr, SYNC_ENTITY_AUTO_OWNER);
        if (!entity) break;
        sync_entity_set_pos(entity, float(rand() % 1000) / 1000 * spread, float(rand() % 1000) / 1000 * spread, 0, 0);
    }
    sync->active_dimension = sync->main_dimension;
}

void spread_peds(SyncWorld& world, int first, int count, float spread)
{
    for (int i = first; i < first + count; i++)
        if (SyncEntity* ped = world.player(i)->own_ped)
            sync_entity_set_pos(ped, float(rand() % 1000) / 1000 * spread, float(rand() % 1000) / 1000 * spread, 0, 0);
}

double thread_cpu_ms()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

void run_passes(benchmark::State& state, SyncWorld& world)
{
    Server* server = world.server.get();
    Network* network = server->network.get();
    for (int warm = 0; warm < 5; warm++) {  // listings, first owners
        sync_pre_update(server, world.sync);
        sync_post_update(server, world.sync);
        world.drain();
    }
    net_take_sent_bytes(network);
    std::vector<double> times, cpu_times;
    times.reserve(1000);
    cpu_times.reserve(1000);
    uint64_t records_before = world.sync->records_built;
    uint64_t allocations_before = heap_allocations.load();
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        double cpu_started = thread_cpu_ms();
        sync_pre_update(server, world.sync);
        sync_post_update(server, world.sync);
        cpu_times.push_back(thread_cpu_ms() - cpu_started);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1e3);
        bytes += net_take_sent_bytes(network);
        world.drain();
    }
    uint64_t allocations = heap_allocations.load() - allocations_before;
    double passes = static_cast<double>(times.size());
    std::sort(times.begin(), times.end());
    std::sort(cpu_times.begin(), cpu_times.end());
    // The processor time of this thread: the wall time suffers when the
    // machine is shared.
    state.counters["cpu_p50_ms"] = cpu_times[cpu_times.size() / 2];
    state.counters["cpu_p99_ms"] = cpu_times[std::min(cpu_times.size() - 1, cpu_times.size() * 99 / 100)];
    state.counters["p50_ms"] = times[times.size() / 2];
    state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["records_per_pass"] = double(world.sync->records_built - records_before) / passes;
    state.counters["bytes_per_pass"] = double(bytes) / passes;
    state.counters["allocs_per_pass"] = double(allocations) / passes;
}

// (a) 32 players and 250 positioned auto-owned entities.
void BM_SyncPass_32Players250Entities(benchmark::State& state)
{
    srand(1);
    SyncWorld world(240, 32);
    spread_peds(world, 0, 32, 300);
    add_entities(world, world.sync->main_dimension, 250, 300);
    run_passes(state, world);
}

// (b) 240 players and 512 entities (their peds among them) in one dimension.
void BM_SyncPass_240Players512Entities(benchmark::State& state)
{
    srand(2);
    SyncWorld world(240, 240);
    spread_peds(world, 0, 240, 400);
    add_entities(world, world.sync->main_dimension, 512 - 240, 400);
    run_passes(state, world);
}

// (c) 240 players over 120 dimensions of 500 entities each.
void BM_SyncPass_240Players120Dimensions(benchmark::State& state)
{
    srand(3);
    SyncWorld world(240, 240);
    for (int d = 0; d < 120; d++) {
        Dimension* dimension = sync_dimension_create(world.sync, "");
        for (int p = 2 * d; p < 2 * d + 2; p++)
            sync_entity_set_dimension(world.sync, world.player(p)->own_ped, dimension, world.server->lua);
        add_entities(world, dimension, 500, 300);
    }
    spread_peds(world, 0, 240, 300);
    run_passes(state, world);
}

}  // namespace

BENCHMARK(BM_SyncPass_32Players250Entities)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_SyncPass_240Players512Entities)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_SyncPass_240Players120Dimensions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

BENCHMARK_MAIN();
