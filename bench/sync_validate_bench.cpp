// The cost of a ClientSyncUpdate: a client that owns 64 entities reports all
// of them moving, one message per tick. Time per message and per record, and
// heap allocations (C++ and interpreter) per record, with no validation
// handler and with a "sync:ValidatePos" handler.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/server.h"
#include "net/network.h"
#include "sync/sync.h"

namespace {

std::atomic<uint64_t> heap_allocations {0};
lua_Alloc original_alloc = nullptr;

void* counting_lua_alloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    if (nsize > osize) heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return original_alloc(ud, ptr, osize, nsize);
}

}  // namespace

void* operator new(size_t size)
{
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

constexpr int ENTITIES = 64;
constexpr float X = 632, Y = -90, Z = 8.7f;  // inside area 0

void put_u16(std::string& out, uint32_t v)
{
    out += char(v & 0xFF);
    out += char(v >> 8 & 0xFF);
}

// A server with sync on in a temporary folder; player 0 owns 64 entities.
struct UpdateWorld {
    std::string folder;
    std::string previous;
    std::unique_ptr<Server> server;
    SyncState* sync = nullptr;
    Player* sender = nullptr;
    std::vector<SyncEntity*> owned;

    explicit UpdateWorld(bool with_handler)
    {
        char name[] = "/tmp/zun-sync-validate-bench-XXXXXX";
        folder = mkdtemp(name);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        std::ofstream("zunconfig.ini") << "config_version 5\nserver_players: 8\nserver_ip: 127.0.0.1\n"
                                          "server_port: 0\nconsole_no_input: true\nuse_sync: true\n"
                                          "console_logging: false\nauto_start: true\n";
        if (with_handler) {
            std::filesystem::create_directories("scripts/guard");
            std::ofstream("scripts/guard/config.ini") << "main_script: main.lua\n";
            std::ofstream("scripts/guard/main.lua")
                << "RegisterLocalEventHandler('sync:ValidatePos', function(e, x, y, z) "
                   "if x > 700 then return true end end)\n";
        }
        server = server_create();
        current_server = server.get();
        sync = server->network->sync.get();
        Network* network = server->network.get();
        for (int i = 0; i < 2; i++) {  // the sender and one watcher
            Player* player = &network->slots[i];
            player->flags = PLAYER_IN_USE | PLAYER_CONNECTED | PLAYER_IN_GAME;
            player->id = uint32_t(i);
            sync_player_create(server.get(), sync, player);
        }
        sender = &network->slots[0];
        for (int i = 0; i < ENTITIES; i++) {
            SyncEntity* entity = sync_entity_create(sync, server->lua, nullptr, SYNC_ENTITY_VEHICLE);
            sync_entity_set_pos(entity, X, Y, Z, 0);
            sync_entity_set_owner(entity, sender, server->lua);
            entity->unacked_model = entity->unacked_area = entity->unacked_pos = 0;
            owned.push_back(entity);
        }
        void* ud = nullptr;
        original_alloc = lua_getallocf(server->lua, &ud);
        lua_setallocf(server->lua, counting_lua_alloc, ud);
    }

    ~UpdateWorld()
    {
        lua_setallocf(server->lua, original_alloc, nullptr);
        server_destroy(std::move(server));
        current_server = nullptr;
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(folder);
    }

    // One message moving every owned entity by step along x.
    std::string message(float step) const
    {
        std::string out;
        for (size_t i = 0; i < owned.size(); i++) {
            put_u16(out, owned[i]->id);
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
