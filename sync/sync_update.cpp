// What the entity sync sends: the id lists and listings, and the two steps
// around the scripts of every tick (automatic ownership before, SyncTime and
// one SyncUpdate per player after). The updates are built in the state's one
// output buffer; an entity that did not change costs no allocation and no
// interpreter call, and a table that goes to many players is packed once.
#include <bit>
#include <cmath>
#include <cstring>

#include "core/server.h"
#include "core/util.h"
#include "net/network.h"
#include "scripting/pack.h"
#include "sync/sync.h"

namespace {

constexpr int IDS_PER_MESSAGE = 128;
constexpr size_t VEHICLE_SEATS_FLUSH = 1008;
constexpr float OWNERSHIP_RANGE_SQUARED = 14400.0f;  // 120 units
constexpr float OWNER_KEEP_MARGIN = 1.0f;
constexpr float OWNER_KEEP_RATIO = 0.8f;
// The largest payload whose frame still fits a player's send buffer.
constexpr size_t UPDATE_PAYLOAD_LIMIT = NET_BUFFER_SIZE - NET_FRAME_HEADER;

// Gathers u16 ids and sends them in messages of at most 128.
struct IdBatch {
    Player* player;
    uint8_t type;
    uint8_t bytes[IDS_PER_MESSAGE * 2];
    int count = 0;

    IdBatch(Player* p, uint8_t t) : player(p), type(t) {}
    void add(uint32_t id)
    {
        put_le16(bytes + count * 2, static_cast<uint16_t>(id));
        if (++count == IDS_PER_MESSAGE) flush();
    }
    void flush()
    {
        if (count) net_queue_message(player, type, bytes, size_t(count) * 2);
        count = 0;
    }
};

// The fields of a full record besides its data table: header, model, area,
// position and rotation, the owner's three counters.
constexpr size_t RECORD_FIELDS_MAX = 3 + 2 + 1 + 24 + 12;

// One SyncUpdate payload being built in the output buffer. Data tables go in
// only up to data_room: the frame, or the room left in the player's send
// buffer when that is less. What does not fit waits for a later update.
struct UpdateBuild {
    uint8_t* buf;
    size_t data_room;
    size_t len = 0;
    bool failed = false;

    bool put(const void* data, size_t n)
    {
        if (failed || n > UPDATE_PAYLOAD_LIMIT - len) return !(failed = true);
        memcpy(buf + len, data, n);
        len += n;
        return true;
    }
    void put_u32(uint32_t value)
    {
        uint8_t bytes[4];
        put_le32(bytes, value);
        put(bytes, 4);
    }
};

}  // namespace

// Sending -----------------------------------------------------------------------

void sync_send_to_all(SyncState* state, uint8_t type, const void* payload, size_t length)
{
    for (size_t d = 0; d < state->dimensions.size(); d++)
        if (Dimension* dimension = state->dimensions[d].get())
            sync_send_to_dimension(dimension, type, payload, length);
}

void sync_send_to_dimension(Dimension* dimension, uint8_t type, const void* payload, size_t length,
                            const Player* except)
{
    for (SyncEntity* ped : sync_dimension_player_peds(dimension))
        if (ped->own_player != except) net_queue_message(ped->own_player, type, payload, length);
}

static bool has_type(const SyncEntity* entity, uint8_t type)
{
    switch (type) {
    case MSG_ENTITY_IDS_PED: return entity->flags & SYNC_ENTITY_PED;
    case MSG_ENTITY_IDS_VEHICLE: return entity->flags & SYNC_ENTITY_VEHICLE;
    default: return !(entity->flags & (SYNC_ENTITY_PED | SYNC_ENTITY_VEHICLE));
    }
}

void sync_send_ids_by_type(Dimension* dimension, Player* player, uint8_t type)
{
    IdBatch batch(player, type);
    for (auto& entity : dimension->entities)
        if (entity && has_type(entity.get(), type)) batch.add(entity->id);
    batch.flush();
}

void sync_send_vehicle_seats(Dimension* dimension, Player* player)
{
    uint8_t bytes[VEHICLE_SEATS_FLUSH + 32];
    size_t len = 0;
    auto put_u16 = [&](uint32_t value) {
        put_le16(bytes + len, static_cast<uint16_t>(value));
        len += 2;
    };
    for (auto& vehicle : dimension->entities) {
        if (!vehicle || !(vehicle->flags & SYNC_ENTITY_VEHICLE)) continue;
        bool occupied = false;
        for (SyncEntity* ped : vehicle->seats) occupied |= ped != nullptr;
        if (!occupied) continue;
        put_u16(vehicle->id);
        for (int seat = 0; seat < SYNC_SEAT_COUNT; seat++) {
            if (!vehicle->seats[seat]) continue;
            put_u16(vehicle->seats[seat]->id);
            bytes[len++] = uint8_t(seat);
        }
        put_u16(0);
        bytes[len++] = SYNC_SEAT_LEAVE;
        if (len >= VEHICLE_SEATS_FLUSH) {
            net_queue_message(player, MSG_VEHICLE_SEATS, bytes, len);
            len = 0;
        }
    }
    if (len) net_queue_message(player, MSG_VEHICLE_SEATS, bytes, len);
}

void sync_send_listing(SyncState* state, Dimension* dimension, Player* player)
{
    if (state)
        for (size_t d = 0; d < state->dimensions.size(); d++)
            if (Dimension* each = state->dimensions[d].get())
                for (uint8_t type : {MSG_ENTITY_IDS_PED, MSG_ENTITY_IDS_VEHICLE, MSG_ENTITY_IDS_OTHER})
                    sync_send_ids_by_type(each, player, type);
    IdBatch batch(player, MSG_ENTITIES_IN_DIMENSION);
    for (auto& entity : dimension->entities)
        if (entity) batch.add(entity->id);
    batch.flush();
    sync_send_vehicle_seats(dimension, player);
    for (auto& entity : dimension->entities)
        if (entity && entity->owner == player) sync_send_id(player, MSG_OWNERSHIP_GAINED, entity->id);
    for (auto& entity : dimension->entities)
        if (entity) player_set_add(&entity->refresh, static_cast<int>(player->id));
}

// Debts -----------------------------------------------------------------------------

static void drop_debtor(Server* server, SyncState* state, uint32_t player_id)
{
    Player* player = server->network ? net_player_at(server->network.get(), player_id) : nullptr;
    if (player) net_player_drop(server, player, DROP_TIMED_OUT);
    // The drop took the player out of the sync; a slot that is gone owes nothing either.
    sync_forgive_acks(state, player_id);
}

uint32_t sync_debt_stand_passes(uint32_t peak)
{
    const uint32_t frames = NET_FRAMES_PER_STEP;
    uint32_t reading = (peak + frames - 1) / frames;
    return reading * SYNC_ACK_STAND_MARGIN + SYNC_ACK_STAND_EXTRA;
}

// A pass that left a player's messages unread stops its clock until the next:
// what waits then is the server's to read, not the player's to send. Once the
// clock has stood for as long as reading its answers could take, what still
// waits is the player's own flood, and the clock runs.
static void run_debt_clocks(Server* server, SyncState* state, uint32_t now)
{
    Network* network = server->network.get();
    for (uint32_t player_id = 0; player_id < SYNC_PLAYER_BITS; player_id++) {
        AckDebt& debt = state->ack_debts[player_id];
        debt.clock = sync_debt_clock(state, debt, now);
        Player* player = network ? net_player_at(network, player_id) : nullptr;
        debt.unread = player && net_player_unread(player) && debt.stood < sync_debt_stand_passes(debt.peak);
        if (debt.unread && debt.owed) debt.stood++;
    }
    state->last_pass_ms = now;
    state->receive_passes++;
}

static bool debt_overdue(AckDebt& debt)
{
    if (debt.owed && debt.clock - debt.batches.front().clock_at >= SYNC_ACK_TIMEOUT_MS) return true;
    if (debt.owed <= SYNC_ACK_DEBT_LIMIT) {
        debt.over = false;
    } else if (!debt.over) {
        debt.over = true;
        debt.over_since = debt.clock;
    } else if (debt.clock - debt.over_since >= SYNC_ACK_DEBT_GRACE_MS) {
        return true;
    }
    return false;
}

void sync_drop_ack_debtors(Server* server, SyncState* state)
{
    run_debt_clocks(server, state, net_serving_time(server));
    for (uint32_t player_id = 0; player_id < SYNC_PLAYER_BITS; player_id++)
        if (debt_overdue(state->ack_debts[player_id])) drop_debtor(server, state, player_id);
}

// Pre-update ---------------------------------------------------------------------

static float squared_distance(const SyncEntity* a, const SyncEntity* b)
{
    float dx = a->x - b->x, dy = a->y - b->y, dz = a->z - b->z;
    return dx * dx + dy * dy + dz * dz;
}

// The player whose ped, in the same area, is nearest and within range; ties
// go to the earlier ped in the dimension's array.
static SyncEntity* nearest_player_ped(Dimension* dimension, const SyncEntity* entity, float* squared)
{
    SyncEntity* best = nullptr;
    float best_squared = OWNERSHIP_RANGE_SQUARED;
    for (SyncEntity* ped : sync_dimension_player_peds(dimension)) {
        if (ped->area != entity->area) continue;
        float d = squared_distance(ped, entity);
        if (d < best_squared) {
            best = ped;
            best_squared = d;
        }
    }
    *squared = best_squared;
    return best;
}

// The current owner stays unless the candidate is clearly nearer: by a unit
// and by a fifth of the distance. Comparisons with NaN keep the owner.
static bool candidate_takes_over(float candidate, float owner)
{
    return owner != 0.0f && owner - candidate >= OWNER_KEEP_MARGIN && candidate / owner <= OWNER_KEEP_RATIO;
}

static void choose_owner(Dimension* dimension, SyncEntity* entity, lua_State* L)
{
    if (entity->flags & SYNC_ENTITY_VEHICLE) {
        for (SyncEntity* ped : entity->seats) {
            if (!ped || !ped->own_player) continue;
            if (entity->owner != ped->own_player) sync_entity_set_owner(entity, ped->own_player, L);
            return;
        }
    }
    float squared = 0;
    SyncEntity* candidate = nearest_player_ped(dimension, entity, &squared);
    if (!candidate) {
        if (entity->owner) sync_entity_set_owner(entity, nullptr, L);
        return;
    }
    Player* owner = entity->owner;
    if (owner == candidate->own_player) return;
    if (owner && owner->own_ped) {
        float owner_distance = std::sqrt(squared_distance(owner->own_ped, entity));
        if (!candidate_takes_over(std::sqrt(squared), owner_distance)) return;
    }
    sync_entity_set_owner(entity, candidate->own_player, L);
}

static bool any_entity_event(SyncState* state, SyncEvent ped, SyncEvent vehicle, SyncEvent entity)
{
    return sync_event_wanted(state, ped) || sync_event_wanted(state, vehicle) || sync_event_wanted(state, entity);
}

// Runs the ped or vehicle event, then the entity event, while it lives.
static void fire_typed_events(SyncState* state, lua_State* L, SyncEntity* entity, SyncEvent ped_event,
                              SyncEvent vehicle_event, SyncEvent entity_event)
{
    SyncEvent typed = entity->flags & SYNC_ENTITY_PED       ? ped_event
                      : entity->flags & SYNC_ENTITY_VEHICLE ? vehicle_event
                                                            : SYNC_EVENT_COUNT;
    for (SyncEvent event : {typed, entity_event}) {
        if (event == SYNC_EVENT_COUNT || !sync_entity_alive(entity) || !sync_event_wanted(state, event)) continue;
        if (!lua_checkstack(L, 4)) continue;
        sync_push_entity(L, entity);
        sync_event_run(state, L, event, 1);
    }
}

static void fire_dimension_event(SyncState* state, lua_State* L, Dimension* dimension, SyncEvent event)
{
    if (!sync_dimension_alive(dimension) || !sync_event_wanted(state, event)) return;
    if (!lua_checkstack(L, 4)) return;
    sync_push_dimension(L, dimension);
    sync_event_run(state, L, event, 1);
}

void sync_pre_update(Server* server, SyncState* state)
{
    lua_State* L = server->lua;
    sync_drop_ack_debtors(server, state);
    SyncBusy busy(state);
    // Handlers may add or free places: sizes are read afresh at every step.
    for (size_t d = 0; d < state->dimensions.size(); d++) {
        Dimension* dimension = state->dimensions[d].get();
        if (!sync_dimension_alive(dimension)) continue;
        for (size_t i = 0; i < dimension->entities.size() && sync_dimension_alive(dimension); i++) {
            SyncEntity* entity = dimension->entities[i].get();
            if (!sync_entity_alive(entity)) continue;
            if (entity->flags & SYNC_ENTITY_AUTO_OWNER) choose_owner(dimension, entity, L);
            if (any_entity_event(state, EV_PRE_UPDATE_PED, EV_PRE_UPDATE_VEHICLE, EV_PRE_UPDATE_ENTITY))
                fire_typed_events(state, L, entity, EV_PRE_UPDATE_PED, EV_PRE_UPDATE_VEHICLE, EV_PRE_UPDATE_ENTITY);
        }
        fire_dimension_event(state, L, dimension, EV_PRE_UPDATE_DIMENSION);
    }
}

// Post-update --------------------------------------------------------------------

// Appends a u32 length and the packed bytes. A table past the data room is
// left out (false) for a later update, unless no update could ever hold it;
// that fails the build.
static bool append_packed(UpdateBuild* build, const PackedBytes& packed)
{
    size_t field = 4 + packed.size;
    bool fits_room = field <= build->data_room && build->len <= build->data_room - field;
    bool fits_any = field <= UPDATE_PAYLOAD_LIMIT - RECORD_FIELDS_MAX;
    if (!fits_room && fits_any) return false;
    build->put_u32(static_cast<uint32_t>(packed.size));
    return build->put(packed.data.get(), packed.size);
}

// Packs the table on the stack top (popped); false when it cannot be packed.
static bool pack_on_top(SyncState* state, lua_State* L, PackedBytes* packed)
{
    state->tables_packed++;
    if (sync_pack_data(L, packed, false)) return true;
    lua_pop(L, 1);
    return false;
}

// Appends the table of a registry reference, packed once per pack round: the
// first receiver that needs it packs it, the others copy its bytes. Whether
// it fits a receiver's room is then a matter of its known size.
static bool append_table(SyncState* state, UpdateBuild* build, lua_State* L, SyncPackedTable* packed, int table)
{
    if (build->failed) return false;
    if (packed->round != state->pack_round) {
        packed->bytes = {};
        lua_rawgeti(L, LUA_REGISTRYINDEX, table);
        if (!pack_on_top(state, L, &packed->bytes)) {
            packed->round = 0;
            build->failed = true;
            return false;
        }
        packed->round = state->pack_round;
    }
    return append_packed(build, packed->bytes);
}

// Appends the table on the stack top (popped), which only this receiver gets.
static bool append_table_on_top(SyncState* state, UpdateBuild* build, lua_State* L)
{
    if (build->failed) {
        lua_pop(L, 1);
        return false;
    }
    PackedBytes packed;
    if (!pack_on_top(state, L, &packed)) {
        build->failed = true;
        return false;
    }
    return append_packed(build, packed);
}

// Frees what the entity's tables were packed to.
static void release_packed(SyncEntity* entity)
{
    for (SyncPackedTable* packed : {&entity->packed_data, &entity->packed_changed, &entity->packed_counts})
        if (packed->round) *packed = {};
}

// The owner's view of the changed keys: only those a script changed, which
// count in owner_counts; its own changes are not echoed back. Pushes the
// table, or nothing and false when no key qualifies.
static bool push_owner_changes(lua_State* L, const SyncEntity* entity)
{
    if (!(entity->tables & SYNC_TABLE_OWNER_COUNTS)) return false;
    lua_newtable(L);
    int result = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->owner_counts);
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->changed_table);
    bool any = false;
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pushvalue(L, -2);
        lua_rawget(L, result + 1);
        bool counted = lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) != 0;
        lua_pop(L, 1);
        if (counted) {
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, result);
            any = true;
        } else {
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 2);
    if (!any) lua_pop(L, 1);
    return any;
}

static void put_position(UpdateBuild* build, const SyncEntity* entity)
{
    float values[6] = {entity->x, entity->y, entity->z, entity->rot_x, entity->rot_y, entity->heading};
    uint8_t bytes[24];
    memcpy(bytes, values, sizeof bytes);  // the wire is little-endian IEEE singles, as this machine
    build->put(bytes, sizeof bytes);
}

// Appends the record of entity for player; leaves nothing when it would be empty.
static void build_record(SyncState* state, UpdateBuild* build, lua_State* L, SyncEntity* entity, Player* player)
{
    size_t start = build->len;
    uint8_t header[3] = {};
    if (!build->put(header, 3)) return;
    bool is_owner = entity->owner == player;
    int slot = static_cast<int>(player->id);
    uint8_t mask = 0;
    bool full = player_set_test(&entity->refresh, slot);
    if (full) player_set_remove(&entity->refresh, slot);
    bool send_model = full || (entity->dirty & SYNC_DIRTY_MODEL && (!is_owner || entity->tick_model));
    bool send_area = full || (entity->dirty & SYNC_DIRTY_AREA && (!is_owner || entity->tick_area));
    bool send_pos = full || (entity->dirty & SYNC_DIRTY_POS && (!is_owner || entity->tick_pos));
    if (send_model) {
        uint8_t bytes[2];
        put_le16(bytes, static_cast<uint16_t>(entity->model));
        build->put(bytes, 2);
        mask |= SYNC_FIELD_MODEL;
    }
    if (send_area) {
        uint8_t byte = uint8_t(entity->area);
        build->put(&byte, 1);
        mask |= SYNC_FIELD_AREA;
    }
    if (send_pos) {
        put_position(build, entity);
        mask |= SYNC_FIELD_POS;
    }
    // Data that waits is sent whole in a full record of a later update.
    bool sent = false, due = false;
    if (full) {
        due = entity->tables & SYNC_TABLE_DATA;
        sent = due && append_table(state, build, L, &entity->packed_data, entity->data_table);
    } else if (entity->tables & SYNC_TABLE_CHANGED) {
        if (!is_owner) {
            due = true;
            sent = append_table(state, build, L, &entity->packed_changed, entity->changed_table);
        } else if (push_owner_changes(L, entity)) {
            due = true;
            sent = append_table_on_top(state, build, L);
        }
    }
    if (sent) mask |= SYNC_FIELD_DATA;
    if (due && !sent && !build->failed) player_set_add(&entity->refresh, slot);
    const uint32_t counters[3] = {entity->tick_model, entity->tick_area, entity->tick_pos};
    for (int i = 0; i < 3; i++) {
        if (!counters[i]) continue;
        mask |= uint8_t(SYNC_FIELD_MODEL_COUNT << i);
        if (is_owner) build->put_u32(counters[i]);
    }
    // Others may do without the counts when the update is full; the owner
    // must get them to acknowledge them, so they are kept for its next update.
    if (entity->tables & SYNC_TABLE_OWNER_COUNTS) {
        if (append_table(state, build, L, &entity->packed_counts, entity->owner_counts))
            mask |= SYNC_FIELD_KEY_COUNTS;
        else if (is_owner && !build->failed)
            entity->counts_owed = true;
    }
    if (build->failed) return;
    if (!mask) {
        build->len = start;
        return;
    }
    put_le16(build->buf + start, static_cast<uint16_t>(entity->id));
    build->buf[start + 2] = mask;
    state->records_built++;
}

// Builds and queues the player's SyncUpdate; false when the build failed.
static bool send_update(SyncState* state, lua_State* L, Dimension* dimension, Player* player)
{
    size_t send_room = size_t(NET_BUFFER_SIZE - net_send_queued(player));
    size_t data_room = send_room > NET_FRAME_HEADER ? send_room - NET_FRAME_HEADER : 0;
    UpdateBuild build {state->out_buf.get(), data_room < UPDATE_PAYLOAD_LIMIT ? data_room : UPDATE_PAYLOAD_LIMIT};
    for (size_t i = 0; i < dimension->entities.size() && !build.failed; i++)
        if (SyncEntity* entity = dimension->entities[i].get()) build_record(state, &build, L, entity, player);
    if (build.failed) return false;
    if (build.len) net_queue_message(player, MSG_SYNC_UPDATE, build.buf, build.len);
    return true;
}

static void reset_tick_marks(lua_State* L, SyncEntity* entity)
{
    // Most entities have nothing to reset: leave their memory untouched.
    if (!(entity->tick_model | entity->tick_area | entity->tick_pos) &&
        !(entity->dirty & (SYNC_DIRTY_MODEL | SYNC_DIRTY_AREA)) &&
        !(entity->tables & (SYNC_TABLE_OWNER_COUNTS | SYNC_TABLE_CHANGED)))
        return;
    entity->tick_model = entity->tick_area = entity->tick_pos = 0;
    entity->dirty &= ~(SYNC_DIRTY_MODEL | SYNC_DIRTY_AREA);
    if (entity->tables & SYNC_TABLE_CHANGED) sync_table_clear(L, entity->changed_table);
    entity->tables &= ~SYNC_TABLE_CHANGED;
    if (entity->counts_owed) {
        entity->counts_owed = false;
        return;
    }
    if (entity->tables & SYNC_TABLE_OWNER_COUNTS) sync_table_clear(L, entity->owner_counts);
    entity->tables &= ~SYNC_TABLE_OWNER_COUNTS;
}

static void send_time(Server* server, SyncState* state)
{
    uint32_t now = server->elapsed_ms;
    if (now - state->last_sync_time < SYNC_TIME_INTERVAL_MS) return;
    uint8_t bytes[4];
    put_le32(bytes, now);
    sync_send_to_all(state, MSG_SYNC_TIME, bytes, 4);
    state->last_sync_time = now;
}

static void update_dimension(Server* server, SyncState* state, lua_State* L, Dimension* dimension)
{
    bool events = any_entity_event(state, EV_POST_UPDATE_PED, EV_POST_UPDATE_VEHICLE, EV_POST_UPDATE_ENTITY);
    for (size_t i = 0; events && i < dimension->entities.size() && sync_dimension_alive(dimension); i++)
        if (SyncEntity* entity = dimension->entities[i].get(); sync_entity_alive(entity))
            fire_typed_events(state, L, entity, EV_POST_UPDATE_PED, EV_POST_UPDATE_VEHICLE, EV_POST_UPDATE_ENTITY);
    // A kick during the builds deletes the kicked player's ped and runs its
    // handlers, which may even delete this dimension, and may change any
    // table: the tables packed before it are not used after it.
    state->pack_round++;
    for (size_t i = 0; i < dimension->entities.size() && sync_dimension_alive(dimension); i++) {
        SyncEntity* ped = dimension->entities[i].get();
        if (!sync_entity_alive(ped) || !ped->own_player) continue;
        Player* player = ped->own_player;
        if (send_update(state, L, dimension, player)) continue;
        net_player_kick(server, player, SYNC_FAILED_REASON, L);
        state->pack_round++;
    }
    if (!sync_dimension_alive(dimension)) return;
    for (auto& entity : dimension->entities) {
        if (!entity) continue;
        release_packed(entity.get());
        reset_tick_marks(L, entity.get());
    }
    fire_dimension_event(state, L, dimension, EV_POST_UPDATE_DIMENSION);
}

void sync_post_update(Server* server, SyncState* state)
{
    lua_State* L = server->lua;
    SyncBusy busy(state);
    send_time(server, state);
    for (size_t d = 0; d < state->dimensions.size(); d++) {
        Dimension* dimension = state->dimensions[d].get();
        if (sync_dimension_alive(dimension)) update_dimension(server, state, L, dimension);
    }
    state->updates_sent++;
}
