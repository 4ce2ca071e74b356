// What the entity sync benchmarks share: a count of heap allocations (this
// file replaces operator new, so only they link it) and a server with sync on
// whose players sit in fake slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/server.h"
#include "net/network.h"
#include "sync/sync.h"

// Every operator new, and every interpreter allocation that grows a block
// while a SyncWorld lives.
extern std::atomic<uint64_t> heap_allocations;

// A server run with sync on in a temporary folder, which is the working folder
// while it lives: slots player slots, the first players of them in game with
// their sync records, extra_config added to zunconfig.ini and, when
// guard_script is given, a mod "guard" that runs it.
struct SyncWorld {
    std::string folder;
    std::string previous;
    std::unique_ptr<Server> server;
    SyncState* sync = nullptr;

    SyncWorld(int slots, int players, const std::string& extra_config = "", const std::string& guard_script = "");
    ~SyncWorld();

    Player* player(int i) { return &server->network->slots[i]; }
    // What the send step would have written out.
    void drain();
};
