// The cost of a ClientSyncUpdate: a client that owns 64 entities reports all
// of them moving, one message per tick. Time per message and per record, and
// heap allocations (C++ and interpreter) per record, with no validation
// handler and with a "sync:ValidatePos" handler.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/sync_world.h"
#include "tests/support/test_wire.h"

namespace {

constexpr int ENTITIES = 64;
constexpr float X = 632, Y = -90, Z = 8.7f;  // inside area 0

// A sync world of the sender and one watcher; the sender owns 64 entities.
struct UpdateWorld : SyncWorld {
    Player* sender = nullptr;
    std::vector<SyncEntity*> owned;

    explicit UpdateWorld(bool with_handler)
        : SyncWorld(8, 2, "auto_start: true\n",
                    with_handler ? "RegisterLocalEventHandler('sync:ValidatePos', function(e, x, y, z) "
                                   "if x > 700 then return true end end)\n"
                                 : "")
    {
        sender = player(0);
        for (int i = 0; i < ENTITIES; i++) {
            SyncEntity* entity = sync_entity_create(sync, server->lua, nullptr, SYNC_ENTITY_VEHICLE);
            sync_entity_set_pos(entity, X, Y, Z, 0);
            sync_entity_set_owner(entity, sender, server->lua);
            entity->unacked_model = entity->unacked_area = entity->unacked_pos = 0;
            owned.push_back(entity);
        }
    }

    // One message moving every owned entity by step along x.
    std::string message(float step) const
    {
        std::string out;
        for (size_t i = 0; i < owned.size(); i++) {
            wire::put_u16(out, uint16_t(owned[i]->id));
            out += char(SYNC_FIELD_POS);
            float values[6] = {X + step + float(i) * 0.01f, Y, Z, 0.1f, -0.1f, 1.5f};
            out.append(reinterpret_cast<const char*>(values), sizeof values);
        }
        return out;
    }
};

void run_updates(benchmark::State& state, bool with_handler)
{
    UpdateWorld world(with_handler);
    Server* server = world.server.get();
    const std::string messages[2] = {world.message(0.5f), world.message(1.0f)};
    uint64_t ticks = 0;
    uint64_t allocations_before = heap_allocations.load();
    for (auto _ : state) {
        const std::string& m = messages[ticks++ & 1];
        int result = sync_handle_client_message(server, world.sync, world.sender, CMSG_SYNC_UPDATE,
                                                reinterpret_cast<const uint8_t*>(m.data()), uint32_t(m.size()));
        if (result != 0 || world.sender->flags & PLAYER_KICKED) {
            state.SkipWithError("the update was refused");
            break;
        }
    }
    uint64_t allocations = heap_allocations.load() - allocations_before;
    double records = double(ticks) * ENTITIES;
    state.SetItemsProcessed(int64_t(records));
    state.counters["time_per_message"] =
        benchmark::Counter(double(ticks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["time_per_record"] =
        benchmark::Counter(records, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_record"] = records > 0 ? double(allocations) / records : 0;
}

void BM_ClientSyncUpdate_64Moving_NoHandler(benchmark::State& state) { run_updates(state, false); }
void BM_ClientSyncUpdate_64Moving_ValidatePosHandler(benchmark::State& state) { run_updates(state, true); }

}  // namespace

BENCHMARK(BM_ClientSyncUpdate_64Moving_NoHandler);
BENCHMARK(BM_ClientSyncUpdate_64Moving_ValidatePosHandler);
BENCHMARK_MAIN();
