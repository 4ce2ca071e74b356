// The script side of the entity sync: the "entity" and "dimension" object
// types, the pack format's entity values and the sync script functions.
//
// entity[key] -> value            the entity's scripted data
// entity[key] = value             changes it for every client of the dimension
// tostring(entity) -> string
// tostring(dimension) -> string
//
// IsSyncActive() -> boolean
// CreateSyncPed(model [, name]) -> entity or nil
// IsSyncPedValid(value) -> boolean
// CreateSyncVehicle(model [, name]) -> entity or nil
// IsSyncVehicleValid(value) -> boolean
// CreateSyncEntity(model [, name]) -> entity or nil
// IsSyncEntityValid(value) -> boolean
// DeleteSyncEntity(entity)
// GetSyncEntitySpace() -> number
// GetSyncEntityDimension(entity) -> dimension
// SetSyncEntityDimension(entity, dimension)
// GetSyncEntityOwner(entity) -> player or nothing
// LockSyncEntityOwner(entity [, player])
// UnlockSyncEntityOwner(entity)
// AllSyncPeds([dimension]) -> iterator
// AllSyncVehicles([dimension]) -> iterator
// AllSyncEntities([dimension]) -> iterator
// GetSyncEntityId(entity) -> number
// GetSyncEntityFromId(id) -> entity or nothing
// GetSyncPlayerPed(player) -> entity or nothing
// GetSyncPlayerFromPed(ped) -> player or nothing
// SetSyncPlayerPed(player, ped)
// AllSyncEntityValues(entity) -> iterator of key, value
// GetSyncEntityModel(entity) -> number
// SetSyncEntityModel(entity, model)
// GetSyncEntityArea(entity) -> number
// GetSyncEntityPos(entity) -> x, y, z, heading (radians)
// SetSyncEntityPos(entity, x, y, z [, heading (degrees)])
// GetSyncVehiclePassenger(vehicle [, seat]) -> entity or nothing
// GetSyncPedVehicle(ped) -> entity or nothing
// SetSyncPedVehicle(ped [, vehicle [, seat]])
// AllSyncPlayers([dimension]) -> iterator
// AllSyncDimensions() -> iterator
// CreateSyncDimension([name]) -> dimension or nil
// IsSyncDimensionValid(value) -> boolean
// DeleteSyncDimension(dimension)
// GetSyncDimensionSpace() -> number
// GetSyncActiveDimension() -> dimension
// SetSyncActiveDimension(dimension)
// GetSyncMainDimension() -> dimension
// GetSyncDimensionName(dimension) -> string
// ValidateSyncModel(entity, model) -> boolean
// ValidateSyncArea(entity, area) -> boolean
// ValidateSyncPos(entity, x, y, z) -> boolean
// GetSyncTimer() -> accurate_timer
// GetSyncEntityWaiting(entity, field) -> number     (debug functions only)
// GetSyncTablesPacked() -> number                    (debug functions only)
#include <cstdio>

#include "core/server.h"
#include "net/network.h"
#include "scripting/events.h"
#include "scripting/pack.h"
#include "scripting/runtime.h"
#include "scriptlib/guard.h"
#include "scriptlib/scriptlib.h"
#include "sync/sync.h"

// The entity of the handle at index; raises "invalid entity" once it is gone.
static SyncEntity* check_entity(lua_State* L, int index)
{
    // The userdata block holds a pointer to the entity, not the entity itself, so a script may
    // keep its handle after the entity is gone. The block then holds null, which is a different
    // failure from passing the wrong kind of object. luaL_argerror does not return, so callers can
    // use the result without a null test.
    SyncEntity* entity = *static_cast<SyncEntity**>(check_udata(L, index, "entity"));
    if (!entity) luaL_argerror(L, index, "invalid entity");
    return entity;
}

static int entity_index(lua_State* L)
{
    // The data lives in a Lua table kept in the registry under entity->data_table. The raw read
    // runs no metamethods and gives nil for a key that was never set.
    SyncEntity* entity = check_entity(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->data_table);
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    return 1;
}

static int entity_newindex(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    // A nil key must be refused here, since a Lua table cannot store one.
    if (lua_isnil(L, 2)) luaL_error(L, "entity index is nil");
    // Exactly three slots are left, so a missing value becomes nil and extra arguments are dropped
    // before the write refers to slots 2 and 3.
    lua_settop(L, 3);
    // The write goes through the sync and not straight into the data table, because a bare table
    // write would tell the clients nothing.
    sync_entity_write_data(L, entity, 2, 3, true);
    return 0;
}

static int entity_tostring(lua_State* L)
{
    // The block is read directly and not through check_entity, so printing a dead handle gives
    // "invalid entity" and raises no error. A name wins over the type and stands alone, while an
    // unnamed ped with id 12 prints as "ped: 12".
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
    // As with entities, a dead handle is printed and not raised. Unlike an entity's name, a
    // dimension's name keeps the prefix: one named lobby gives "dimension: lobby", and an unnamed
    // one at place 3 gives "dimension: 3".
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
    // Each list ends with a null pair. The type names registered below must match the strings
    // given to check_udata and test_udata, or handles would no longer be recognised.
    static const luaL_Reg entity_methods[] = {
        {"__index", lua_guarded<entity_index>},
        {"__newindex", lua_guarded<entity_newindex>},
        {"__tostring", lua_guarded<entity_tostring>},
        {nullptr, nullptr},
    };
    static const luaL_Reg dimension_methods[] = {{"__tostring", lua_guarded<dimension_tostring>}, {nullptr, nullptr}};
    register_metatable(L, "entity", entity_methods);
    register_metatable(L, "dimension", dimension_methods);
}

// Script functions -------------------------------------------------------------------

namespace {

// Pi divided by 180. Entity headings are stored in radians, so 90 degrees becomes about 1.5708.
constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;

// The sync state; raises "sync is disabled" with sync off.
SyncState* check_sync(lua_State* L)
{
    // luaL_error does not return, so callers use the state without a null test. This is for
    // functions whose arguments do not already prove that sync is on.
    SyncState* state = sync_state_from_lua(L);
    if (!state) luaL_error(L, "sync is disabled");
    return state;
}

// A handle's state: a live handle exists only with sync on.
SyncState* handle_state(lua_State* L)
{
    // Callers use the result without a null test, so a handle must have passed check_entity or
    // check_dimension first.
    return sync_state_from_lua(L);
}

Dimension* check_dimension(lua_State* L, int index)
{
    // Follows the pattern of check_entity: the block outlives the dimension and holds null
    // afterwards.
    Dimension* dimension = *static_cast<Dimension**>(check_udata(L, index, "dimension"));
    if (!dimension) luaL_argerror(L, index, "invalid dimension");
    return dimension;
}

SyncEntity* check_typed(lua_State* L, int index, uint32_t type, const char* wrong_type)
{
    // The handle is checked before the type, so a dead ped raises "invalid entity" and not "not a
    // ped". type must hold at least one flag bit; with 0 the test below would refuse each entity.
    SyncEntity* entity = check_entity(L, index);
    if (!(entity->flags & type)) luaL_argerror(L, index, wrong_type);
    return entity;
}
SyncEntity* check_ped(lua_State* L, int index) { return check_typed(L, index, SYNC_ENTITY_PED, "not a ped"); }
SyncEntity* check_vehicle(lua_State* L, int index)
{
    return check_typed(L, index, SYNC_ENTITY_VEHICLE, "not a vehicle");
}

// The record a handle value holds, without raising; null for anything else.
template <class Record>
Record* handle_record(lua_State* L, int index, const char* type_name)
{
    // Null covers two cases, a value of another type and a handle whose record is gone. Record has
    // to fit type_name, because the cast itself checks nothing.
    auto** block = static_cast<Record**>(test_udata(L, index, type_name));
    return block ? *block : nullptr;
}

// Pushes the entity's handle while it lives; an invalid handle once a
// handler deleted it.
void push_entity_result(lua_State* L, SyncEntity* entity)
{
    sync_push_entity(L, sync_entity_alive(entity) ? entity : nullptr);
}

// An argument converted to a number and cut toward zero through the checked
// conversion; anything that is no number gives 0 with is_number false.
int32_t loose_int(lua_State* L, int index, bool* is_number)
{
    *is_number = lua_isnumber(L, index);
    // Numeric strings count as numbers here: "7.9" gives 7 with is_number true, while a table
    // gives 0 with is_number false. Callers need the flag to tell a real 0 from the fallback.
    return number_to<int32_t>(lua_tonumber(L, index));
}

Script* running_script(lua_State* L)
{
    // Null means that no script is running, or that there is no runtime, so callers must allow for
    // it.
    ScriptRuntime* runtime = runtime_from_lua(L);
    return runtime ? runtime->current_script : nullptr;
}

int sync_is_active(lua_State* L)
{
    // Answers false and raises nothing when sync is off, so a script can ask before it calls the
    // functions that would raise.
    lua_pushboolean(L, sync_state_from_lua(L) != nullptr);
    return 1;
}

int create_typed(lua_State* L, uint32_t type)
{
    SyncState* state = check_sync(L);
    // state->active_dimension is shared by all scripts, so it is first set to the calling script's
    // choice, before the entity is created.
    sync_refresh_active_dimension(L, state->server);
    // The model is checked before the entity exists, so a bad argument raises without leaving a
    // half-made entity behind.
    int32_t model = check_int32(L, 1);
    // The name is optional and lenient: a string or a number is used, and a value of another type
    // counts as no name instead of raising.
    const char* name = lua_type(L, 2) == LUA_TSTRING || lua_type(L, 2) == LUA_TNUMBER ? lua_tostring(L, 2) : nullptr;
    // Held until the function returns, so it covers the creation, the model change and the final
    // alive test on the same entity pointer.
    SyncBusy busy(state);
    SyncEntity* entity = sync_entity_create(state, L, name, type | SYNC_ENTITY_AUTO_OWNER);
    // Nil means that no entity could be created. An entity that was created and then deleted by a
    // handler comes back as an invalid handle instead, through push_entity_result.
    if (!entity) {
        lua_pushnil(L);
        return 1;
    }
    // Creation can run handlers that delete the entity, so the creator and the model are set only
    // if it still lives. The model change is followed by another alive test when the result is
    // pushed.
    if (sync_entity_alive(entity)) {
        entity->creator = running_script(L);
        sync_entity_set_model(state->server, L, entity, model);
    }
    push_entity_result(L, entity);
    return 1;
}
int sync_create_ped(lua_State* L) { return create_typed(L, SYNC_ENTITY_PED); }
int sync_create_vehicle(lua_State* L) { return create_typed(L, SYNC_ENTITY_VEHICLE); }
// Type 0 sets neither the ped nor the vehicle flag, which makes a plain entity.
int sync_create_entity(lua_State* L) { return create_typed(L, 0); }

int is_valid_typed(lua_State* L, uint32_t type)
{
    // Uses the lookup that does not raise, so a missing argument, a wrong type and a dead handle
    // all give false. Type 0 skips the flag test, which makes IsSyncEntityValid true for live peds
    // and vehicles as well.
    SyncEntity* entity = handle_record<SyncEntity>(L, 1, "entity");
    lua_pushboolean(L, entity && (!type || entity->flags & type));
    return 1;
}
int sync_is_ped_valid(lua_State* L) { return is_valid_typed(L, SYNC_ENTITY_PED); }
int sync_is_vehicle_valid(lua_State* L) { return is_valid_typed(L, SYNC_ENTITY_VEHICLE); }
int sync_is_entity_valid(lua_State* L) { return is_valid_typed(L, 0); }

int sync_delete_entity(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    // A ped that belongs to a player cannot be deleted from a script, as the player refers to it
    // through own_ped.
    if (entity->own_player) luaL_error(L, "cannot destroy player ped");
    sync_entity_delete(handle_state(L), entity, L);
    return 0;
}

int sync_get_entity_space(lua_State* L)
{
    SyncState* state = check_sync(L);
    // The answer depends on the calling script, because the room is counted in its active
    // dimension.
    sync_refresh_active_dimension(L, state->server);
    // Two limits apply and the smaller one counts: the ids left on the whole server and the places
    // left in the active dimension. With 500 free ids and 40 free places the result is 40.
    uint32_t ids = SYNC_ENTITY_IDS - state->ids_in_use;
    Dimension* active = state->active_dimension;
    // The comparison comes before the subtraction because the numbers are unsigned: a count above
    // the limit would wrap round to a huge value. Without an active dimension the room is 0.
    uint32_t places = active && active->count < SYNC_MAX_DIMENSION_ENTITIES ? SYNC_MAX_DIMENSION_ENTITIES - active->count : 0;
    lua_pushnumber(L, lua_Number(ids < places ? ids : places));
    return 1;
}

int sync_get_entity_dimension(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    sync_push_dimension(L, sync_entity_dimension(handle_state(L), entity));
    return 1;
}

int sync_set_entity_dimension(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    Dimension* dimension = check_dimension(L, 2);
    if (!sync_entity_set_dimension(handle_state(L), entity, dimension, L)) luaL_error(L, "failed to set entity dimension");
    return 0;
}

int sync_get_entity_owner(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    // Returns no value at all, and not nil, when the entity has no owner.
    if (!entity->owner) return 0;
    player_push_handle(L, entity->owner);
    return 1;
}

int sync_lock_entity_owner(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    SyncState* state = handle_state(L);
    // Without a player the entity is locked to having no owner: automatic ownership is switched
    // off and the present owner is removed.
    if (lua_isnoneornil(L, 2)) {
        entity->flags &= ~SYNC_ENTITY_AUTO_OWNER;
        sync_entity_set_owner(entity, nullptr, L);
        return 0;
    }
    Player* player = player_check_arg(L, 2, PLAYER_ARG_CONNECTED);
    // A player without a ped, or with a ped in another dimension, cannot take the entity. These
    // cases return quietly and leave both the owner and the automatic flag as they were.
    if (!player || !player->own_ped) return 0;
    if (sync_entity_dimension(state, player->own_ped) != sync_entity_dimension(state, entity)) return 0;
    // Cleared only after all the tests have passed, and before the owner is set, so automatic
    // choice is already off when the new owner takes over.
    entity->flags &= ~SYNC_ENTITY_AUTO_OWNER;
    sync_entity_set_owner(entity, player, L);
    return 0;
}

int sync_unlock_entity_owner(lua_State* L)
{
    // This only allows automatic ownership again. The present owner stays until something else
    // changes it.
    check_entity(L, 1)->flags |= SYNC_ENTITY_AUTO_OWNER;
    return 0;
}

// Iterators keep their place in upvalues: 1 what to yield (a kind), 2 the
// dimension handle or nil (every dimension), 3 the dimension place, 4 the
// entity place. Records added behind the place are met; freed places skipped.
enum IterKind { ITER_ENTITIES = 0, ITER_PEDS = SYNC_ENTITY_PED, ITER_VEHICLES = SYNC_ENTITY_VEHICLE, ITER_PLAYERS = 0x100 };

bool iter_wants(const SyncEntity* entity, uint32_t kind)
{
    // Must come first, since a freed place gives a null entity and the tests below read its
    // fields.
    if (!sync_entity_readable(entity)) return false;
    // ITER_PLAYERS is tested before the mask because it is not an entity type. The ped and vehicle
    // kinds have the value of their flags and can serve as masks, while ITER_ENTITIES is 0 and
    // would match nothing as one.
    if (kind == ITER_PLAYERS) return entity->own_player != nullptr;
    return kind == ITER_ENTITIES || entity->flags & kind;
}

int entity_iterator_step(lua_State* L)
{
    // The state is looked up again on each step, so an iterator that a script has kept simply ends
    // if sync is no longer there.
    SyncState* state = sync_state_from_lua(L);
    auto kind = number_to<uint32_t>(lua_tonumber(L, lua_upvalueindex(1)));
    bool one_dimension = !lua_isnil(L, lua_upvalueindex(2));
    size_t d = number_to<uint32_t>(lua_tonumber(L, lua_upvalueindex(3)));
    size_t i = number_to<uint32_t>(lua_tonumber(L, lua_upvalueindex(4)));
    // The upvalue holds the handle and not a raw pointer, so a dimension deleted during the loop
    // turns up here as null and the iteration ends.
    Dimension* only = one_dimension ? handle_record<Dimension>(L, lua_upvalueindex(2), "dimension") : nullptr;
    while (state) {
        Dimension* dimension = only;
        if (!one_dimension) {
            // The size is read again on each pass because the script may create dimensions between
            // two steps.
            if (d >= state->dimensions.size()) break;
            dimension = state->dimensions[d].get();
        }
        if (sync_dimension_readable(dimension)) {
            while (i < dimension->entities.size()) {
                // i moves on before the entity is tested, so the saved place is that of the next
                // candidate. With place 1 freed, the first call yields place 0 and saves 1; the
                // second skips 1, yields 2 and saves 3.
                SyncEntity* entity = dimension->entities[i++].get();
                if (!iter_wants(entity, kind)) continue;
                // Both places are stored before the result is pushed, as the closure has no other
                // memory between calls.
                lua_pushnumber(L, lua_Number(d));
                lua_replace(L, lua_upvalueindex(3));
                lua_pushnumber(L, lua_Number(i));
                lua_replace(L, lua_upvalueindex(4));
                // The players are found through their peds, so a player without a ped is not met,
                // and a dimension filter applies to the ped's dimension.
                if (kind == ITER_PLAYERS)
                    player_push_handle(L, entity->own_player);
                else
                    sync_push_entity(L, entity);
                return 1;
            }
        }
        if (one_dimension) break;
        // On to the next dimension, where the entity places start again from 0.
        d++;
        i = 0;
    }
    // The end: a dimension upvalue that is no handle ends every later call.
    lua_pushboolean(L, 0);
    // False and not nil, because nil in this upvalue stands for every dimension and would let a
    // later call start walking again.
    lua_replace(L, lua_upvalueindex(2));
    return 0;
}

int all_entities_of(lua_State* L, uint32_t kind)
{
    check_sync(L);
    bool every_dimension = lua_isnoneornil(L, 1);
    // A bad dimension raises here, when the iterator is made, and not in the middle of the
    // script's loop.
    if (!every_dimension) check_dimension(L, 1);
    // The four values must be pushed in the order in which entity_iterator_step numbers its
    // upvalues: kind, dimension handle or nil, dimension place, entity place.
    lua_pushnumber(L, lua_Number(kind));
    if (every_dimension)
        lua_pushnil(L);
    else
        lua_pushvalue(L, 1);
    lua_pushnumber(L, 0);
    lua_pushnumber(L, 0);
    lua_pushcclosure(L, lua_guarded<entity_iterator_step>, 4);
    return 1;
}
int sync_all_peds(lua_State* L) { return all_entities_of(L, ITER_PEDS); }
int sync_all_vehicles(lua_State* L) { return all_entities_of(L, ITER_VEHICLES); }
int sync_all_entities(lua_State* L) { return all_entities_of(L, ITER_ENTITIES); }
int sync_all_players(lua_State* L) { return all_entities_of(L, ITER_PLAYERS); }

int sync_get_entity_id(lua_State* L)
{
    lua_pushnumber(L, lua_Number(check_entity(L, 1)->id));
    return 1;
}

int sync_get_entity_from_id(lua_State* L)
{
    SyncState* state = check_sync(L);
    // 64 bits keep large numbers out of range: 4294967297 cut to 32 bits would be 1 and could find
    // the wrong entity.
    int64_t id = number_to<int64_t>(lua_tonumber(L, 1));
    // lua_tonumber also gives 0 for something that is no number, so id 0 is accepted only if the
    // argument really was a number. Without that test, a nil argument would look up entity 0.
    if (id < 0 || id >= int64_t(SYNC_ENTITY_IDS) || (id == 0 && !lua_isnumber(L, 1))) return 0;
    SyncEntity* entity = sync_entity_at(state, uint32_t(id));
    if (!sync_entity_readable(entity)) return 0;
    sync_push_entity(L, entity);
    return 1;
}

int sync_get_player_ped(lua_State* L)
{
    check_sync(L);
    Player* player = player_check_arg(L, 1, PLAYER_ARG_CONNECTED);
    // A player who has no ped yet gives no value, the same as a player argument that yields no
    // player.
    if (!player || !player->own_ped) return 0;
    sync_push_entity(L, player->own_ped);
    return 1;
}

int sync_get_player_from_ped(lua_State* L)
{
    // A handle that is dead or not a ped raises, but a ped that belongs to no player gives no
    // value.
    SyncEntity* ped = check_ped(L, 1);
    if (!ped->own_player) return 0;
    player_push_handle(L, ped->own_player);
    return 1;
}

int sync_set_player_ped(lua_State* L)
{
    Player* player = player_check_arg(L, 1, PLAYER_ARG_CONNECTED);
    // The ped is checked before the player result is tested, so a bad ped raises even when the
    // call would otherwise do nothing.
    SyncEntity* ped = check_ped(L, 2);
    if (!player) return 0;
    SyncState* state = handle_state(L);
    if (!sync_player_set_ped(state->server, player, ped, L)) luaL_error(L, "ped taken by another player");
    return 0;
}

// Upvalues: 1 the entity handle, 2 the last key (nil before the first).
int entity_values_step(lua_State* L)
{
    // The handle is looked up on each step, so deleting the entity inside the loop ends the
    // iteration without an error.
    SyncEntity* entity = handle_record<SyncEntity>(L, lua_upvalueindex(1), "entity");
    if (!sync_entity_readable(entity)) return 0;
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->data_table);
    lua_pushvalue(L, lua_upvalueindex(2));
    // Lua's rule for next applies: existing keys may be changed or cleared during the loop, but
    // adding new ones makes the order undefined. At the end lua_next pops the key and pushes
    // nothing.
    if (!lua_next(L, -2)) return 0;
    // A copy of the key goes into the upvalue for the next step. The original stays below the
    // value, so the top two slots are the key and value to return.
    lua_pushvalue(L, -2);
    lua_replace(L, lua_upvalueindex(2));
    return 2;
}

int sync_all_entity_values(lua_State* L)
{
    check_entity(L, 1);
    lua_pushvalue(L, 1);
    // A nil key makes lua_next start at the first pair.
    lua_pushnil(L);
    lua_pushcclosure(L, lua_guarded<entity_values_step>, 2);
    return 1;
}

int sync_get_entity_model(lua_State* L)
{
    lua_pushnumber(L, lua_Number(check_entity(L, 1)->model));
    return 1;
}

int sync_set_entity_model(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    int32_t model = check_int32(L, 2);
    sync_entity_set_model(handle_state(L)->server, L, entity, model);
    return 0;
}

int sync_get_entity_area(lua_State* L)
{
    lua_pushnumber(L, lua_Number(check_entity(L, 1)->area));
    return 1;
}

int sync_get_entity_pos(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    for (float value : {entity->x, entity->y, entity->z, entity->heading}) lua_pushnumber(L, value);
    return 4;
}

int sync_set_entity_pos(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    // Coordinates are cut to float precision, so a value such as 0.1 may read back slightly
    // different.
    float x = float(luaL_checknumber(L, 2));
    float y = float(luaL_checknumber(L, 3));
    float z = float(luaL_checknumber(L, 4));
    // A heading left out keeps the present one, which is already in radians and must not be
    // converted. A given heading of 180 becomes about 3.1416.
    float heading = lua_isnoneornil(L, 5) ? entity->heading
                                          : float(double(luaL_checknumber(L, 5)) * DEGREES_TO_RADIANS);
    int32_t area = 0;
    // The area follows from the position. If none is found the entity keeps its old area, but the
    // position is set all the same.
    if (area_find(x, y, z, &area)) sync_entity_set_area(entity, area);
    sync_entity_set_pos(entity, x, y, z, heading);
    return 0;
}

int sync_get_vehicle_passenger(lua_State* L)
{
    SyncEntity* vehicle = check_vehicle(L, 1);
    int32_t seat = lua_isnoneornil(L, 2) ? 0 : check_int32(L, 2);
    // The range is tested before the seat is used as an index. A seat out of range and an empty
    // seat both give no value.
    if (seat < 0 || seat >= SYNC_SEAT_COUNT || !vehicle->seats[seat]) return 0;
    sync_push_entity(L, vehicle->seats[seat]);
    return 1;
}

int sync_get_ped_vehicle(lua_State* L)
{
    SyncEntity* ped = check_ped(L, 1);
    if (!ped->vehicle) return 0;
    sync_push_entity(L, ped->vehicle);
    return 1;
}

int sync_set_ped_vehicle(lua_State* L)
{
    SyncEntity* ped = check_ped(L, 1);
    SyncEntity* vehicle = lua_isnoneornil(L, 2) ? nullptr : check_vehicle(L, 2);
    // Without a vehicle the third argument is ignored and the ped is told to leave. With a vehicle
    // the seat defaults to 0.
    int32_t seat = vehicle ? (lua_isnoneornil(L, 3) ? 0 : check_int32(L, 3)) : SYNC_SEAT_LEAVE;
    if (!sync_ped_set_vehicle(handle_state(L), ped, vehicle, seat, L)) luaL_error(L, "failed to set ped vehicle");
    return 0;
}

// Upvalue 1: the next place in the state's dimensions.
int dimension_iterator_step(lua_State* L)
{
    SyncState* state = sync_state_from_lua(L);
    size_t d = number_to<uint32_t>(lua_tonumber(L, lua_upvalueindex(1)));
    while (state && d < state->dimensions.size()) {
        // d is raised before the test, so the place saved below is the next one to look at, and
        // deleting the yielded dimension does not disturb the loop.
        Dimension* dimension = state->dimensions[d++].get();
        if (!sync_dimension_readable(dimension)) continue;
        lua_pushnumber(L, lua_Number(d));
        lua_replace(L, lua_upvalueindex(1));
        sync_push_dimension(L, dimension);
        return 1;
    }
    // Moves the place far beyond the dimension limit, so a finished iterator does not come back to
    // life when a dimension is added later.
    lua_pushnumber(L, lua_Number(SYNC_MAX_DIMENSIONS * 2));
    lua_replace(L, lua_upvalueindex(1));
    return 0;
}

int sync_all_dimensions(lua_State* L)
{
    check_sync(L);
    lua_pushnumber(L, 0);
    lua_pushcclosure(L, lua_guarded<dimension_iterator_step>, 1);
    return 1;
}

int sync_create_dimension(lua_State* L)
{
    SyncState* state = check_sync(L);
    // The name may be left out, but a value that is neither a string nor a number raises before a
    // dimension is made.
    const char* name = lua_isnoneornil(L, 1) ? "" : luaL_checkstring(L, 1);
    Dimension* dimension = sync_dimension_create(state, name);
    if (!dimension) {
        lua_pushnil(L);
        return 1;
    }
    dimension->creator = running_script(L);
    sync_push_dimension(L, dimension);
    return 1;
}

int sync_is_dimension_valid(lua_State* L)
{
    lua_pushboolean(L, handle_record<Dimension>(L, 1, "dimension") != nullptr);
    return 1;
}

int sync_delete_dimension(lua_State* L)
{
    Dimension* dimension = check_dimension(L, 1);
    SyncState* state = handle_state(L);
    // The main dimension must stay, since sync_refresh_active_dimension falls back on it when a
    // script's own choice is missing or gone.
    if (dimension == state->main_dimension) luaL_error(L, "cannot destroy main dimension");
    sync_dimension_delete(state, dimension, L);
    return 0;
}

int sync_get_dimension_space(lua_State* L)
{
    SyncState* state = check_sync(L);
    lua_pushnumber(L, lua_Number(SYNC_MAX_DIMENSIONS - state->dimension_count));
    return 1;
}

int sync_get_active_dimension(lua_State* L)
{
    SyncState* state = check_sync(L);
    // Without this the answer could be the dimension that another script chose last.
    sync_refresh_active_dimension(L, state->server);
    sync_push_dimension(L, state->active_dimension);
    return 1;
}

int sync_set_active_dimension(lua_State* L)
{
    Dimension* dimension = check_dimension(L, 1);
    // The shared value changes at once; the reference below is what restores the choice on later
    // refreshes. With no script running, the choice lasts only until a refresh for some script
    // replaces it.
    handle_state(L)->active_dimension = dimension;
    if (Script* script = running_script(L)) {
        // The old reference is released before the new one is stored, or each call would leave one
        // more handle in the registry.
        luaL_unref(L, LUA_REGISTRYINDEX, script->active_dimension_ref);
        // luaL_ref pops the value it stores, so it is given a copy of the argument.
        lua_pushvalue(L, 1);
        script->active_dimension_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    return 0;
}

int sync_get_main_dimension(lua_State* L)
{
    sync_push_dimension(L, check_sync(L)->main_dimension);
    return 1;
}

int sync_get_dimension_name(lua_State* L)
{
    Dimension* dimension = check_dimension(L, 1);
    lua_pushlstring(L, dimension->dimension_name.data(), dimension->dimension_name.size());
    return 1;
}

// Runs a Validate event with the entity and what push pushes (n values);
// true when no handler vetoed. A handler that deleted the entity fails it.
template <class Push>
bool run_validate(lua_State* L, SyncEntity* entity, SyncEvent event, int n, Push&& push)
{
    SyncState* state = handle_state(L);
    // Tested here as well as after the event, because a caller may run two events in a row and the
    // first may have deleted the entity.
    if (!sync_entity_alive(entity)) return false;
    // With nobody listening the check passes without building any arguments.
    if (!sync_event_wanted(state, event)) return true;
    luaL_checkstack(L, n + 4, "too many arguments");
    sync_push_entity(L, entity);
    push();
    // The entity itself is the first argument, hence n + 1: a position check pushes three numbers
    // and passes four values.
    return sync_event_run(state, L, event, n + 1) && sync_entity_alive(entity);
}

// The model ranges of "ValidateSyncModel": 0 only as a real number and not
// for a vehicle; a ped's negative model counts as above its range.
bool model_allowed(const SyncEntity* entity, int32_t model, bool is_number)
{
    // An argument that is no number arrives here as 0 and fails because is_number is false.
    if (model == 0) return is_number && !(entity->flags & SYNC_ENTITY_VEHICLE);
    // Peds may have 0 and 2 to 258. The unsigned comparison turns -1 into 4294967295, which is far
    // above the range.
    if (entity->flags & SYNC_ENTITY_PED) return model != 1 && uint32_t(model) <= 258;
    // Vehicles may have 272 to 298. Other entities skip this lower bound, so for them 1 or -5
    // passes as well as 298.
    if (entity->flags & SYNC_ENTITY_VEHICLE && model < 272) return false;
    return model <= 298;
}

int sync_validate_model(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    SyncBusy busy(handle_state(L));
    bool is_number = false;
    int32_t model = loose_int(L, 2, &is_number);
    // The range is tested first, so handlers are not asked about a model that has already failed.
    bool passed = model_allowed(entity, model, is_number) &&
                  run_validate(L, entity, EV_VALIDATE_MODEL, 1, [&] { lua_pushnumber(L, lua_Number(model)); });
    lua_pushboolean(L, passed);
    return 1;
}

int sync_validate_area(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    SyncBusy busy(handle_state(L));
    bool is_number = false;
    int32_t area = loose_int(L, 2, &is_number);
    // Any area that is a real number goes on to the handlers, including 0. An argument that is no
    // number fails without an event.
    bool passed = (area != 0 || is_number) &&
                  run_validate(L, entity, EV_VALIDATE_AREA, 1, [&] { lua_pushnumber(L, lua_Number(area)); });
    lua_pushboolean(L, passed);
    return 1;
}

int sync_validate_pos(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    SyncBusy busy(handle_state(L));
    int32_t area = 0;
    bool numbers = lua_isnumber(L, 2) && lua_isnumber(L, 3) && lua_isnumber(L, 4);
    float x = float(lua_tonumber(L, 2)), y = float(lua_tonumber(L, 3)), z = float(lua_tonumber(L, 4));
    // area is filled in only when the position lies in an area. If this fails, both events below
    // are skipped.
    bool passed = numbers && area_find(x, y, z, &area);
    // The area event runs only if the move would change the area. Going from area 5 to area 7 asks
    // the area handlers first and then the position handlers, while a move within area 5 asks only
    // about the position. One veto is enough to fail.
    if (passed && area != entity->area)
        passed = run_validate(L, entity, EV_VALIDATE_AREA, 1, [&] { lua_pushnumber(L, lua_Number(area)); });
    if (passed)
        passed = run_validate(L, entity, EV_VALIDATE_POS, 3, [&] {
            lua_pushnumber(L, x);
            lua_pushnumber(L, y);
            lua_pushnumber(L, z);
        });
    lua_pushboolean(L, passed);
    return 1;
}

int sync_get_timer(lua_State* L)
{
    // Goes through the server and not the sync state, so the timer also works with sync off.
    // Without a server it is given 0.
    Server* server = server_from_lua(L);
    accurate_timer_push(L, server ? server->elapsed_ms : 0);
    return 1;
}

int sync_get_entity_waiting(lua_State* L)
{
    SyncEntity* entity = check_entity(L, 1);
    const char* field = luaL_checkstring(L, 2);
    // Settles seat changes first, so that the VEHICLE count read below is up to date.
    if (SyncState* state = sync_state_from_lua(L)) sync_settle_seat_changes(state, entity);
    // Maps each field name to the counter it reads through a member pointer, so a new field needs
    // only another row. Names match in any case, so "pos" and "POS" read the same counter.
    const struct {
        const char* name;
        int32_t SyncEntity::*count;
    } fields[] = {
        {"MODEL", &SyncEntity::unacked_model},
        {"AREA", &SyncEntity::unacked_area},
        {"POS", &SyncEntity::unacked_pos},
        {"VEHICLE", &SyncEntity::unacked_seat},
    };
    for (const auto& each : fields) {
        if (!text_equal_nocase(field, each.name)) continue;
        lua_pushnumber(L, lua_Number(entity->*each.count));
        return 1;
    }
    // luaL_argerror does not return; the return keyword merely gives the function an end.
    return luaL_argerror(L, 2, "unknown field");
}

// The tables the updates have packed since the server started: a table
// sent to many players counts once.
int sync_get_tables_packed(lua_State* L)
{
    SyncState* state = sync_state_from_lua(L);
    lua_pushnumber(L, lua_Number(state ? state->tables_packed : 0));
    return 1;
}

// All of these are registered even with sync off. Scripts then still find the names, and those
// that need the state raise "sync is disabled" when called.
const luaL_Reg sync_functions[] = {
    {"IsSyncActive", lua_guarded<sync_is_active>},
    {"CreateSyncPed", lua_guarded<sync_create_ped>},
    {"IsSyncPedValid", lua_guarded<sync_is_ped_valid>},
    {"CreateSyncVehicle", lua_guarded<sync_create_vehicle>},
    {"IsSyncVehicleValid", lua_guarded<sync_is_vehicle_valid>},
    {"CreateSyncEntity", lua_guarded<sync_create_entity>},
    {"IsSyncEntityValid", lua_guarded<sync_is_entity_valid>},
    {"DeleteSyncEntity", lua_guarded<sync_delete_entity>},
    {"GetSyncEntitySpace", lua_guarded<sync_get_entity_space>},
    {"GetSyncEntityDimension", lua_guarded<sync_get_entity_dimension>},
    {"SetSyncEntityDimension", lua_guarded<sync_set_entity_dimension>},
    {"GetSyncEntityOwner", lua_guarded<sync_get_entity_owner>},
    {"LockSyncEntityOwner", lua_guarded<sync_lock_entity_owner>},
    {"UnlockSyncEntityOwner", lua_guarded<sync_unlock_entity_owner>},
    {"AllSyncPeds", lua_guarded<sync_all_peds>},
    {"AllSyncVehicles", lua_guarded<sync_all_vehicles>},
    {"AllSyncEntities", lua_guarded<sync_all_entities>},
    {"GetSyncEntityId", lua_guarded<sync_get_entity_id>},
    {"GetSyncEntityFromId", lua_guarded<sync_get_entity_from_id>},
    {"GetSyncPlayerPed", lua_guarded<sync_get_player_ped>},
    {"GetSyncPlayerFromPed", lua_guarded<sync_get_player_from_ped>},
    {"SetSyncPlayerPed", lua_guarded<sync_set_player_ped>},
    {"AllSyncEntityValues", lua_guarded<sync_all_entity_values>},
    {"GetSyncEntityModel", lua_guarded<sync_get_entity_model>},
    {"SetSyncEntityModel", lua_guarded<sync_set_entity_model>},
    {"GetSyncEntityArea", lua_guarded<sync_get_entity_area>},
    {"GetSyncEntityPos", lua_guarded<sync_get_entity_pos>},
    {"SetSyncEntityPos", lua_guarded<sync_set_entity_pos>},
    {"GetSyncVehiclePassenger", lua_guarded<sync_get_vehicle_passenger>},
    {"GetSyncPedVehicle", lua_guarded<sync_get_ped_vehicle>},
    {"SetSyncPedVehicle", lua_guarded<sync_set_ped_vehicle>},
    {"AllSyncPlayers", lua_guarded<sync_all_players>},
    {"AllSyncDimensions", lua_guarded<sync_all_dimensions>},
    {"CreateSyncDimension", lua_guarded<sync_create_dimension>},
    {"IsSyncDimensionValid", lua_guarded<sync_is_dimension_valid>},
    {"DeleteSyncDimension", lua_guarded<sync_delete_dimension>},
    {"GetSyncDimensionSpace", lua_guarded<sync_get_dimension_space>},
    {"GetSyncActiveDimension", lua_guarded<sync_get_active_dimension>},
    {"SetSyncActiveDimension", lua_guarded<sync_set_active_dimension>},
    {"GetSyncMainDimension", lua_guarded<sync_get_main_dimension>},
    {"GetSyncDimensionName", lua_guarded<sync_get_dimension_name>},
    {"ValidateSyncModel", lua_guarded<sync_validate_model>},
    {"ValidateSyncArea", lua_guarded<sync_validate_area>},
    {"ValidateSyncPos", lua_guarded<sync_validate_pos>},
    {"GetSyncTimer", lua_guarded<sync_get_timer>},
    {nullptr, nullptr},
};

// Kept apart so that they can be registered on their own, when the server has its debug functions
// switched on.
const luaL_Reg sync_debug_functions[] = {
    {"GetSyncEntityWaiting", lua_guarded<sync_get_entity_waiting>},
    {"GetSyncTablesPacked", lua_guarded<sync_get_tables_packed>},
    {nullptr, nullptr},
};

}  // namespace

void sync_refresh_active_dimension(lua_State* L, Server* server)
{
    SyncState* state = server && server->network ? server->network->sync.get() : nullptr;
    Script* script = running_script(L);
    // With no script running, the active dimension stays as it was.
    if (!state || !script) return;
    Dimension* chosen = nullptr;
    // A reference of -2 skips the lookup, so the script gets the main dimension.
    if (script->active_dimension_ref != -2) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, script->active_dimension_ref);
        // The stored handle may have lost its dimension since it was chosen. That gives null here
        // and leads to the main dimension below, while the script's reference is left in place.
        chosen = handle_record<Dimension>(L, -1, "dimension");
        lua_pop(L, 1);
    }
    state->active_dimension = sync_dimension_alive(chosen) ? chosen : state->main_dimension;
}

void sync_register_api(lua_State* L)
{
    register_globals(L, sync_functions);
    Server* server = server_from_lua(L);
    if (server && server->flags & SERVER_DEBUG_FUNCTIONS) register_globals(L, sync_debug_functions);
    // The hook finds the state when it runs, so it may be set up in any order.
    if (server && server->flags & SERVER_USE_SYNC && server->events)
        event_add_hook(server->events.get(), HOOK_SCRIPT_DESTROYED, sync_on_script_destroyed, server);
}

bool sync_entity_id(lua_State* L, int index, uint16_t* id)
{
    // The userdata's type is not tested, so the caller must already know that the value is an
    // entity object.
    auto** block = static_cast<SyncEntity**>(lua_touserdata(L, index));
    SyncEntity* entity = block ? *block : nullptr;
    // An entity can carry the dead flag while its handle still points to it, so both signs are
    // tested. On false, id is left untouched.
    if (!entity || entity->flags & SYNC_ENTITY_DEAD) return false;
    *id = static_cast<uint16_t>(entity->id);
    return true;
}

void sync_push_entity_id(lua_State* L, uint16_t id)
{
    // The counterpart of sync_entity_id. An id with no entity behind it, or sync being off, gives
    // nil and no error, so the caller still finds one value on the stack.
    SyncState* state = sync_state_from_lua(L);
    SyncEntity* entity = state ? sync_entity_at(state, id) : nullptr;
    if (entity)
        sync_push_entity(L, entity);
    else
        lua_pushnil(L);
}

// Entity data as the sync sends it --------------------------------------------------

namespace {

// An "entity" object whose entity is gone: the packer refuses it.
bool gone_entity(lua_State* L, int index)
{
    // Covers a handle already set to null and one whose entity is only marked dead. The type is
    // tested because any key or value of a script's table may come through here.
    auto** block = static_cast<SyncEntity**>(test_udata(L, index, "entity"));
    return block && (!*block || (*block)->flags & SYNC_ENTITY_DEAD);
}

// Pushes a copy of the table at source without its gone entities. memo maps
// every table copied so far to its copy, so shared and cyclic tables keep
// their shape (and the packer refuses a cycle as before). False, with
// nothing pushed, for nesting deeper than any packable table.
bool push_without_gone(lua_State* L, int source, int memo, int depth)
{
    // Each level of nesting asks for its own stack room. lua_checkstack reports a failure instead
    // of raising, so it ends the same way as a table that is too deep.
    if (depth > PACK_DEPTH_BUDGET || !lua_checkstack(L, 8)) return false;
    // A table met before is answered from memo, with the finished or still growing copy left on
    // the stack as the result.
    lua_pushvalue(L, source);
    lua_rawget(L, memo);
    if (!lua_isnil(L, -1)) return true;
    lua_pop(L, 1);
    lua_newtable(L);
    int copy = lua_gettop(L);
    lua_pushvalue(L, source);
    lua_pushvalue(L, copy);
    // The copy is entered before its contents are walked. Otherwise a table that contains itself
    // would be copied again at each level until the depth ran out.
    lua_rawset(L, memo);
    lua_pushnil(L);
    while (lua_next(L, source)) {
        int key = lua_gettop(L) - 1;
        // The whole pair is dropped if either side is gone, and the other keys keep their numbers:
        // {gone, 5} becomes a table with 5 at key 2, not key 1.
        if (!gone_entity(L, key) && !gone_entity(L, key + 1)) {
            // Pushes the key and then the value, as lua_rawset needs them. Tables are copied on
            // either side, since a table may also be a key.
            for (int at : {key, key + 1}) {
                if (lua_type(L, at) != LUA_TTABLE) {
                    lua_pushvalue(L, at);
                } else if (!push_without_gone(L, at, memo, depth + 1)) {
                    // Removes the copy and everything above it, so a failure pushes nothing at any
                    // level.
                    lua_settop(L, copy - 1);
                    return false;
                }
            }
            lua_rawset(L, copy);
        }
        // Leaves the original key on top for lua_next. It has to be the original, because a copied
        // table key does not exist in source.
        lua_settop(L, key);
    }
    return true;
}

// Counted bytes of one value: its tag and payload as the packer writes them.
size_t value_bytes(lua_State* L, int index)
{
    // The sizes include one byte for the tag: "abc" counts 5 + 3 = 8, and an entity counts 3, its
    // tag and a 16-bit id.
    switch (lua_type(L, index)) {
    case LUA_TNIL: return 0;
    case LUA_TBOOLEAN: return 2;
    case LUA_TSTRING: return 5 + lua_objlen(L, index);
    case LUA_TUSERDATA: return test_udata(L, index, "entity") ? 3 : 5;
    case LUA_TTABLE: {
        PackedBytes packed;
        // The table is packed for real to learn its size. A copy of the reference is pushed
        // because sync_pack_data takes its table off the stack.
        lua_pushvalue(L, index);
        if (sync_pack_data(L, &packed, false)) return 1 + packed.size;
        // Removes the error message that a failed pack leaves in place of the table.
        lua_pop(L, 1);
        return 1;  // never sent: the update build refuses it
    }
    default: return 5;  // numbers and light userdata; other types never pack
    }
}

}  // namespace

bool sync_pack_data(lua_State* L, PackedBytes* packed, bool as_userdata)
{
    // Expects the table on top of the stack. On success it is removed; on failure an error message
    // stands in its place.
    int table = lua_gettop(L);
    // Packing uses up the pushed reference, so the original stays below for a second attempt.
    lua_pushvalue(L, table);
    if (pack_table(L, packed, as_userdata)) {
        lua_remove(L, table);
        return true;
    }
    // The rare case: only data that failed to pack pays for the copy.
    lua_pop(L, 1);
    // This is the memo for the copy. It lands directly above the original, at table + 1.
    lua_newtable(L);
    if (!push_without_gone(L, table, table + 1, 0)) {
        lua_settop(L, table - 1);
        lua_pushstring(L, "cannot pack table because it is too big (or is self-referencing)");
        return false;
    }
    // The cleaned copy takes the original's slot and the memo is cut off, leaving the copy on top
    // for the packer. If something other than a gone entity was the trouble, this second attempt
    // fails too and its message is the one returned.
    lua_replace(L, table);
    lua_settop(L, table);
    return pack_table(L, packed, as_userdata);
}

size_t sync_data_pair_bytes(lua_State* L, int key, int value)
{
    // A nil value removes the key and counts nothing. Otherwise both sides are added: the key "hp"
    // with the number 100 counts 7 + 5 = 12 bytes.
    if (lua_isnil(L, value)) return 0;
    return value_bytes(L, key) + value_bytes(L, value);
}
