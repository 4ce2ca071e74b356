// Server-side entity sync: dimensions, entities and their owners, the sync
// messages to and from clients and the per-tick update.
#pragma once

#include <cstdint>
#include <memory>

#include "core/util.h"
#include "sync/areas.h"

struct Server;
struct Player;

// The sync state of one server run, held by the network state while
// "use_sync" is on.
struct SyncState;

// Freeing the state deletes every dimension and entity quietly: it goes after
// the interpreter is closed, so no event runs and no handle is touched.
struct SyncStateFree {
    void operator()(SyncState* state) const;
};
using SyncStatePtr = std::unique_ptr<SyncState, SyncStateFree>;

// Builds the state (the "main" dimension, the output buffer, the "entity" and
// "dimension" metatables); null when memory runs out.
SyncStatePtr sync_state_create(Server* server);

// The pre-update step at the end of the receive step (automatic ownership,
// "sync:PreUpdate") and the post-update step at the start of the send step
// (SyncTime, "sync:PostUpdate", one SyncUpdate per player).
void sync_pre_update(Server* server, SyncState* state);
void sync_post_update(Server* server, SyncState* state);

// A ready player gets its own ped; false makes the dispatch drop the player.
bool sync_player_create(Server* server, SyncState* state, Player* player);
// The player leaves the entity sync (drop or kick).
void sync_player_remove(Server* server, SyncState* state, Player* player);
// Handles client message types 8 to 11 (DeleteAck, ClientSyncUpdate,
// SeatRequest, SeatAck) of a connected player; returns 1 when the player must
// be dropped.
int sync_handle_client_message(Server* server, SyncState* state, Player* player, uint8_t type,
                               const uint8_t* payload, uint32_t length);

void sync_register_api(lua_State* L);

// The pack format's entity values. The id of the live entity that the
// "entity" object at index holds; false when the entity is gone.
bool sync_entity_id(lua_State* L, int index, uint16_t* id);
// Pushes the "entity" object of the live entity with this id, or nil when sync
// is off or the id holds no entity.
void sync_push_entity_id(lua_State* L, uint16_t id);
