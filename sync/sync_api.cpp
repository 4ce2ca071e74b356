// The "entity" and "dimension" object types, the pack format's entity values
// and the registration of the sync's script side.
//
// entity[key] -> value            the entity's scripted data
// entity[key] = value             changes it for every client of the dimension
// tostring(entity) -> string
// tostring(dimension) -> string
#include <cstdio>

#include "core/server.h"
#include "net/network.h"
#include "scripting/events.h"
#include "sync/sync.h"

// The entity of the handle at index; raises "invalid entity" once it is gone.
static SyncEntity* check_entity(lua_State* L, int index)
{
    SyncEntity* entity = *static_cast<SyncEntity**>(check_udata(L, index, "entity"));
    if (!entity) luaL_argerror(L, index, "invalid entity");
    return entity;
}

static int entity_index(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->data_table);
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    return 1;
}

static int entity_newindex(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    if (lua_isnil(L, 2)) luaL_error(L, "entity index is nil");
    lua_settop(L, 3);
    sync_entity_write_data(L, entity, 2, 3, true);
    return 0;
}

static int entity_tostring(lua_State* L)
{
    SyncEntity* entity = *static_cast<SyncEntity**>(check_udata(L, 1, "entity"));
    if (!entity)
        lua_pushstring(L, "invalid entity");
    else if (entity->flags & SYNC_ENTITY_NAMED)
        lua_pushstring(L, entity->entity_name.c_str());
    else
        lua_pushfstring(L,
                        entity->flags & SYNC_ENTITY_PED       ? "ped: %d"
                        : entity->flags & SYNC_ENTITY_VEHICLE ? "vehicle: %d"
                                                              : "entity: %d",
                        static_cast<int>(entity->id));
    return 1;
}

static int dimension_tostring(lua_State* L)
{
    Dimension* dimension = *static_cast<Dimension**>(check_udata(L, 1, "dimension"));
    if (!dimension)
        lua_pushstring(L, "invalid dimension");
    else if (!dimension->dimension_name.empty())
        lua_pushfstring(L, "dimension: %s", dimension->dimension_name.c_str());
    else
        lua_pushfstring(L, "dimension: %d", static_cast<int>(dimension->place));
    return 1;
}

void sync_register_metatables(lua_State* L)
{
    static const luaL_Reg entity_methods[] = {
        {"__index", entity_index},
        {"__newindex", entity_newindex},
        {"__tostring", entity_tostring},
        {nullptr, nullptr},
    };
    static const luaL_Reg dimension_methods[] = {{"__tostring", dimension_tostring}, {nullptr, nullptr}};
    register_metatable(L, "entity", entity_methods);
    register_metatable(L, "dimension", dimension_methods);
}

void sync_register_api(lua_State* L)
{
    Server* server = server_from_lua(L);
    // The hook finds the state when it runs, so it may be set up in any order.
    if (server && server->flags & SERVER_USE_SYNC && server->events)
        event_add_hook(server->events.get(), HOOK_SCRIPT_DESTROYED, sync_on_script_destroyed, server);
}

bool sync_entity_id(lua_State* L, int index, uint16_t* id)
{
    auto** block = static_cast<SyncEntity**>(lua_touserdata(L, index));
    SyncEntity* entity = block ? *block : nullptr;
    if (!entity || entity->flags & SYNC_ENTITY_DEAD) return false;
    *id = static_cast<uint16_t>(entity->id);
    return true;
}

void sync_push_entity_id(lua_State* L, uint16_t id)
{
    SyncState* state = sync_state_from_lua(L);
    SyncEntity* entity = state ? sync_entity_at(state, id) : nullptr;
    if (entity)
        sync_push_entity(L, entity);
    else
        lua_pushnil(L);
}
