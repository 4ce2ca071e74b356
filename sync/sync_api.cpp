#include "sync/sync.h"

void sync_register_api(lua_State*) {}

// Until the entity model exists no "entity" object is ever made.
bool sync_entity_id(lua_State*, int, uint16_t*) { return false; }
void sync_push_entity_id(lua_State* L, uint16_t) { lua_pushnil(L); }
