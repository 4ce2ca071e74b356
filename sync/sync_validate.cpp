// The client's sync messages: DeleteAck, ClientSyncUpdate, SeatRequest and
// SeatAck. A client changes only what it owns, only after acknowledging the
// server's own changes, only within the model ranges, rotation bounds and
// map-area boxes, and only when no "sync:Validate" handler vetoes. Handlers
// run in the middle of a record and may delete the entity, its dimension or
// the sender: every step looks again before it applies anything.
#include <cmath>
#include <cstring>

#include "core/console.h"
#include "core/server.h"
#include "core/util.h"
#include "net/network.h"
#include "scripting/pack.h"
#include "sync/sync.h"

namespace {

constexpr int32_t PED_MODEL_MAX = 258;
constexpr int32_t PED_MODEL_INVALID = 1;
constexpr int32_t VEHICLE_MODEL_MIN = 272;
constexpr int32_t VEHICLE_MODEL_MAX = 298;
constexpr double ROTATION_BOUND = 6.283185307179586;
constexpr size_t POSITION_BYTES = 24;

float read_f32(const uint8_t* p)
{
    float value;
    memcpy(&value, p, 4);  // the wire is little-endian IEEE singles, as this machine
    return value;
}

// The fields of one record, read with every length checked first.
struct FieldReader {
    const uint8_t* at;
    size_t left;

    bool take(size_t n, const uint8_t** out)
    {
        if (n > left) return false;
        *out = at;
        at += n;
        left -= n;
        return true;
    }
};

// One record being applied. Apply mode ends (skip mode from then on) as soon
// as the entity, its dimension or its ownership by the sender is gone.
struct RecordContext {
    Server* server;
    SyncState* state;
    Player* player;
    lua_State* L;
    SyncEntity* entity;  // null in skip mode
    bool stopped = false;  // the sender is closing: nothing more is read

    bool applying() const { return entity != nullptr; }
    // Called after every script handler.
    void recheck()
    {
        if (player->flags & PLAYER_CLOSING) stopped = true;
        if (!entity) return;
        Dimension* dimension = sync_entity_alive(entity) ? sync_entity_dimension(state, entity) : nullptr;
        if (stopped || !sync_dimension_alive(dimension) || entity->owner != player) entity = nullptr;
    }
};

// New acknowledged count: the outstanding count minus the client's, at least
// 0. In 64 bits, so that no client value overflows; the client's u32 counts
// as a signed number.
int32_t acknowledge(int32_t outstanding, uint32_t acked)
{
    int64_t value = int64_t(outstanding) - int64_t(int32_t(acked));
    if (value <= 0) return 0;
    return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

bool model_in_range(const SyncEntity* entity, int32_t model)
{
    if (entity->flags & SYNC_ENTITY_PED) return model != PED_MODEL_INVALID && model <= PED_MODEL_MAX;
    if (entity->flags & SYNC_ENTITY_VEHICLE) return model >= VEHICLE_MODEL_MIN && model <= VEHICLE_MODEL_MAX;
    return true;
}

bool rotation_in_bounds(float value)
{
    return double(value) >= -ROTATION_BOUND && double(value) <= ROTATION_BOUND;
}

// Runs a Validate event with the entity and the n values pushed by push;
// true when no handler vetoed.
template <class Push>
bool validate(RecordContext& c, SyncEvent event, int n, Push&& push)
{
    if (!sync_event_wanted(c.state, event)) return true;
    if (!lua_checkstack(c.L, n + 4)) return false;
    sync_push_entity(c.L, c.entity);
    push();
    bool passed = sync_event_run(c.state, c.L, event, n + 1);
    c.recheck();
    return passed;
}

// Key acknowledgements: lowers the pending count of each key that has one.
// Keys without a count and acknowledgements that are not positive numbers are
// passed over, so a client can neither grow the table nor slip a NaN into it.
void acknowledge_keys(lua_State* L, SyncEntity* entity)
{
    int acks = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->pending_counts);
    int pending = acks + 1;
    lua_pushnil(L);
    while (lua_next(L, acks)) {
        lua_Number acked = lua_tonumber(L, -1);
        bool usable = lua_type(L, -1) == LUA_TNUMBER && acked > 0;  // also false for NaN
        lua_pop(L, 1);
        if (!usable) continue;
        lua_pushvalue(L, -1);
        lua_rawget(L, pending);
        bool counted = lua_type(L, -1) == LUA_TNUMBER;
        double remaining = std::trunc(double(lua_tonumber(L, -1)) - double(acked));
        lua_pop(L, 1);
        if (!counted) continue;
        lua_pushvalue(L, -1);
        if (remaining > 0)
            lua_pushnumber(L, lua_Number(remaining));
        else
            lua_pushnil(L);
        lua_rawset(L, pending);
    }
    lua_pop(L, 2);
}

void warn_light_key(RecordContext& c, int key)
{
    if (lua_type(c.L, key) != LUA_TLIGHTUSERDATA) return;
    console_printf(c.server->console.get(), CONSOLE_WARNING, "{%s} failed to validate scripted data: 0x%X",
                   player_display_name(c.player), unsigned(uintptr_t(lua_touserdata(c.L, key))));
}

bool key_pending(lua_State* L, const SyncEntity* entity, int key)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->pending_counts);
    lua_pushvalue(L, key);
    lua_rawget(L, -2);
    bool pending = !lua_isnil(L, -1);
    lua_pop(L, 2);
    return pending;
}

// Whether the owner's change (the table at changes) keeps the entity's data
// within what a client may set. The count is kept as keys change, so this
// costs what the change itself holds, never the whole table. Data that a
// script made larger than the limit may still change as long as it does not
// grow.
bool within_client_limit(lua_State* L, const SyncEntity* entity, int changes)
{
    if (!lua_checkstack(L, 16)) return false;
    int64_t growth = 0;
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->data_table);
    int data = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, changes)) {
        int key = data + 1, value = data + 2;
        if (!key_pending(L, entity, key)) {
            lua_pushvalue(L, key);
            lua_rawget(L, data);
            growth += int64_t(sync_data_pair_bytes(L, key, value)) - int64_t(sync_data_pair_bytes(L, key, value + 1));
        }
        lua_settop(L, key);
    }
    lua_pop(L, 1);
    return growth <= 0 || int64_t(entity->data_bytes) + growth <= int64_t(SYNC_CLIENT_DATA_LIMIT);
}

// Runs the data Validate handlers on every key of the change (the table at
// changes) that is not pending; false at the first veto.
bool validate_data(RecordContext& c, int changes)
{
    lua_State* L = c.L;
    lua_pushnil(L);
    while (c.applying() && lua_next(L, changes)) {
        int key = lua_gettop(L) - 1, value = key + 1;
        if (!key_pending(L, c.entity, key) && !validate(c, EV_VALIDATE_DATA, 2, [&] {
                lua_pushvalue(L, key);
                lua_pushvalue(L, value);
            })) {
            warn_light_key(c, key);
            lua_settop(L, changes);
            return false;
        }
        lua_settop(L, key);
    }
    lua_settop(L, changes);
    return true;
}

// The owner's data change, the unpacked table on the stack top (popped).
// It is written all or none, whatever order the keys come in: a change that
// would take the data past the client limit is refused before any handler
// runs, and kicks; a veto of any key refuses the whole change; otherwise
// every key not pending is written. The state's busy hold keeps the record
// while handlers run.
bool apply_data(RecordContext& c)
{
    lua_State* L = c.L;
    int changes = lua_gettop(L);
    bool ok = within_client_limit(L, c.entity, changes) && validate_data(c, changes);
    lua_pushnil(L);
    while (ok && c.applying() && lua_next(L, changes)) {
        int key = lua_gettop(L) - 1, value = key + 1;
        // A handler that set the key itself made it pending: its value stands.
        if (!key_pending(L, c.entity, key)) sync_entity_write_data(L, c.entity, key, value, false);
        lua_settop(L, key);
    }
    lua_settop(L, changes - 1);
    return ok;
}

// Reads a u32 length and that many bytes.
bool take_table(FieldReader& in, const uint8_t** bytes, uint32_t* length)
{
    const uint8_t* p;
    if (!in.take(4, &p)) return false;
    *length = get_le32(p);
    return in.take(*length, bytes);
}

// Unpacks a client table onto the stack; false (nothing left) when corrupt.
bool unpack_client_table(lua_State* L, const uint8_t* bytes, uint32_t length)
{
    if (!lua_checkstack(L, 8)) return false;
    if (pack_unpack(L, bytes, length)) return true;
    lua_pop(L, 1);
    return false;
}

bool apply_model(RecordContext& c, int32_t model)
{
    if (!model_in_range(c.entity, model)) return false;
    if (!validate(c, EV_VALIDATE_MODEL, 1, [&] { lua_pushnumber(c.L, lua_Number(model)); })) return false;
    if (!c.applying()) return true;
    c.entity->dirty |= SYNC_DIRTY_MODEL;
    c.entity->model = model;
    if (sync_event_wanted(c.state, EV_SWAP_MODEL) && lua_checkstack(c.L, 4)) {
        sync_push_entity(c.L, c.entity);
        lua_pushnumber(c.L, lua_Number(model));
        sync_event_run(c.state, c.L, EV_SWAP_MODEL, 2);
        c.recheck();
    }
    return true;
}

bool apply_position(RecordContext& c, const uint8_t* p)
{
    float x = read_f32(p), y = read_f32(p + 4), z = read_f32(p + 8);
    float rot_x = read_f32(p + 12), rot_y = read_f32(p + 16), heading = read_f32(p + 20);
    if (std::isnan(rot_x) || std::isnan(rot_y) || std::isnan(heading)) return false;
    int32_t area = 0;
    if (!area_find(x, y, z, &area)) return false;
    if (!rotation_in_bounds(heading)) return false;
    if (c.entity->flags & SYNC_ENTITY_VEHICLE) {
        if (!rotation_in_bounds(rot_x) || !rotation_in_bounds(rot_y)) return false;
    } else if (rot_x != 0 || rot_y != 0) {
        return false;
    }
    if (area != c.entity->area) {
        if (!validate(c, EV_VALIDATE_AREA, 1, [&] { lua_pushnumber(c.L, lua_Number(area)); })) return false;
        if (!c.applying()) return true;
        c.entity->dirty |= SYNC_DIRTY_AREA;
        c.entity->area = area;
    }
    if (!validate(c, EV_VALIDATE_POS, 3, [&] {
            lua_pushnumber(c.L, x);
            lua_pushnumber(c.L, y);
            lua_pushnumber(c.L, z);
        }))
        return false;
    if (!c.applying()) return true;
    SyncEntity* entity = c.entity;
    entity->dirty |= SYNC_DIRTY_POS;
    entity->x = x;
    entity->y = y;
    entity->z = z;
    entity->rot_x = rot_x;
    entity->rot_y = rot_y;
    entity->heading = heading;
    for (SyncEntity* ped : entity->seats) {
        if (!ped) continue;
        ped->x = x;
        ped->y = y;
        ped->z = z;
        ped->area = entity->area;
        ped->heading = -heading;
    }
    return true;
}

bool seated_ped(const SyncEntity* entity)
{
    return entity->flags & SYNC_ENTITY_PED && entity->vehicle;
}

// The record's fields; false on any error.
bool apply_fields(RecordContext& c, FieldReader& in, uint8_t mask)
{
    const uint8_t* p;
    int32_t* const counters[3] = {c.entity ? &c.entity->unacked_model : nullptr,
                                  c.entity ? &c.entity->unacked_area : nullptr,
                                  c.entity ? &c.entity->unacked_pos : nullptr};
    for (int i = 0; i < 3; i++) {
        if (!(mask & (SYNC_FIELD_MODEL_COUNT << i))) continue;
        if (!in.take(4, &p)) return false;
        if (c.applying()) *counters[i] = acknowledge(*counters[i], get_le32(p));
    }
    if (mask & SYNC_FIELD_KEY_COUNTS) {
        uint32_t length;
        if (!take_table(in, &p, &length)) return false;
        if (c.applying()) {
            if (!unpack_client_table(c.L, p, length)) return false;
            acknowledge_keys(c.L, c.entity);
        }
    }
    if (mask & SYNC_FIELD_MODEL) {
        if (!in.take(2, &p)) return false;
        if (c.applying() && c.entity->unacked_model == 0 && !apply_model(c, int32_t(get_le16(p)))) return false;
        if (c.stopped) return false;
    }
    if (mask & SYNC_FIELD_AREA) {
        if (c.applying()) return false;  // the owner never reports an area
        if (!in.take(1, &p)) return false;
        if (mask & SYNC_FIELD_POS && !in.take(POSITION_BYTES, &p)) return false;
    } else if (mask & SYNC_FIELD_POS) {
        if (!in.take(POSITION_BYTES, &p)) return false;
        if (c.applying() && c.entity->unacked_pos == 0 && !seated_ped(c.entity) && !apply_position(c, p))
            return false;
        if (c.stopped) return false;
    }
    if (mask & SYNC_FIELD_DATA) {
        uint32_t length;
        if (!take_table(in, &p, &length)) return false;
        if (c.applying()) {
            if (!unpack_client_table(c.L, p, length)) return false;
            if (!apply_data(c)) return false;
        }
        if (c.stopped) return false;
    }
    return true;
}

struct RecordResult {
    size_t consumed;  // 0: an error
    bool stopped;     // the sender is closing; nothing more is done
};

RecordResult apply_record(Server* server, SyncState* state, Player* player, const uint8_t* fields,
                          size_t remaining, uint32_t id, uint8_t mask)
{
    const EntitySlot& slot = state->slots[id];
    if (sync_slot_free(slot) || mask == 0) return {0, false};
    SyncBusy busy(state);  // records deleted by handlers stay readable until the record ends
    SyncEntity* entity = sync_entity_at(state, id);
    if (entity && (entity->owner != player || !sync_entity_alive(entity))) entity = nullptr;
    RecordContext c {server, state, player, server->lua, entity};
    FieldReader in {fields, remaining};
    bool ok = apply_fields(c, in, mask);
    return {ok ? remaining - in.left : 0, c.stopped};
}

// ClientSyncUpdate: record after record until one fails or fewer than three
// bytes are left; bytes left over kick the sender.
int handle_sync_update(Server* server, SyncState* state, Player* player, const uint8_t* payload, uint32_t length)
{
    if (length == 0) return 0;
    SyncBusy busy(state);
    size_t at = 0;
    while (length - at >= 3) {
        uint32_t id = get_le16(payload + at);
        RecordResult result = apply_record(server, state, player, payload + at + 3, length - at - 3, id,
                                           payload[at + 2]);
        if (result.stopped || player->flags & PLAYER_CLOSING) return 0;
        if (!result.consumed) break;
        at += 3 + result.consumed;
    }
    if (at != length) net_player_kick(server, player, SYNC_FAILED_REASON, server->lua);
    return 0;
}

int handle_delete_ack(SyncState* state, Player* player, const uint8_t* payload, uint32_t length)
{
    if (length != 2) return 1;
    return sync_ack_delete(state, player, get_le16(payload)) ? 0 : 1;
}

int handle_seat_request(Server* server, SyncState* state, Player* player, const uint8_t* payload, uint32_t length)
{
    if (length != 2 && length != 5) return 1;
    uint32_t ped = get_le16(payload);
    uint32_t vehicle = length == 5 ? get_le16(payload + 2) : 0;
    uint8_t seat = length == 5 ? payload[4] : SYNC_SEAT_LEAVE;
    SyncBusy busy(state);
    if (!sync_handle_seat_request(state, player, ped, vehicle, seat, server->lua)) return 1;
    if (player->flags & PLAYER_CLOSING) return 0;
    sync_send_id(player, MSG_SEAT_REPLY, ped);
    return 0;
}

int handle_seat_ack(SyncState* state, Player* player, const uint8_t* payload, uint32_t length)
{
    if (length != 2) return 1;
    return sync_ack_seat_change(state, player, get_le16(payload)) ? 0 : 1;
}

}  // namespace

size_t sync_apply_client_update(Server* server, SyncState* state, Player* player, const uint8_t* fields,
                                size_t remaining, uint32_t id, uint8_t mask)
{
    return apply_record(server, state, player, fields, remaining, id, mask).consumed;
}

bool sync_handle_seat_request(SyncState* state, Player* player, uint32_t ped_id, uint32_t vehicle_id, uint8_t seat,
                              lua_State* L)
{
    const EntitySlot& ped_slot = state->slots[ped_id];
    if (sync_slot_free(ped_slot)) return false;
    if (sync_slot_waiting(ped_slot)) return seat <= SYNC_SEAT_LEAVE;
    SyncEntity* ped = sync_entity_at(state, ped_id);
    if (!ped || !(ped->flags & SYNC_ENTITY_PED) || seat > SYNC_SEAT_LEAVE) return false;
    if (ped->owner != player) return true;
    sync_settle_seat_changes(state, ped);
    if (ped->unacked_seat == 0) {
        if (seat == SYNC_SEAT_LEAVE) return sync_ped_set_vehicle(state, ped, nullptr, SYNC_SEAT_LEAVE, L);
        const EntitySlot& vehicle_slot = state->slots[vehicle_id];
        if (sync_slot_free(vehicle_slot)) return false;
        if (sync_slot_waiting(vehicle_slot)) return true;
        SyncEntity* vehicle = sync_entity_at(state, vehicle_id);
        if (!vehicle || !(vehicle->flags & SYNC_ENTITY_VEHICLE)) return false;
        if (sync_entity_dimension(state, vehicle) != sync_entity_dimension(state, ped)) return true;
        if (!vehicle->seats[seat]) return sync_ped_set_vehicle(state, ped, vehicle, seat, L);
    }
    sync_send_id(player, MSG_SEAT_REFUSED, ped_id);
    return true;
}

bool sync_ack_seat_change(SyncState* state, Player* player, uint32_t id)
{
    const EntitySlot& slot = state->slots[id];
    if (sync_slot_free(slot)) return false;
    if (sync_slot_waiting(slot)) return true;
    SyncEntity* ped = sync_entity_at(state, id);
    if (!ped || !(ped->flags & SYNC_ENTITY_PED)) return false;
    if (ped->owner != player) return true;
    // An acknowledgement of a change the owner has not been sent yet waits
    // for the send, so that acknowledging ahead never outpaces the changes.
    sync_settle_seat_changes(state, ped);
    if (ped->unacked_seat > ped->seat_unsent)
        ped->unacked_seat--;
    else if (ped->seat_acks_early < ped->seat_unsent)
        ped->seat_acks_early++;
    return true;
}

int sync_handle_client_message(Server* server, SyncState* state, Player* player, uint8_t type,
                               const uint8_t* payload, uint32_t length)
{
    if (!state) return 1;
    switch (type) {
    case CMSG_DELETE_ACK: return handle_delete_ack(state, player, payload, length);
    case CMSG_SYNC_UPDATE: return handle_sync_update(server, state, player, payload, length);
    case CMSG_SEAT_REQUEST: return handle_seat_request(server, state, player, payload, length);
    case CMSG_SEAT_ACK: return handle_seat_ack(state, player, payload, length);
    default: return 1;
    }
}
