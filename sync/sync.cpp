// The sync records and the operations on dimensions, entities, owners, seats
// and players. Script handlers run inside most operations and may delete the
// very records an operation works on: deleted records are marked and kept
// until the outermost operation returns, and every operation looks at the
// marks again after each event it runs.
#include "sync/sync.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>

#include "core/server.h"
#include "core/util.h"
#include "net/network.h"
#include "scripting/events.h"
#include "scripting/runtime.h"

namespace {

// The slot mark of an id that waits for DeleteAcks; never dereferenced.
SyncEntity* const WAITING_MARKER = reinterpret_cast<SyncEntity*>(uintptr_t(1));

// First array sizes; both arrays double when they run out of empty places.
constexpr uint32_t FIRST_DIMENSION_CAPACITY = 16;
constexpr uint32_t FIRST_ENTITY_CAPACITY = 32;

// Holds exactly 64 models so that a random number masked with 63 is a valid index; another length
// needs another mask.
constexpr uint16_t PLAYER_PED_MODELS[64] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,  15,  16,  17,  18,  19,  20,  121, 2,   41,  42,
    43, 44, 45, 46, 47, 91, 21, 22, 23, 24, 25, 26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  37,
    38, 40, 39, 67, 70, 71, 72, 73, 74, 130, 134, 139, 142, 75, 85,  99,  102, 145, 146, 147,
};

}  // namespace

// Indexed by SyncEvent, whose values also serve as bit numbers in events_present, so order and
// enum must agree and the count must stay within 32.
const char* const SYNC_EVENT_NAMES[SYNC_EVENT_COUNT] = {
    "sync:CreatePed",        "sync:CreateVehicle",        "sync:CreateEntity",       "sync:DeletePed",
    "sync:DeleteVehicle",    "sync:DeleteEntity",         "sync:SwapModel",          "sync:SwapDimension",
    "sync:CreatePlayer",     "sync:DeletePlayer",         "sync:SwapPlayer",         "sync:PreUpdatePed",
    "sync:PreUpdateVehicle", "sync:PreUpdateEntity",      "sync:PreUpdateDimension", "sync:PostUpdatePed",
    "sync:PostUpdateVehicle", "sync:PostUpdateEntity",    "sync:PostUpdateDimension", "sync:ValidateModel",
    "sync:ValidateArea",     "sync:ValidatePos",          "sync:ValidateData",
};

// State, holds and look-ups ------------------------------------------------------

SyncBusy::SyncBusy(SyncState* s) : state(s) { state->busy++; }

SyncBusy::~SyncBusy()
{
    // Only the outermost holder frees records. Inner operations return here, leaving their
    // callers' pointers to dead records readable.
    if (--state->busy > 0) return;
    // Freeing a record touches no interpreter state.
    state->dead_entities.clear();
    state->dead_dimensions.clear();
}

void sync_register_metatables(lua_State* L);

// Returns null when memory runs out or the main dimension can't be made; the partly built state is
// then released by its pointer. Server may be null, which leaves the clock at 0 and registers no
// metatables.
SyncStatePtr sync_state_create(Server* server)
{
    SyncStatePtr state;
    try {
        // Passed through release() because SyncStatePtr has its own deleter, SyncStateFree.
        state.reset(std::make_unique<SyncState>().release());
        state->slots = std::make_unique<EntitySlot[]>(SYNC_ENTITY_IDS);
        // Left uninitialised, unlike the slots above, which start out value-initialised.
        state->out_buf = std::make_unique_for_overwrite<uint8_t[]>(SYNC_OUT_BUFFER_SIZE);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    state->server = server;
    state->main_dimension = sync_dimension_create(state.get(), "main");
    if (!state->main_dimension) return nullptr;
    state->last_sync_time = server ? server->elapsed_ms : 0;
    if (server && server->lua) sync_register_metatables(server->lua);
    return state;
}

void SyncStateFree::operator()(SyncState* state) const
{
    // Frees the state on return, after the loop below has cut the players' links to it.
    std::unique_ptr<SyncState> owned(state);
    // Quiet: every record goes without events or handles; the players keep
    // no link into freed memory.
    for (auto& dimension : state->dimensions)
        if (dimension)
            for (auto& entity : dimension->entities)
                if (entity && entity->own_player && entity->own_player->own_ped == entity.get())
                    entity->own_player->own_ped = nullptr;
}

SyncState* sync_state_from_lua(lua_State* L)
{
    Server* server = server_from_lua(L);
    return server && server->network ? server->network->sync.get() : nullptr;
}

SyncEntity* sync_entity_at(SyncState* state, uint32_t id)
{
    if (id >= SYNC_ENTITY_IDS) return nullptr;
    EntitySlot& slot = state->slots[id];
    // Free and waiting slots both have no dimension. This test has to come before slot_entity is
    // read, which may be null or the waiting marker.
    if (!slot.slot_dimension) return nullptr;
    // An entity whose delete events are still running is returned; only one already marked dead is
    // hidden.
    return slot.slot_entity->flags & SYNC_ENTITY_DEAD ? nullptr : slot.slot_entity;
}

Dimension* sync_entity_dimension(SyncState* state, const SyncEntity* entity)
{
    // The slot, not the record, knows the dimension. Once the entity is dead its id may belong to
    // another, so check that it is alive before relying on the answer.
    return state->slots[entity->id].slot_dimension;
}

const std::vector<SyncEntity*>& sync_dimension_player_peds(Dimension* dimension)
{
    // Rebuilt only when a ped was linked, unlinked, added or removed since the last call. The
    // returned reference is to the cached list itself, so a caller must not run scripts while
    // walking it.
    if (dimension->player_peds_stale) {
        dimension->player_peds.clear();
        for (auto& entity : dimension->entities)
            if (entity && entity->own_player) dimension->player_peds.push_back(entity.get());
        dimension->player_peds_stale = false;
    }
    return dimension->player_peds;
}

// Links a ped and a player (or unlinks with null) and marks its dimension's
// list of player peds stale.
static void set_own_player(SyncState* state, SyncEntity* ped, Player* player)
{
    // Sets only the ped's side of the link; callers set the player's own_ped themselves.
    ped->own_player = player;
    if (Dimension* dimension = sync_entity_dimension(state, ped)) dimension->player_peds_stale = true;
}

// Events -----------------------------------------------------------------------

bool sync_event_wanted(SyncState* state, SyncEvent event)
{
    EventRegistry* registry = state->server ? state->server->events.get() : nullptr;
    if (!registry) return false;
    // Handlers are looked up by name once per registry generation and kept as one bit per event,
    // so a question about an event without handlers costs no search.
    if (registry->generation != state->events_generation) {
        state->events_present = 0;
        for (int i = 0; i < SYNC_EVENT_COUNT; i++)
            if (event_has_handlers(registry, EVENT_LOCAL, SYNC_EVENT_NAMES[i])) state->events_present |= 1u << i;
        state->events_generation = registry->generation;
    }
    return state->events_present >> event & 1u;
}

// Expects nargs arguments on top of the stack and removes them whether or not handlers ran.
// Without handlers the event counts as passed.
bool sync_event_run(SyncState* state, lua_State* L, SyncEvent event, int nargs)
{
    bool passed = true;
    if (sync_event_wanted(state, event))
        passed = event_run(state->server->events.get(), L, EVENT_LOCAL, SYNC_EVENT_NAMES[event], nargs);
    lua_pop(L, nargs);
    return passed;
}

static void fire_entity_event(SyncState* state, lua_State* L, SyncEvent event, SyncEntity* entity)
{
    // Testing first avoids making a handle for an event nobody listens to. If the stack can't
    // grow, the event is left out and the operation goes on.
    if (!L || !sync_event_wanted(state, event)) return;
    if (!lua_checkstack(L, 4)) return;
    sync_push_entity(L, entity);
    sync_event_run(state, L, event, 1);
}

// Handlers get the player first and the ped second. As with entity events the result is dropped,
// so a handler can't veto the change.
static void fire_player_event(SyncState* state, lua_State* L, SyncEvent event, Player* player, SyncEntity* ped)
{
    if (!L || !sync_event_wanted(state, event)) return;
    if (!lua_checkstack(L, 4)) return;
    player_push_handle(L, player);
    sync_push_entity(L, ped);
    sync_event_run(state, L, event, 2);
}

// Handles ----------------------------------------------------------------------

static void push_handle(lua_State* L, int* ref, void* record, const char* type_name)
{
    // -2 is LUA_NOREF: no handle exists yet. Later pushes return the same userdata, so scripts can
    // compare handles for identity. A null record has a null ref, so record must be tested first.
    if (record && *ref != -2) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, *ref);
        return;
    }
    auto** block = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
    *block = record;
    luaL_getmetatable(L, type_name);
    lua_setmetatable(L, -2);
    // A null record gets a fresh handle holding null, which is not remembered.
    if (!record) return;
    // luaL_ref pops this copy, leaving the handle itself on the stack as the result.
    lua_pushvalue(L, -1);
    *ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

static void invalidate_handle(lua_State* L, int* ref)
{
    if (*ref == -2) return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, *ref);
    // Scripts may hold the userdata long after the record is gone; the null inside is how they can
    // tell.
    if (auto** block = static_cast<void**>(lua_touserdata(L, -1))) *block = nullptr;
    lua_pop(L, 1);
    luaL_unref(L, LUA_REGISTRYINDEX, *ref);
    *ref = -2;
}

void sync_push_entity(lua_State* L, SyncEntity* entity)
{
    push_handle(L, entity ? &entity->handle_ref : nullptr, entity, "entity");
}

void sync_push_dimension(lua_State* L, Dimension* dimension)
{
    push_handle(L, dimension ? &dimension->handle_ref : nullptr, dimension, "dimension");
}

// Tables -----------------------------------------------------------------------

bool sync_table_has_keys(lua_State* L, int table)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, table);
    lua_pushnil(L);
    bool any = lua_next(L, -2) != 0;
    // lua_next leaves key and value above the table when it finds a pair, three values in all, but
    // only the table at the end.
    lua_pop(L, any ? 3 : 1);
    return any;
}

void sync_table_clear(lua_State* L, int table)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, table);
    int t = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, t)) {
        lua_pop(L, 1);
        // The store uses up this copy of the key; the original stays for the next lua_next.
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, t);  // clearing a visited field keeps the walk valid
    }
    lua_pop(L, 1);
}

void sync_table_mark_all_keys(lua_State* L, int from, int to)
{
    // The target is emptied first, so it ends with exactly the source's keys, each counted once.
    // The two refs must therefore name different tables.
    sync_table_clear(L, to);
    lua_rawgeti(L, LUA_REGISTRYINDEX, to);
    lua_rawgeti(L, LUA_REGISTRYINDEX, from);
    int target = lua_gettop(L) - 1;
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_pushnumber(L, 1);
        lua_rawset(L, target);
    }
    lua_pop(L, 2);
}

// table[key] += 1, an absent count reading as 0.
static void count_key(lua_State* L, int ref, int key)
{
    // Key must be an absolute stack index, since pushing the table shifts relative ones. The same
    // goes for raw_set and count_data_change.
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushvalue(L, key);
    lua_rawget(L, -2);
    lua_Number count = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : 0;
    lua_pop(L, 1);
    lua_pushvalue(L, key);
    lua_pushnumber(L, count + 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

static void raw_set(lua_State* L, int ref, int key, int value)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushvalue(L, key);
    lua_pushvalue(L, value);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// Keeps data_bytes as the key's pair changes. Scripts may change a stored
// table in place, which no write sees: the count never goes below 0.
static void count_data_change(lua_State* L, SyncEntity* entity, int key, int value)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->data_table);
    lua_pushvalue(L, key);
    lua_rawget(L, -2);
    size_t before = sync_data_pair_bytes(L, key, lua_gettop(L));
    lua_pop(L, 2);
    // Example: with data_bytes at 10 and an old pair now measuring 14, only 10 is taken off, and
    // the unsigned count doesn't wrap.
    entity->data_bytes -= std::min(before, entity->data_bytes);
    entity->data_bytes += sync_data_pair_bytes(L, key, value);
}

void sync_entity_write_data(lua_State* L, SyncEntity* entity, int key, int value, bool count_for_owner)
{
    // Made absolute before the helpers push anything.
    key = key < 0 ? lua_gettop(L) + key + 1 : key;
    value = value < 0 ? lua_gettop(L) + value + 1 : value;
    // Has to run before the store, because it measures the old value still in data_table.
    count_data_change(L, entity, key, value);
    raw_set(L, entity->data_table, key, value);
    raw_set(L, entity->changed_table, key, value);
    // Writing nil removes the key. A table's flag is cleared only when its last key has gone,
    // which needs a look at the table.
    if (lua_isnil(L, value)) {
        if (!sync_table_has_keys(L, entity->data_table)) entity->tables &= ~SYNC_TABLE_DATA;
        if (!sync_table_has_keys(L, entity->changed_table)) entity->tables &= ~SYNC_TABLE_CHANGED;
    } else {
        entity->tables |= SYNC_TABLE_DATA | SYNC_TABLE_CHANGED;
    }
    // Removals are counted as well as writes. Without an owner nothing is counted; a later owner
    // gets every present key marked by sync_entity_set_owner.
    if (count_for_owner && entity->owner) {
        count_key(L, entity->owner_counts, key);
        count_key(L, entity->pending_counts, key);
        entity->tables |= SYNC_TABLE_OWNER_COUNTS | SYNC_TABLE_PENDING;
    }
}

static void release_tables(lua_State* L, SyncEntity* entity)
{
    for (int* ref : {&entity->data_table, &entity->changed_table, &entity->owner_counts, &entity->pending_counts}) {
        // luaL_unref ignores negative references, so an entity whose tables were released already
        // can pass through here again.
        luaL_unref(L, LUA_REGISTRYINDEX, *ref);
        *ref = -2;
    }
    entity->tables = 0;
}

// Dimensions -------------------------------------------------------------------

Dimension* sync_dimension_create(SyncState* state, const char* name)
{
    if (state->dimension_count >= SYNC_MAX_DIMENSIONS) return nullptr;
    try {
        // Places emptied by deleted dimensions are reused first. If none is empty, place equals
        // the old size, which is the first new place after the array grows.
        size_t place = 0;
        while (place < state->dimensions.size() && state->dimensions[place]) place++;
        if (place == state->dimensions.size())
            state->dimensions.resize(place ? place * 2 : FIRST_DIMENSION_CAPACITY);
        auto dimension = std::make_unique<Dimension>();
        dimension->dimension_name = name ? name : "";
        dimension->place = static_cast<uint32_t>(place);
        state->dimensions[place] = std::move(dimension);
        // Counted only after everything that can throw, so running out of memory leaves the count
        // right.
        state->dimension_count++;
        // The first dimension made, "main", becomes the active one this way.
        if (!state->active_dimension) state->active_dimension = state->dimensions[place].get();
        return state->dimensions[place].get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A free place in the dimension, growing its array; -1 when it is full, out
// of memory or being deleted (nothing is ever added to a dimension then).
static int dimension_free_place(Dimension* dimension)
{
    if (dimension->state != DIMENSION_LIVE) return -1;
    std::vector<std::unique_ptr<SyncEntity>>& places = dimension->entities;
    // The search for a gap is skipped when the count shows that there is none.
    if (dimension->count < places.size())
        for (size_t i = 0; i < places.size(); i++)
            if (!places[i]) return static_cast<int>(i);
    if (places.size() >= SYNC_MAX_DIMENSION_ENTITIES) return -1;
    size_t old_size = places.size();
    try {
        places.resize(old_size ? old_size * 2 : FIRST_ENTITY_CAPACITY);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // The first of the new places. It is not reserved: the caller must use it before anything else
    // is added to this dimension.
    return static_cast<int>(old_size);
}

static void dimension_put(Dimension* dimension, int place, std::unique_ptr<SyncEntity> entity)
{
    // The record remembers its index so that dimension_take finds it without a search. The place
    // must be empty, or its present entity would be destroyed.
    entity->place = static_cast<uint32_t>(place);
    if (entity->own_player) dimension->player_peds_stale = true;
    dimension->entities[place] = std::move(entity);
    dimension->count++;
}

static std::unique_ptr<SyncEntity> dimension_take(Dimension* dimension, SyncEntity* entity)
{
    // Leaves an empty place and hands ownership to the caller. The id's slot is untouched, so the
    // caller has to update that as well.
    std::unique_ptr<SyncEntity> taken = std::move(dimension->entities[entity->place]);
    dimension->count--;
    if (entity->own_player) dimension->player_peds_stale = true;
    return taken;
}

bool sync_dimension_add_entity(Dimension* dimension, std::unique_ptr<SyncEntity>& entity)
{
    int place = dimension_free_place(dimension);
    // On failure the entity still belongs to the caller; it is moved from only once a place is
    // found. The id's slot is the caller's business.
    if (place < 0) return false;
    dimension_put(dimension, place, std::move(entity));
    return true;
}

// With an interpreter, peds of players are moved to the main dimension and other entities are
// deleted. With a null L everything is deleted quietly, and the main dimension may go too.
void sync_dimension_delete(SyncState* state, Dimension* dimension, lua_State* L)
{
    if (!dimension || dimension->state != DIMENSION_LIVE) return;
    if (L && dimension == state->main_dimension) return;  // the main one goes only with the state
    SyncBusy busy(state);
    // From here dimension_free_place refuses this dimension, so the loop below can't be outrun by
    // handlers that create entities.
    dimension->state = DIMENSION_DELETING;
    // Entities that handlers create meanwhile must not land here.
    if (state->active_dimension == dimension) state->active_dimension = state->main_dimension;
    // Walked by index with entries read afresh, since handlers run by the deletions and moves may
    // empty other places.
    for (size_t i = 0; i < dimension->entities.size(); i++) {
        SyncEntity* entity = dimension->entities[i].get();
        if (!sync_entity_alive(entity)) continue;
        Player* player = entity->own_player;
        if (!L || !player) {
            sync_entity_delete(state, entity, L);
            continue;
        }
        if (sync_entity_set_dimension(state, entity, state->main_dimension, L)) continue;
        // Reached when the main dimension has no room for the ped; the player can't stay in a
        // dimension that is going away.
        net_player_kick(state->server, player, SYNC_FAILED_REASON, L);
        // The kick takes the player out of the sync; make sure of it.
        if (sync_entity_alive(entity) && sync_entity_dimension(state, entity) == dimension)
            sync_player_remove(state->server, state, player);
        // Last resort if the ped is still here, so that the dimension isn't closed around a live
        // entity.
        if (sync_entity_alive(entity) && sync_entity_dimension(state, entity) == dimension)
            sync_entity_delete(state, entity, L);
    }
    dimension->state = DIMENSION_DEAD;
    // Checked again because handlers have run since the first check.
    if (state->active_dimension == dimension) state->active_dimension = state->main_dimension;
    if (state->main_dimension == dimension) state->main_dimension = nullptr;
    // Matters when the main dimension itself is deleted: the line for active_dimension above may
    // just have pointed it back at this one.
    if (state->active_dimension == dimension) state->active_dimension = nullptr;
    if (L) invalidate_handle(L, &dimension->handle_ref);
    // Moving the record out empties its place for reuse, while the record lives on until the
    // outermost SyncBusy ends.
    state->dead_dimensions.push_back(std::move(state->dimensions[dimension->place]));
    state->dimension_count--;
}

// Entities ---------------------------------------------------------------------

static int lowest_free_id(SyncState* state)
{
    // No id below the hint is free: creation raises it past the id taken, and freeing a lower id
    // brings it down again.
    for (uint32_t id = state->lowest_free_hint; id < SYNC_ENTITY_IDS; id++)
        if (sync_slot_free(state->slots[id])) return static_cast<int>(id);
    return -1;
}

uint32_t sync_debt_clock(const SyncState* state, const AckDebt& debt, uint32_t now)
{
    // Stands still while messages are unread, otherwise runs on from the last receive pass. With
    // clock 500, last pass at 2000 and now 2030 it reads 530, or 500 when unread.
    return debt.unread ? debt.clock : debt.clock + (now - state->last_pass_ms);
}

// Ids deleted while the player's debt clock stands share one batch, so that a
// player whose messages wait unread adds none.
static void add_debt(SyncState* state, AckDebt& debt, uint32_t now)
{
    // The first debt after a clear account starts a new measurement of peak and stood.
    if (debt.owed++ == 0) debt.peak = debt.stood = 0;
    debt.peak = std::max(debt.peak, debt.owed);
    uint32_t clock = sync_debt_clock(state, debt, now);
    if (!debt.batches.empty() && debt.batches.back().clock_at == clock) {
        // A batch that was paid off but is still last in the list comes back into use, so it no
        // longer counts as spent.
        if (debt.batches.back().owed++ == 0) debt.spent--;
        return;
    }
    debt.batches.push_back(AckBatch {state->receive_passes, clock, 1});
}

// Spent batches are dropped from the front, and from the middle once they
// outnumber the others, so that answers out of order keep the list short.
static void pay_debt(AckDebt& debt, uint64_t deleted_pass)
{
    debt.owed--;
    // Finds the last batch that began no later than the deletion. With batches from passes 3, 7
    // and 9, a deletion in pass 8 is paid from the batch of pass 7.
    auto after = std::upper_bound(debt.batches.begin(), debt.batches.end(), deleted_pass,
                                  [](uint64_t pass, const AckBatch& batch) { return pass < batch.first_pass; });
    if (after == debt.batches.begin() || --std::prev(after)->owed != 0) return;
    debt.spent++;
    while (!debt.batches.empty() && debt.batches.front().owed == 0) {
        debt.batches.pop_front();
        debt.spent--;
    }
    // The extra 64 spares short lists the sweep. With 200 batches it starts at 165 spent ones, so
    // its cost is spread over many answers.
    if (debt.spent > debt.batches.size() / 2 + 64) {
        std::erase_if(debt.batches, [](const AckBatch& batch) { return batch.owed == 0; });
        debt.spent = 0;
    }
}

// The waiting ids form a list in deletion order, so that a player's debts are
// forgiven without a walk over every slot.
static void link_waiting(SyncState* state, uint32_t id, uint32_t now)
{
    // The slot's ack_pending must be filled in already, because the loop at the end charges each
    // player found in it.
    EntitySlot& slot = state->slots[id];
    slot.slot_entity = WAITING_MARKER;
    // Kept so that pay_debt can later find the batch this deletion was charged to.
    slot.deleted_pass = state->receive_passes;
    slot.wait_prev = state->wait_newest;
    slot.wait_next = SYNC_NO_ID;
    if (state->wait_newest != SYNC_NO_ID)
        state->slots[state->wait_newest].wait_next = id;
    else
        state->wait_oldest = id;
    state->wait_newest = id;
    state->waiting_ids++;
    // Visits only the set bits: bits &= bits - 1 drops the lowest one. Bit 5 of word 2 is player
    // 69.
    for (int word = 0; word < 8; word++)
        for (uint32_t bits = slot.ack_pending.words[word]; bits; bits &= bits - 1)
            add_debt(state, state->ack_debts[word * 32 + std::countr_zero(bits)], now);
}

static void unlink_waiting(SyncState* state, uint32_t id)
{
    // A missing neighbour means that the id was at that end of the list, so the list's end moves
    // instead.
    EntitySlot& slot = state->slots[id];
    if (slot.wait_prev != SYNC_NO_ID)
        state->slots[slot.wait_prev].wait_next = slot.wait_next;
    else
        state->wait_oldest = slot.wait_next;
    if (slot.wait_next != SYNC_NO_ID)
        state->slots[slot.wait_next].wait_prev = slot.wait_prev;
    else
        state->wait_newest = slot.wait_prev;
    slot.wait_prev = slot.wait_next = SYNC_NO_ID;
    state->waiting_ids--;
}

static void free_id(SyncState* state, uint32_t id)
{
    EntitySlot& slot = state->slots[id];
    // Has to come before slot_entity is cleared, since the marker is what tells that the id is in
    // the waiting list.
    if (slot.slot_entity == WAITING_MARKER) unlink_waiting(state, id);
    slot.slot_dimension = nullptr;
    slot.slot_entity = nullptr;
    player_set_clear_all(&slot.ack_pending);
    state->ids_in_use--;
    if (id < state->lowest_free_hint) state->lowest_free_hint = id;
}

static uint8_t ids_message_type(uint32_t flags)
{
    // An entity flagged as both ped and vehicle is announced as a ped.
    if (flags & SYNC_ENTITY_PED) return MSG_ENTITY_IDS_PED;
    if (flags & SYNC_ENTITY_VEHICLE) return MSG_ENTITY_IDS_VEHICLE;
    return MSG_ENTITY_IDS_OTHER;
}

// Makes an entity in the active dimension. Null can mean that no id, place or memory was left, but
// also that a Create handler deleted the new entity after it had been announced.
SyncEntity* sync_entity_create(SyncState* state, lua_State* L, const char* name, uint32_t flags)
{
    Dimension* dimension = state->active_dimension;
    if (!sync_dimension_alive(dimension)) return nullptr;
    int id = lowest_free_id(state);
    if (id < 0) return nullptr;
    std::unique_ptr<SyncEntity> made;
    try {
        made = std::make_unique<SyncEntity>();
        if (name) made->entity_name = name;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The last step that can fail; up to here no client has been told anything and no id is taken.
    int place = dimension_free_place(dimension);
    if (place < 0) return nullptr;
    SyncBusy busy(state);
    SyncEntity* entity = made.get();
    // Other flags from the caller are dropped; the named flag follows from name alone, even if it
    // is an empty string.
    entity->flags = (flags & (SYNC_ENTITY_PED | SYNC_ENTITY_VEHICLE | SYNC_ENTITY_AUTO_OWNER)) |
                    (name ? uint32_t(SYNC_ENTITY_NAMED) : 0u);
    entity->id = static_cast<uint32_t>(id);
    if (L) {
        for (int* ref : {&entity->data_table, &entity->changed_table, &entity->owner_counts, &entity->pending_counts}) {
            lua_newtable(L);
            *ref = luaL_ref(L, LUA_REGISTRYINDEX);
        }
    }
    dimension_put(dimension, place, std::move(made));
    uint8_t id_bytes[2];
    put_le16(id_bytes, static_cast<uint16_t>(id));
    sync_send_to_all(state, ids_message_type(entity->flags), id_bytes, 2);
    sync_send_to_dimension(dimension, MSG_ENTITIES_IN_DIMENSION, id_bytes, 2);
    EntitySlot& slot = state->slots[id];
    // The slot is filled before the events, so that handlers can find the entity by its id and
    // operate on it.
    slot.slot_dimension = dimension;
    slot.slot_entity = entity;
    state->ids_in_use++;
    // The id was the lowest free one, so everything up to it is now taken.
    state->lowest_free_hint = static_cast<uint32_t>(id) + 1;
    if (entity->flags & SYNC_ENTITY_PED) fire_entity_event(state, L, EV_CREATE_PED, entity);
    if (entity->flags & SYNC_ENTITY_VEHICLE && sync_entity_alive(entity))
        fire_entity_event(state, L, EV_CREATE_VEHICLE, entity);
    // An earlier handler may have deleted the entity. The pointer is still readable because busy
    // keeps dead records.
    if (sync_entity_alive(entity)) fire_entity_event(state, L, EV_CREATE_ENTITY, entity);
    return sync_entity_alive(entity) ? entity : nullptr;
}

// Breaks seat links in both directions: the entity's own seat in a vehicle, and the peds sitting
// in it if it is a vehicle.
static void unseat(SyncEntity* entity)
{
    if (entity->vehicle) {
        if (entity->vehicle->seats[entity->seat] == entity) entity->vehicle->seats[entity->seat] = nullptr;
        entity->vehicle = nullptr;
        // While seated, a ped took its place from the vehicle; now its own area and position have
        // to be sent.
        entity->dirty |= SYNC_DIRTY_AREA | SYNC_DIRTY_POS;
    }
    for (SyncEntity*& ped : entity->seats) {
        if (!ped) continue;
        if (ped->vehicle == entity) {
            ped->vehicle = nullptr;
            ped->dirty |= SYNC_DIRTY_AREA | SYNC_DIRTY_POS;
        }
        ped = nullptr;
    }
}

// Every sync player at this moment.
static PlayerSet sync_players(SyncState* state)
{
    PlayerSet players;
    for (auto& dimension : state->dimensions)
        if (dimension)
            for (SyncEntity* ped : sync_dimension_player_peds(dimension.get()))
                player_set_add(&players, static_cast<int>(ped->own_player->id));
    return players;
}

void sync_entity_delete(SyncState* state, SyncEntity* entity, lua_State* L)
{
    // A handler deleting the entity it was called for ends here, so the events run once and the
    // record is taken out once.
    if (!entity || entity->flags & (SYNC_ENTITY_DELETING | SYNC_ENTITY_DEAD)) return;
    SyncBusy busy(state);
    entity->flags |= SYNC_ENTITY_DELETING;
    // The events come before any dismantling, so handlers still see a whole entity with its id,
    // dimension and data.
    if (entity->flags & SYNC_ENTITY_PED) fire_entity_event(state, L, EV_DELETE_PED, entity);
    if (entity->flags & SYNC_ENTITY_VEHICLE) fire_entity_event(state, L, EV_DELETE_VEHICLE, entity);
    fire_entity_event(state, L, EV_DELETE_ENTITY, entity);

    // Handlers may have moved or seated it meanwhile: read where it is now.
    unseat(entity);
    Dimension* dimension = sync_entity_dimension(state, entity);
    std::unique_ptr<SyncEntity> record = dimension_take(dimension, entity);
    uint8_t id_bytes[2];
    put_le16(id_bytes, static_cast<uint16_t>(entity->id));
    sync_send_to_all(state, MSG_ENTITY_DELETED, id_bytes, 2);
    EntitySlot& slot = state->slots[entity->id];
    // From now on sync_entity_at no longer finds the entity, though its id may not be reusable
    // yet.
    slot.slot_dimension = nullptr;
    // The ped has already left its dimension's list, so a player whose own ped is being deleted is
    // not among those asked to acknowledge.
    slot.ack_pending = sync_players(state);
    // The id stays blocked until each of these players has acknowledged or been forgiven. Reusing
    // it earlier could make a client take the new entity for the old one.
    if (player_set_any(&slot.ack_pending)) {
        link_waiting(state, entity->id, state->server ? net_serving_time(state->server) : 0);
    } else {
        // With nobody to wait for, the id is free at once.
        slot.slot_entity = nullptr;
        state->ids_in_use--;
        if (entity->id < state->lowest_free_hint) state->lowest_free_hint = entity->id;
    }
    if (entity->own_player && entity->own_player->own_ped == entity) entity->own_player->own_ped = nullptr;
    entity->own_player = nullptr;
    entity->owner = nullptr;
    if (L) {
        invalidate_handle(L, &entity->handle_ref);
        release_tables(L, entity);
    }
    entity->flags |= SYNC_ENTITY_DEAD;
    // Callers further up the stack may still hold the pointer, so the record is parked with the
    // dead instead of freed.
    state->dead_entities.push_back(std::move(record));
}

void sync_entity_set_model(Server* server, lua_State* L, SyncEntity* entity, int32_t model)
{
    SyncState* state = server->network->sync.get();
    SyncBusy busy(state);
    entity->model = model;
    // Changes are counted only while somebody owns the entity; a new owner starts with fresh
    // counters.
    if (entity->owner) {
        entity->unacked_model++;
        entity->tick_model++;
    }
    entity->dirty |= SYNC_DIRTY_MODEL;
    // Runs after the change, so handlers see the new model. They may delete the entity, and the
    // caller has to check for that.
    if (!L || !sync_event_wanted(state, EV_SWAP_MODEL)) return;
    if (!lua_checkstack(L, 4)) return;
    sync_push_entity(L, entity);
    lua_pushnumber(L, static_cast<lua_Number>(model));
    sync_event_run(state, L, EV_SWAP_MODEL, 2);
}

static bool seated_ped(const SyncEntity* entity)
{
    return entity->flags & SYNC_ENTITY_PED && entity->vehicle;
}

void sync_entity_set_area(SyncEntity* entity, int32_t area)
{
    // A seated ped takes its area from the vehicle, so a direct change is ignored. The same holds
    // for its position.
    if (seated_ped(entity)) return;
    entity->area = area;
    if (entity->owner) {
        entity->unacked_area++;
        entity->tick_area++;
    }
    entity->dirty |= SYNC_DIRTY_AREA;
    for (SyncEntity* ped : entity->seats)
        if (ped) ped->area = area;
}

// Brings a heading into (-pi, pi] by steps of 2pi, each result a float. A
// heading so large that a step no longer changes it is first reduced; one that
// is not finite gives old.
static float wrap_heading(float heading, float old)
{
    constexpr double PI = 3.14159265358979323846;
    // Infinity less 2pi is still infinity, so the stepping loops below would not end.
    if (!std::isfinite(heading)) return old;
    // Above 1024 one remainder replaces many steps. Smaller headings are stepped: 10 becomes about
    // 3.717.
    if (std::fabs(heading) > 1024.0f) heading = static_cast<float>(std::remainder(double(heading), 2 * PI));
    while (heading > PI) heading = static_cast<float>(heading - 2 * PI);
    while (heading <= -PI) heading = static_cast<float>(heading + 2 * PI);
    return heading;
}

void sync_entity_set_pos(SyncEntity* entity, float x, float y, float z, float heading)
{
    if (seated_ped(entity)) return;
    entity->x = x;
    entity->y = y;
    entity->z = z;
    // Only the heading is given, so the other two rotations go back to level.
    entity->rot_x = entity->rot_y = 0;
    entity->heading = wrap_heading(heading, entity->heading);
    if (entity->owner) {
        entity->unacked_pos++;
        entity->tick_pos++;
    }
    entity->dirty |= SYNC_DIRTY_POS;
    // Seated peds are moved along directly, without raising their own dirty flags or counters.
    for (SyncEntity* ped : entity->seats) {
        if (!ped) continue;
        ped->x = x;
        ped->y = y;
        ped->z = z;
        if (std::isfinite(heading)) ped->heading = heading;
    }
}

void sync_send_id(Player* player, uint8_t type, uint32_t id)
{
    uint8_t bytes[2];
    put_le16(bytes, static_cast<uint16_t>(id));
    net_queue_message(player, type, bytes, 2);
}

static void send_ped_seat(Player* player, const SyncEntity* ped)
{
    uint8_t bytes[5];
    put_le16(bytes, static_cast<uint16_t>(ped->id));
    // The short form, two bytes with the ped's id only, says that it sits nowhere. The long form
    // adds the vehicle's id and the seat.
    if (!ped->vehicle) {
        net_queue_message(player, MSG_PED_SEAT, bytes, 2);
        return;
    }
    put_le16(bytes + 2, static_cast<uint16_t>(ped->vehicle->id));
    bytes[4] = uint8_t(ped->seat);
    net_queue_message(player, MSG_PED_SEAT, bytes, 5);
}

void sync_entity_set_owner(SyncEntity* entity, Player* player, lua_State* L)
{
    // The old owner hears of the loss, is marked for a refresh, and for a ped is told the current
    // seat, before the new owner takes over.
    if (Player* old = entity->owner) {
        sync_send_id(old, MSG_OWNERSHIP_LOST, entity->id);
        player_set_add(&entity->refresh, static_cast<int>(old->id));
        if (entity->flags & SYNC_ENTITY_PED) send_ped_seat(old, entity);
    }
    entity->owner = player;
    if (!player) return;
    sync_send_id(player, MSG_OWNERSHIP_GAINED, entity->id);
    // Set to 1, as if a change had just been made under the new owner.
    entity->unacked_model = entity->unacked_area = entity->unacked_pos = 1;
    entity->tick_model = entity->tick_area = entity->tick_pos = 1;
    // The new owner has no seat change to acknowledge.
    entity->unacked_seat = entity->seat_unsent = entity->seat_acks_early = 0;
    if (entity->flags & SYNC_ENTITY_PED) sync_send_id(player, MSG_PED_OWNERSHIP_GAINED, entity->id);
    if (!L) return;
    bool has_data = entity->tables & SYNC_TABLE_DATA;
    // Also runs when there is no data but old counts remain: marking the keys of an empty table
    // clears them.
    if (has_data || entity->tables & SYNC_TABLE_PENDING) sync_table_mark_all_keys(L, entity->data_table, entity->pending_counts);
    if (has_data || entity->tables & SYNC_TABLE_OWNER_COUNTS)
        sync_table_mark_all_keys(L, entity->data_table, entity->owner_counts);
    uint8_t counted = SYNC_TABLE_PENDING | SYNC_TABLE_OWNER_COUNTS;
    // The two flags follow the tables just rebuilt: both set when there is data, both cleared when
    // there is none.
    entity->tables = has_data ? entity->tables | counted : entity->tables & ~counted;
}

// Takes every ownership the player holds in the dimension away from it.
static void drop_ownerships_in(Dimension* dimension, Player* player, const SyncEntity* except, lua_State* L)
{
    // With except the player's own ped can be spared, as it keeps its owner when it moves along
    // with the player.
    for (size_t i = 0; i < dimension->entities.size(); i++) {
        SyncEntity* entity = dimension->entities[i].get();
        if (entity && entity != except && entity->owner == player) sync_entity_set_owner(entity, nullptr, L);
    }
}

bool sync_entity_set_dimension(SyncState* state, SyncEntity* entity, Dimension* dimension, lua_State* L)
{
    Dimension* old = sync_entity_dimension(state, entity);
    if (old == dimension) return true;
    if (!sync_entity_alive(entity) || !old) return false;
    // Found before anything is changed, so a full or dying target leaves the entity as it was. No
    // script runs between here and dimension_put.
    int place = dimension_free_place(dimension);
    if (place < 0) return false;
    SyncBusy busy(state);
    Player* player = entity->own_player;
    if (player) {
        drop_ownerships_in(old, player, entity, L);
        // The player's own ped keeps the player as its owner through the move; any other owner
        // stays behind and loses it.
        if (entity->owner && entity->owner != player) sync_entity_set_owner(entity, nullptr, L);
    } else if (entity->owner) {
        sync_entity_set_owner(entity, nullptr, L);
    }
    // Seats link entities of one dimension only, so both sides are released before the move.
    unseat(entity);
    dimension_put(dimension, place, dimension_take(old, entity));
    state->slots[entity->id].slot_dimension = dimension;
    uint8_t id_bytes[2];
    put_le16(id_bytes, static_cast<uint16_t>(entity->id));
    sync_send_to_dimension(old, MSG_ENTITIES_LEFT_DIMENSION, id_bytes, 2);
    // The player is left out here because the full listing below tells it about the new dimension,
    // its own ped included.
    sync_send_to_dimension(dimension, MSG_ENTITIES_IN_DIMENSION, id_bytes, 2, player);
    player_set_fill(&entity->refresh);
    if (player) {
        // The client's view is emptied before the listing fills it, and the ped is named as its
        // own after that.
        net_queue_message(player, MSG_VIEW_RESET, nullptr, 0);
        sync_send_listing(nullptr, dimension, player);
        sync_send_id(player, MSG_OWN_PED, entity->id);
    }
    // Comes last, when the move is complete. Handlers may move or delete the entity again, so true
    // doesn't promise that it is still there.
    if (L && sync_event_wanted(state, EV_SWAP_DIMENSION) && lua_checkstack(L, 4)) {
        sync_push_entity(L, entity);
        sync_push_dimension(L, dimension);
        sync_event_run(state, L, EV_SWAP_DIMENSION, 2);
    }
    return true;
}

bool sync_ped_set_vehicle(SyncState* state, SyncEntity* ped, SyncEntity* vehicle, int32_t seat, lua_State* L)
{
    // Nothing to do when the ped already has this seat, or is to leave a vehicle while it sits in
    // none.
    if (vehicle ? ped->vehicle == vehicle && ped->seat == seat : !ped->vehicle) return true;
    if (!sync_entity_alive(ped)) return false;
    if (vehicle && (seat < 0 || seat >= SYNC_SEAT_COUNT || !sync_entity_alive(vehicle))) return false;
    SyncBusy busy(state);
    if (vehicle) {
        Dimension* target = sync_entity_dimension(state, vehicle);
        // A ped in another dimension is moved to the vehicle's first, which also takes it out of
        // its old seat.
        if (!sync_entity_set_dimension(state, ped, target, L)) return false;
        // SwapDimension handlers may have changed either record.
        if (!sync_entity_alive(ped) || !sync_entity_alive(vehicle) ||
            sync_entity_dimension(state, ped) != sync_entity_dimension(state, vehicle))
            return false;
    }
    // Clears the old seat before the new one is read, so changing seats within one vehicle leaves
    // no second entry.
    if (ped->vehicle && ped->vehicle->seats[ped->seat] == ped) ped->vehicle->seats[ped->seat] = nullptr;
    Dimension* dimension = sync_entity_dimension(state, ped);
    if (vehicle) {
        // A ped already in the seat is put out, and has to send its own place again from now on.
        if (SyncEntity* sitting = vehicle->seats[seat]) {
            sitting->vehicle = nullptr;
            sitting->dirty |= SYNC_DIRTY_AREA | SYNC_DIRTY_POS;
        }
        // Copied at once, so the ped's place is right before the vehicle next moves.
        ped->area = vehicle->area;
        ped->x = vehicle->x;
        ped->y = vehicle->y;
        ped->z = vehicle->z;
        ped->heading = vehicle->heading;
        ped->seat = seat;
        ped->vehicle = vehicle;
        vehicle->seats[seat] = ped;
    } else {
        ped->dirty |= SYNC_DIRTY_AREA | SYNC_DIRTY_POS;
        ped->vehicle = nullptr;
    }
    for (SyncEntity* member : sync_dimension_player_peds(dimension)) send_ped_seat(member->own_player, ped);
    if (ped->owner) {
        // Earlier acknowledgements are settled first, so that they aren't set against the change
        // counted next.
        sync_settle_seat_changes(state, ped);
        ped->unacked_seat++;
        ped->seat_unsent++;
    }
    return true;
}

void sync_settle_seat_changes(const SyncState* state, SyncEntity* ped)
{
    if (ped->seat_update == state->updates_sent) return;
    // Done once per update number. With 3 changes unacknowledged and 2 early answers, 1 is left; a
    // surplus of answers stops at 0.
    ped->unacked_seat = std::max(0, ped->unacked_seat - ped->seat_acks_early);
    ped->seat_unsent = ped->seat_acks_early = 0;
    ped->seat_update = state->updates_sent;
}

// Players ----------------------------------------------------------------------

// The player's current own ped stops being its own; its ownership goes
// through the owner change so that the player hears of it.
static void release_own_ped(SyncState* state, Player* player, lua_State* L)
{
    SyncEntity* old = player->own_ped;
    if (!old) return;
    set_own_player(state, old, nullptr);
    player->own_ped = nullptr;
    // The ped stays in the world as an ordinary one that may be given an owner automatically.
    old->flags |= SYNC_ENTITY_AUTO_OWNER;
    if (old->owner) sync_entity_set_owner(old, nullptr, L);
}

// Gives the player a ped in the main dimension and introduces the world to its client. False means
// that no ped could be made; true is also returned when a handler removed the player or ped along
// the way.
bool sync_player_create(Server* server, SyncState* state, Player* player)
{
    lua_State* L = server->lua;
    SyncBusy busy(state);
    release_own_ped(state, player, L);
    // sync_entity_create puts entities in the active dimension, which scripts may have pointed
    // elsewhere.
    state->active_dimension = state->main_dimension;
    SyncEntity* ped = sync_entity_create(state, L, nullptr, SYNC_ENTITY_PED);
    if (!ped) return false;
    if (player->own_ped) release_own_ped(state, player, L);  // a Create handler gave it one meanwhile
    set_own_player(state, ped, player);
    player->own_ped = ped;
    uint8_t time[4];
    for (int i = 0; i < 4; i++) time[i] = uint8_t(server->elapsed_ms >> (8 * i));
    net_queue_message(player, MSG_SYNC_TIME, time, 4);
    // Entities have to be known to the client before one of them is named as its own ped and
    // handed over to it.
    sync_send_listing(state, sync_entity_dimension(state, ped), player);
    sync_send_id(player, MSG_OWN_PED, ped->id);
    sync_entity_set_owner(ped, player, L);
    sync_entity_set_model(server, L, ped, PLAYER_PED_MODELS[rand() & 63]);
    // A handler that kicked the player took the ped with it.
    if (!sync_entity_alive(ped) || player->own_ped != ped) return true;
    sync_entity_set_area(ped, 0);
    // Separate statements fix the order of the two calls, which inside one argument list would be
    // open.
    int r1 = rand();
    int r2 = rand();
    // y falls between -94.20 and -85.50, and x below between 631.70 and 636.70, both in steps of a
    // hundredth.
    float y = static_cast<float>(-(r1 % 871) - 8550) / 100.0f;
    float x = static_cast<float>(r2 % 501 + 63170) / 100.0f;
    sync_entity_set_pos(ped, x, y, 8.7f, 90.0f);
    fire_player_event(state, L, EV_CREATE_PLAYER, player, ped);
    return true;
}

// Clears ownership without messages or new counters, unlike sync_entity_set_owner, because the
// player is leaving.
static void forget_owner_everywhere(SyncState* state, Player* player)
{
    for (size_t d = 0; d < state->dimensions.size(); d++) {
        Dimension* dimension = state->dimensions[d].get();
        if (!dimension) continue;
        for (auto& entity : dimension->entities)
            if (entity && entity->owner == player) entity->owner = nullptr;
    }
}

// Clears one bit of a waiting id's set; the last one frees the id.
static void clear_ack(SyncState* state, uint32_t player_id, uint32_t id)
{
    EntitySlot& slot = state->slots[id];
    // A repeated answer from the same player finds its bit cleared and is not paid twice.
    if (player_set_test(&slot.ack_pending, static_cast<int>(player_id))) {
        player_set_remove(&slot.ack_pending, static_cast<int>(player_id));
        pay_debt(state->ack_debts[player_id], slot.deleted_pass);
    }
    // An empty set frees the id, so this must be called for waiting ids only; both callers see to
    // that.
    if (!player_set_any(&slot.ack_pending)) free_id(state, id);
}

bool sync_ack_delete(SyncState* state, Player* player, uint32_t id)
{
    if (id >= SYNC_ENTITY_IDS || !sync_slot_waiting(state->slots[id])) return false;
    clear_ack(state, player->id, id);
    return true;
}

void sync_forgive_acks(SyncState* state, uint32_t player_id)
{
    AckDebt& debt = state->ack_debts[player_id];
    // Goes from the oldest deletion on and stops once the player owes nothing.
    for (uint32_t id = state->wait_oldest; id != SYNC_NO_ID && debt.owed;) {
        // Read beforehand, since clear_ack may free the id and reset its links.
        uint32_t next = state->slots[id].wait_next;
        if (player_set_test(&state->slots[id].ack_pending, static_cast<int>(player_id))) clear_ack(state, player_id, id);
        id = next;
    }
    debt = AckDebt {};
}

void sync_player_remove(Server* server, SyncState* state, Player* player)
{
    lua_State* L = server ? static_cast<lua_State*>(server->lua) : nullptr;
    SyncBusy busy(state);
    forget_owner_everywhere(state, player);
    // First, so that what the handlers below create can take the freed ids.
    sync_forgive_acks(state, player->id);
    if (SyncEntity* ped = player->own_ped) {
        // The ped is still linked and alive for the handlers; it is deleted only afterwards.
        fire_player_event(state, L, EV_DELETE_PLAYER, player, ped);
        // The handlers may have handed the player another ped.
        while (SyncEntity* own = player->own_ped) {
            sync_entity_delete(state, own, L);
            // sync_entity_delete returns at once for a ped whose deletion is already running.
            // Without unlinking it here the loop would not end.
            if (player->own_ped == own) {  // being deleted further up the stack
                set_own_player(state, own, nullptr);
                player->own_ped = nullptr;
            }
        }
    }
    // What the handlers did must not leave the player owing acks or owning.
    forget_owner_everywhere(state, player);
    // Entities deleted by the handlers may have charged the player again while it still had a ped.
    sync_forgive_acks(state, player->id);
}

bool sync_player_set_ped(Server* server, Player* player, SyncEntity* ped, lua_State* L)
{
    SyncState* state = server->network->sync.get();
    // A ped belongs to one player at a time: asking again for the same player succeeds, for
    // another it fails.
    if (ped->own_player) return ped->own_player == player;
    if (!sync_entity_alive(ped)) return false;
    SyncBusy busy(state);
    Dimension* dimension = sync_entity_dimension(state, ped);
    SyncEntity* old = player->own_ped;
    // The client's listing covers one dimension, so it is replaced only when the new ped is in
    // another one or there was no old ped.
    bool view_changes = !old || sync_entity_dimension(state, old) != dimension;
    if (old) {
        if (view_changes) drop_ownerships_in(sync_entity_dimension(state, old), player, nullptr, L);
        old->flags |= SYNC_ENTITY_AUTO_OWNER;
        set_own_player(state, old, nullptr);
    }
    player->own_ped = ped;
    ped->flags &= ~SYNC_ENTITY_AUTO_OWNER;
    // With no creator the ped outlives the script that made it, because sync_on_script_destroyed
    // goes by this field.
    ped->creator = nullptr;
    set_own_player(state, ped, player);
    if (view_changes) {
        net_queue_message(player, MSG_VIEW_RESET, nullptr, 0);
        sync_send_listing(nullptr, dimension, player);
    }
    sync_send_id(player, MSG_OWN_PED, ped->id);
    // Comes after the listing, so that the client knows the ped before it gains ownership.
    sync_entity_set_owner(ped, player, L);
    fire_player_event(state, L, EV_SWAP_PLAYER, player, ped);
    return true;
}

// End of a script ----------------------------------------------------------------

int sync_on_script_destroyed(lua_State* L, void* user, uintptr_t argument)
{
    auto* server = static_cast<Server*>(user);
    SyncState* state = server->network ? server->network->sync.get() : nullptr;
    if (!state) return 0;
    // Used only for comparison with the creator fields, not dereferenced.
    auto* script = reinterpret_cast<Script*>(argument);
    // Keeps the dimension pointer below readable even if a handler deletes that dimension during
    // the walk.
    SyncBusy busy(state);
    // By index, because handlers may create dimensions and make the array grow.
    for (size_t d = 0; d < state->dimensions.size(); d++) {
        Dimension* dimension = state->dimensions[d].get();
        if (!dimension) continue;
        if (dimension->creator == script) {
            sync_dimension_delete(state, dimension, L);
            continue;
        }
        // The state is tested on each turn: a delete handler may have deleted this dimension
        // meanwhile.
        for (size_t i = 0; i < dimension->entities.size() && dimension->state == DIMENSION_LIVE; i++) {
            SyncEntity* entity = dimension->entities[i].get();
            if (entity && entity->creator == script) sync_entity_delete(state, entity, L);
        }
    }
    return 0;
}
