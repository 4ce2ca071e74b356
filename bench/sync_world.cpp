/*
 * Builds and tears down the server the sync benchmarks run in-process, and counts heap allocations
 * for them. Replaced global operator new and a wrapper around the interpreter's allocator add to
 * one shared counter, which is never reset, so callers compare readings. Construction order
 * matters: the working folder and config files come first, then the server, then the fake players,
 * and the allocator wrapper last.
 */
#include "bench/sync_world.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <unistd.h>

#include "tests/support/temp_dir.h"

std::atomic<uint64_t> heap_allocations {0};

namespace {

lua_Alloc original_alloc = nullptr;

void* counting_lua_alloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    // Growing a block from 32 to 64 bytes adds one; shrinking it back, or freeing it with nsize 0,
    // adds none.
    if (nsize > osize) heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return original_alloc(ud, ptr, osize, nsize);
}

}  // namespace

void* operator new(size_t size)
{
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhaustion here, so a zero size asks for
    // one byte.
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

SyncWorld::SyncWorld(int slots, int players, const std::string& extra_config, const std::string& guard_script)
{
    // A writable array, since mkdtemp replaces the X's in place.
    char name[] = "/tmp/zun-sync-bench-XXXXXX";
    folder = mkdtemp(name);
    previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    std::ofstream("zunconfig.ini") << "config_version 5\nserver_players: " << slots
                                   << "\nserver_ip: 127.0.0.1\nserver_port: " << free_port()
                                   << "\nconsole_no_input: true\n"
                                      "use_sync: true\nconsole_logging: false\n"
                                   << extra_config;
    if (!guard_script.empty()) {
        std::filesystem::create_directories("scripts/guard");
        std::ofstream("scripts/guard/config.ini") << "main_script: main.lua\n";
        std::ofstream("scripts/guard/main.lua") << guard_script;
    }
    server = server_create();
    current_server = server.get();
    Network* network = server->network.get();
    if (!network->sync) network->sync = sync_state_create(server.get());
    sync = network->sync.get();
    for (int i = 0; i < players; i++) {
        Player* player = &network->slots[i];
        player->flags = PLAYER_IN_USE | PLAYER_CONNECTED | PLAYER_IN_GAME;
        player->id = static_cast<uint32_t>(i);
        sync_player_create(server.get(), sync, player);
    }
    // Hooked in after setup, so the interpreter's start-up allocations stay out of the count.
    void* ud = nullptr;
    original_alloc = lua_getallocf(server->lua, &ud);
    lua_setallocf(server->lua, counting_lua_alloc, ud);
}

SyncWorld::~SyncWorld()
{
    lua_setallocf(server->lua, original_alloc, nullptr);
    server_destroy(std::move(server));
    current_server = nullptr;
    // Step out of the folder before deleting it.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
}

void SyncWorld::drain()
{
    Network* network = server->network.get();
    for (int i = 0; i < network->slot_count; i++) network->slots[i].send_len = 0;
}
