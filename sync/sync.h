// Server-side entity sync.
#pragma once

#include "core/util.h"
#include "sync/areas.h"

void sync_register_api(lua_State* L);

// The pack format's entity values. The id of the live entity that the
// "entity" object at index holds; false when the entity is gone.
bool sync_entity_id(lua_State* L, int index, uint16_t* id);
// Pushes the "entity" object of the live entity with this id, or nil when sync
// is off or the id holds no entity.
void sync_push_entity_id(lua_State* L, uint16_t id);
