// One server tick of the entity sync under client data attacks, beside the
// quiet tick of the same world in the same run. A tick here is what the sync
// does in one pass of the main loop: the client messages of that tick, the
// pre-update and the post-update step with one SyncUpdate per player (the
// send buffers are emptied after it, as the send step would). Eight players
// in one dimension; player 0 attacks.
//
// Quiet: nothing but the eight players' updates.
// TinyRecordFlood: player 0's ped holds 900 KB of a script's data; every tick
// it sends one frame of 40,000 records of one small key each.
// DataAtTheLimit: player 0 owns 100 entities and, every tick, sets data just
// under the client limit on each of them (about 1.6 MB), so that every other
// player's update has more data than fits one frame.
// GoneEntityInData: a vehicle's data holds 16 KB and an entity that is gone;
// every tick every player gets its full record, as joining players do.
//
// time is per tick; tick_max_ms is the longest tick of the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/sync_world.h"
#include "tests/support/test_pack.h"
#include "tests/support/test_wire.h"

namespace {

constexpr int PLAYERS = 8;
constexpr float X = 632, Y = -90, Z = 8.7f;  // inside area 0
constexpr int FLOOD_RECORDS = 40000;
constexpr int LIMIT_ENTITIES = 100;
constexpr size_t NEAR_LIMIT = 16000;  // string bytes: just under the client limit with its key

enum class Attack { quiet, tiny_record_flood, data_at_the_limit, gone_entity_in_data };

struct AttackWorld : SyncWorld {
    Player* attacker = nullptr;
    std::vector<std::string> frames;  // what the attacker sends every tick
    SyncEntity* vehicle = nullptr;

    explicit AttackWorld(Attack attack) : SyncWorld(PLAYERS, PLAYERS)
    {
        attacker = player(0);
        for (int i = 0; i < PLAYERS; i++) sync_entity_set_pos(player(i)->own_ped, X + float(i), Y, Z, 0);
        for (int i = 0; i < PLAYERS; i++) {
            SyncEntity* ped = player(i)->own_ped;
            ped->unacked_model = ped->unacked_area = ped->unacked_pos = 0;
        }
        switch (attack) {
        case Attack::quiet: break;
        case Attack::tiny_record_flood: flood(); break;
        case Attack::data_at_the_limit: at_the_limit(); break;
        case Attack::gone_entity_in_data: gone_entity(); break;
        }
        tick();  // the first full records
    }

    void run(const char* chunk)
    {
        luaL_loadbuffer(server->lua, chunk, strlen(chunk), "bench");
        lua_pcall(server->lua, 0, 0, 0);
    }
    void set_global(const char* name, SyncEntity* entity)
    {
        sync_push_entity(server->lua, entity);
        lua_setglobal(server->lua, name);
    }

    void flood()
    {
        SyncEntity* ped = attacker->own_ped;
        set_global("e", ped);
        run("e.big = string.rep('x', 900000) e.k = 0");
        sync_table_clear(server->lua, ped->pending_counts);  // acknowledged
        std::string records;
        for (int i = 0; i < FLOOD_RECORDS; i++)
            records += wire::build_sync_record(
                {.id = uint16_t(ped->id), .data = pack::write(pack::Table().set("k", i))});
        frames.push_back(records);
    }

    void at_the_limit()
    {
        std::string records;
        for (int i = 0; i < LIMIT_ENTITIES; i++) {
            SyncEntity* entity = sync_entity_create(sync, server->lua, nullptr, 0);
            sync_entity_set_pos(entity, X, Y, Z, 0);
            sync_entity_set_owner(entity, attacker, server->lua);
            entity->unacked_model = entity->unacked_area = entity->unacked_pos = 0;
            std::string record = wire::build_sync_record(
                {.id = uint16_t(entity->id),
                 .data = pack::write(pack::Table().set("s", std::string(NEAR_LIMIT, char('a' + i % 26))))});
            if (records.size() + record.size() > wire::kMaxFrame - wire::kHeaderSize) {
                frames.push_back(records);
                records.clear();
            }
            records += record;
        }
        frames.push_back(records);
    }

    void gone_entity()
    {
        vehicle = sync_entity_create(sync, server->lua, nullptr, SYNC_ENTITY_VEHICLE);
        sync_entity_set_pos(vehicle, X, Y, Z, 0);
        SyncEntity* gone = sync_entity_create(sync, server->lua, nullptr, SYNC_ENTITY_PED);
        set_global("v", vehicle);
        set_global("gone", gone);
        run("v.s = string.rep('g', 16000) v.r = gone v.list = {gone, 1, 2}");
        sync_entity_delete(sync, gone, server->lua);
    }

    void tick()
    {
        for (const std::string& frame : frames)
            sync_handle_client_message(server.get(), sync, attacker, CMSG_SYNC_UPDATE,
                                       reinterpret_cast<const uint8_t*>(frame.data()), uint32_t(frame.size()));
        if (vehicle)
            for (int i = 0; i < PLAYERS; i++) player_set_add(&vehicle->refresh, i);
        sync_pre_update(server.get(), sync);
        sync_post_update(server.get(), sync);
        drain();
    }

    bool anyone_kicked()
    {
        for (int i = 0; i < PLAYERS; i++)
            if (player(i)->flags & PLAYER_KICKED) return true;
        return false;
    }
};

void run_ticks(benchmark::State& state, Attack attack)
{
    AttackWorld world(attack);
    double max_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        world.tick();
        max_ms = std::max(max_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (world.anyone_kicked()) {
            state.SkipWithError("a player was kicked");
            break;
        }
    }
    state.counters["tick_max_ms"] = max_ms;
}

void BM_SyncTick_Quiet(benchmark::State& state) { run_ticks(state, Attack::quiet); }
void BM_SyncTick_TinyRecordFlood(benchmark::State& state) { run_ticks(state, Attack::tiny_record_flood); }
void BM_SyncTick_DataAtTheLimit(benchmark::State& state) { run_ticks(state, Attack::data_at_the_limit); }
void BM_SyncTick_GoneEntityInData(benchmark::State& state) { run_ticks(state, Attack::gone_entity_in_data); }

}  // namespace

BENCHMARK(BM_SyncTick_Quiet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncTick_TinyRecordFlood)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncTick_DataAtTheLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncTick_GoneEntityInData)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
