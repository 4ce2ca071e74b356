#include "fuzz/sync_fuzz_harness.h"

#include <cstdio>
#include <cstring>

#include "core/server.h"
#include "fuzz/fuzz_support.h"
#include "net/network.h"
#include "sync/sync.h"

namespace {

void check(bool condition, const char* what)
{
    fuzz_check(condition, "sync", what);
}

// Handlers that veto some reports and pull records away in the middle of one.
const char* const fuzz_script =
    "RegisterLocalEventHandler('sync:ValidateModel', function(e, m) "
    "  if m == 13 then DeleteSyncEntity(e) elseif m == 14 then return true "
    "  elseif m == 15 then DeleteSyncDimension(GetSyncEntityDimension(e)) end end)\n"
    "RegisterLocalEventHandler('sync:ValidateArea', function(e, a) return a == 31 end)\n"
    "RegisterLocalEventHandler('sync:ValidatePos', function(e, x, y, z) "
    "  if x > 700 then return true elseif x < -200 then LockSyncEntityOwner(e) "
    "  elseif x > 650 then SetSyncEntityModel(e, 20) end end)\n"
    "RegisterLocalEventHandler('sync:ValidateData', function(e, k, v) "
    "  if v == 'veto' then return true elseif k == 'del' then DeleteSyncEntity(e) "
    "  elseif k == 'kick' then pcall(KickPlayer, GetSyncEntityOwner(e)) "
    "  elseif k == 'seat' then pcall(SetSyncPedVehicle, e) end end)\n"
    "RegisterLocalEventHandler('sync:SwapModel', function(e, m) if m == 21 then e.swapped = m end end)\n";

constexpr float X = 632, Y = -90, Z = 8.7f;  // inside area 0

// Built once, removed at exit.
FuzzServer& fuzz_server()
{
    static FuzzServer instance("sync", "use_sync: true\n", fuzz_script);
    check(instance.server->network && instance.server->network->sync, "the fuzz server has no sync state");
    return instance;
}

Player* join(Network* network, int slot)
{
    Player* player = &network->slots[slot];
    player->flags = PLAYER_IN_USE | PLAYER_CONNECTED | PLAYER_IN_GAME;
    player->id = uint32_t(slot);
    player->socket = -1;
    snprintf(player->name, sizeof player->name, "fuzz%d", slot);
    return player;
}

SyncEntity* make(SyncState* state, lua_State* L, uint32_t flags, Player* owner, int32_t model)
{
    SyncEntity* entity = sync_entity_create(state, L, nullptr, flags);
    check(entity != nullptr, "seeding an entity");
    entity->model = model;
    sync_entity_set_pos(entity, X, Y, Z, 0);
    if (owner) sync_entity_set_owner(entity, owner, L);
    return entity;
}

void settle(SyncEntity* entity)
{
    entity->unacked_model = entity->unacked_area = entity->unacked_pos = entity->unacked_seat = 0;
}

// The same world for every input: ids 0 and 1 the players' peds, 2 a vehicle
// of player 0 with ped 3 in seat 1, 4 an other entity of player 0 with data,
// 5 a vehicle of player 1, 6 an entity of player 0 in dimension "side", 7 a
// waiting id.
void seed(Server* server, SyncState* state)
{
    lua_State* L = server->lua;
    Network* network = server->network.get();
    Player* p0 = join(network, 0);
    Player* p1 = join(network, 1);
    check(sync_player_create(server, state, p0) && sync_player_create(server, state, p1), "seeding players");
    SyncEntity* vehicle = make(state, L, SYNC_ENTITY_VEHICLE, p0, 280);
    SyncEntity* passenger = make(state, L, SYNC_ENTITY_PED, p0, 7);
    sync_ped_set_vehicle(state, passenger, vehicle, 1, L);
    SyncEntity* other = make(state, L, 0, p0, 999);
    lua_pushstring(L, "k");
    lua_pushnumber(L, 1);
    sync_entity_write_data(L, other, -2, -1, true);
    lua_pop(L, 2);
    // A script's own reference to player 1's ped, which goes when player 1 leaves.
    lua_pushstring(L, "ped");
    sync_push_entity(L, p1->own_ped);
    sync_entity_write_data(L, other, -2, -1, true);
    lua_pop(L, 2);
    make(state, L, SYNC_ENTITY_VEHICLE, p1, 290);
    Dimension* side = sync_dimension_create(state, "side");
    state->active_dimension = side;
    make(state, L, 0, p0, 5);
    state->active_dimension = state->main_dimension;
    sync_entity_delete(state, make(state, L, 0, nullptr, 1), L);
    for (uint32_t id = 0; id < 7; id++)
        if (SyncEntity* entity = sync_entity_at(state, id)) settle(entity);
    for (int i = 0; i < 2; i++) network->slots[i].send_len = 0;
}

// Takes the world down through the ordinary operations, so that every handle
// is invalidated and every table released.
void clear(Server* server, SyncState* state)
{
    lua_State* L = server->lua;
    Network* network = server->network.get();
    for (int i = 0; i < 2; i++) {
        Player* player = &network->slots[i];
        if (player->flags & PLAYER_IN_USE) net_player_drop(server, player, DROP_PLAIN);
        memset(player, 0, offsetof(Player, send_buf));
    }
    for (size_t d = 0; d < state->dimensions.size(); d++)
        if (Dimension* dimension = state->dimensions[d].get(); dimension && dimension != state->main_dimension)
            sync_dimension_delete(state, dimension, L);
    Dimension* main = state->main_dimension;
    for (size_t i = 0; i < main->entities.size(); i++)
        if (SyncEntity* entity = main->entities[i].get()) sync_entity_delete(state, entity, L);
    state->active_dimension = main;
    check(state->ids_in_use == 0 && state->waiting_ids == 0 && state->dimension_count == 1, "the world is cleared");
}

void check_consistency(SyncState* state)
{
    uint32_t live = 0, waiting = 0;
    for (uint32_t id = 0; id < SYNC_ENTITY_IDS; id++) {
        const EntitySlot& slot = state->slots[id];
        if (sync_slot_waiting(slot)) waiting++;
        if (!slot.slot_dimension) continue;
        live++;
        SyncEntity* entity = slot.slot_entity;
        check(entity->id == id, "a live slot holds its own entity");
        check(slot.slot_dimension->entities.at(entity->place).get() == entity, "the entity sits in its dimension");
        check(!entity->own_player || entity->own_player->own_ped == entity, "own-ped links run both ways");
        check(!entity->vehicle || entity->vehicle->seats[entity->seat] == entity, "seat links run both ways");
    }
    check(live + waiting == state->ids_in_use && waiting == state->waiting_ids, "id counts");
}

// A post-update step. Every data value in this world comes from a client or
// is one a packer takes, so no player may be kicked for its update: neither
// for another client's data nor for an entity in it that is gone.
void post_update(Server* server, SyncState* state)
{
    Network* network = server->network.get();
    bool in_game[2];
    for (int i = 0; i < 2; i++) in_game[i] = network->slots[i].own_ped && !(network->slots[i].flags & PLAYER_CLOSING);
    sync_post_update(server, state);
    for (int i = 0; i < 2; i++)
        check(!in_game[i] || !(network->slots[i].flags & PLAYER_CLOSING), "an update kicked its receiver");
    for (int i = 0; i < 2; i++) network->slots[i].send_len = 0;
}

// Action bytes from here on are not sync messages but steps of the world
// around them; below, the action modulo 4 picks the message type.
constexpr uint8_t ACTION_FIRST = 0xF0;
enum Action : uint8_t {
    ACTION_LONG_DATA = 0xF0,  // a ClientSyncUpdate with a data table made from a short recipe
    ACTION_LEAVE = 0xF1,      // player 1 leaves: its ped, and entity values of it, are gone
    ACTION_UPDATE = 0xF2,     // a post-update step in the middle of the messages
    ACTION_JOIN = 0xF3,       // player 1 joins (again): its first update holds full records of everything
};
constexpr uint32_t LONG_DATA_MAX_KEYS = 2048;

void put_u16(std::string& out, uint32_t value)
{
    out += char(value & 0xFF);
    out += char(value >> 8 & 0xFF);
}
void put_u32(std::string& out, uint32_t value)
{
    put_u16(out, value & 0xFFFF);
    put_u16(out, value >> 16);
}
void put_number(std::string& out, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    out += char(3);
    put_u32(out, bits);
}
void put_entity(std::string& out, uint32_t id)
{
    out += char(10);
    put_u16(out, id);
}

// A packed data table from the recipe: u16 entity id, u16 key count, a shape
// byte, a string length byte and a u16 id for entity values. The shape's low
// two bits pick the values (strings, entities, tables holding an entity and a
// string, numbers); bit 2 makes the keys strings, bit 3 makes every eighth
// key an entity. Returns the record's id.
uint32_t long_data(const uint8_t* recipe, size_t length, std::string& packed)
{
    uint8_t bytes[8] = {};
    memcpy(bytes, recipe, length < 8 ? length : 8);
    uint32_t id = bytes[0] | uint32_t(bytes[1]) << 8;
    uint32_t keys = (bytes[2] | uint32_t(bytes[3]) << 8) % (LONG_DATA_MAX_KEYS + 1);
    uint8_t shape = bytes[4];
    std::string text(bytes[5], 'v');
    uint32_t entity = bytes[6] | uint32_t(bytes[7]) << 8;
    put_u32(packed, 0);
    put_u32(packed, keys);
    for (uint32_t i = 0; i < keys; i++) {
        if (shape & 8 && i % 8 == 7) {
            put_entity(packed, entity + i);
        } else if (shape & 4) {
            std::string key = "k" + std::to_string(i);
            packed += char(4);
            put_u32(packed, uint32_t(key.size()));
            packed += key;
        } else {
            put_number(packed, float(i + 1));
        }
        switch (shape & 3) {
        case 0:
            packed += char(4);
            put_u32(packed, uint32_t(text.size()));
            packed += text;
            break;
        case 1: put_entity(packed, entity + i % 4); break;
        case 2:
            packed += char(5);
            put_u32(packed, 2);  // an array of an entity and a string
            put_u32(packed, 0);
            put_entity(packed, entity);
            packed += char(4);
            put_u32(packed, uint32_t(text.size()));
            packed += text;
            break;
        default: put_number(packed, float(i)); break;
        }
    }
    return id;
}

int run_action(Server* server, SyncState* state, Player* sender, uint8_t action, const uint8_t* payload,
               size_t length)
{
    Network* network = server->network.get();
    switch (action) {
    case ACTION_LONG_DATA: {
        std::string table;
        uint32_t id = long_data(payload, length, table);
        std::string record;
        put_u16(record, id);
        record += char(SYNC_FIELD_DATA);
        put_u32(record, uint32_t(table.size()));
        record += table;
        return sync_handle_client_message(server, state, sender, CMSG_SYNC_UPDATE,
                                          reinterpret_cast<const uint8_t*>(record.data()), uint32_t(record.size()));
    }
    case ACTION_LEAVE:
        if (Player* leaver = &network->slots[1]; leaver != sender && leaver->flags & PLAYER_IN_USE)
            net_player_drop(server, leaver, DROP_PLAIN);
        return 0;
    case ACTION_UPDATE: post_update(server, state); return 0;
    case ACTION_JOIN:
        if (!(network->slots[1].flags & PLAYER_IN_USE))
            check(sync_player_create(server, state, join(network, 1)), "a player joins again");
        return 0;
    default: return 0;
    }
}

}  // namespace

void sync_fuzz_one(const uint8_t* data, size_t size)
{
    FuzzServer& fuzz = fuzz_server();
    WorkingFolder inside = fuzz.enter();
    Server* server = fuzz.server.get();
    SyncState* state = server->network->sync.get();
    lua_State* L = server->lua;
    if (size < 1) return;
    seed(server, state);
    Player* sender = &server->network->slots[data[0] & 1];
    size_t at = 1;
    while (size - at >= 3) {
        uint8_t action = data[at];
        size_t length = data[at + 1] | size_t(data[at + 2]) << 8;
        at += 3;
        if (length > size - at) length = size - at;
        // As the dispatch: a closing player reads nothing more, a refusal drops.
        if (!(sender->flags & PLAYER_IN_USE) || sender->flags & PLAYER_CLOSING) break;
        int result = 0;
        if (action >= ACTION_FIRST)
            result = run_action(server, state, sender, action, data + at, length);
        else
            result = sync_handle_client_message(server, state, sender, uint8_t(CMSG_DELETE_ACK + action % 4), data + at,
                                                uint32_t(length));
        at += length;
        check(lua_gettop(L) == 0, "the interpreter stack is balanced");
        check_consistency(state);
        if (result == 1) net_player_drop(server, sender, DROP_PLAIN);
    }
    sync_pre_update(server, state);
    post_update(server, state);
    check(lua_gettop(L) == 0, "the interpreter stack is balanced after the update");
    check_consistency(state);
    clear(server, state);
}
