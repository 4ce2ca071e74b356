// The cost of sending the same tables to many players: one server tick of the
// entity sync (the client messages of that tick, the pre-update and the
// post-update step, the send buffers emptied after it as the send step would)
// in two scenes, each beside its control in the same run.
//
// OwnerFlips: 80 players; 4 auto-owned cars of 1,200 data keys each; two of
// the players take turns standing at the cars, so that the cars change hands
// every tick and every key's count goes to all 80 players. Control: the same
// two players stand still.
// HeavyData: 60 players each report their ped's position and 12 KB of its data
// every tick. Control: the positions alone.
//
// time is per tick; core_share is the processor time of the mean tick as a
// share of a 30 Hz tick (33.3 ms); tick_max_ms is the longest tick of the run;
// bytes_per_tick is what the tick queued to all players.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/sync_world.h"
#include "tests/support/test_pack.h"
#include "tests/support/test_wire.h"

namespace {

constexpr float X = 632, Y = -90, Z = 8.7f;  // inside area 0
constexpr double TICK_MS = 1000.0 / 30;

constexpr int FLIP_PLAYERS = 80;
constexpr int FLIP_CARS = 4;
constexpr int CAR_KEYS = 1200;
constexpr float AWAY = 100;  // in range of the cars, but far enough to lose them

constexpr int HEAVY_PLAYERS = 60;
constexpr int HEAVY_KEYS = 400;  // 400 pairs of about 30 counted bytes: 12 KB

double thread_cpu_ms()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct FanoutWorld : SyncWorld {
    std::vector<std::pair<Player*, std::string>> frames;  // what each player sends every tick
    std::vector<SyncEntity*> cars;
    bool flips = false;
    uint64_t ticks = 0;
    uint64_t hand_overs = 0;  // of the first car
    uint64_t bytes = 0;       // queued to the players

    explicit FanoutWorld(int players) : SyncWorld(players, players) {}

    void run(const char* chunk)
    {
        luaL_loadbuffer(server->lua, chunk, strlen(chunk), "bench");
        lua_pcall(server->lua, 0, 0, 0);
    }

    // The players stand in a row from (X, Y + 200), out of the cars' range.
    void place_bystanders(int first)
    {
        for (int i = first; i < int(server->network->slot_count); i++)
            if (SyncEntity* ped = player(i)->own_ped) sync_entity_set_pos(ped, X + float(i), Y + 200, Z, 0);
    }

    void owner_flips(bool with_flips)
    {
        flips = with_flips;
        place_bystanders(2);
        for (int c = 0; c < FLIP_CARS; c++) {
            SyncEntity* car = sync_entity_create(sync, server->lua, nullptr, SYNC_ENTITY_VEHICLE | SYNC_ENTITY_AUTO_OWNER);
            sync_entity_set_model(server.get(), server->lua, car, 280);
            sync_entity_set_pos(car, X + float(c), Y, Z, 0);
            sync_push_entity(server->lua, car);
            lua_setglobal(server->lua, "car");
            run("for i = 1, 1200 do car['k' .. i] = i end");
            cars.push_back(car);
        }
        stand(0);
    }

    // Player 0 or 1 at the cars, the other away.
    void stand(int at_cars)
    {
        sync_entity_set_pos(player(at_cars)->own_ped, X, Y, Z, 0);
        sync_entity_set_pos(player(1 - at_cars)->own_ped, X, Y + AWAY, Z, 0);
    }

    void heavy_data(bool with_data)
    {
        for (int i = 0; i < HEAVY_PLAYERS; i++) {
            SyncEntity* ped = player(i)->own_ped;
            sync_entity_set_pos(ped, X + float(i) / 10, Y, Z, 0);
            ped->unacked_model = ped->unacked_area = ped->unacked_pos = 0;
            wire::ClientSyncRecord record {.id = uint16_t(ped->id),
                                           .position = std::array<float, 6> {X + float(i) / 10, Y, Z, 0, 0, 0}};
            if (with_data) {
                pack::Table data;
                for (int k = 0; k < HEAVY_KEYS; k++)
                    data.set("k" + std::to_string(k), std::string(16, char('a' + (i + k) % 26)));
                record.data = pack::write(data);
            }
            frames.emplace_back(player(i), wire::build_sync_record(record));
        }
    }

    void tick()
    {
        if (!cars.empty()) stand(flips ? int(ticks % 2) : 0);
        for (auto& [sender, frame] : frames)
            sync_handle_client_message(server.get(), sync, sender, CMSG_SYNC_UPDATE,
                                       reinterpret_cast<const uint8_t*>(frame.data()), uint32_t(frame.size()));
        Player* owner = cars.empty() ? nullptr : cars[0]->owner;
        sync_pre_update(server.get(), sync);
        if (!cars.empty() && cars[0]->owner != owner) hand_overs++;
        sync_post_update(server.get(), sync);
        bytes += net_take_sent_bytes(server->network.get());
        drain();
        ticks++;
    }

    bool anyone_kicked()
    {
        for (int i = 0; i < int(server->network->slot_count); i++)
            if (player(i)->flags & PLAYER_KICKED) return true;
        return false;
    }
};

void run_ticks(benchmark::State& state, FanoutWorld& world)
{
    for (int warm = 0; warm < 3; warm++) world.tick();  // listings, first owners
    double max_ms = 0, cpu_ms = 0;
    uint64_t hand_overs_before = world.hand_overs, bytes_before = world.bytes;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double cpu_start = thread_cpu_ms();
        world.tick();
        cpu_ms += thread_cpu_ms() - cpu_start;
        max_ms = std::max(max_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (world.anyone_kicked()) {
            state.SkipWithError("a player was kicked");
            break;
        }
    }
    state.counters["core_share"] = cpu_ms / double(state.iterations()) / TICK_MS;
    state.counters["tick_max_ms"] = max_ms;
    state.counters["bytes_per_tick"] = double(world.bytes - bytes_before) / double(state.iterations());
    if (!world.cars.empty())
        state.counters["hand_overs_per_tick"] = double(world.hand_overs - hand_overs_before) / double(state.iterations());
}

void BM_Fanout_OwnerFlips(benchmark::State& state)
{
    FanoutWorld world(FLIP_PLAYERS);
    world.owner_flips(true);
    run_ticks(state, world);
}
void BM_Fanout_OwnerFlipsControl(benchmark::State& state)
{
    FanoutWorld world(FLIP_PLAYERS);
    world.owner_flips(false);
    run_ticks(state, world);
}
void BM_Fanout_HeavyData(benchmark::State& state)
{
    FanoutWorld world(HEAVY_PLAYERS);
    world.heavy_data(true);
    run_ticks(state, world);
}
void BM_Fanout_HeavyDataControl(benchmark::State& state)
{
    FanoutWorld world(HEAVY_PLAYERS);
    world.heavy_data(false);
    run_ticks(state, world);
}

}  // namespace

BENCHMARK(BM_Fanout_OwnerFlips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fanout_OwnerFlipsControl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fanout_HeavyData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fanout_HeavyDataControl)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
