// Server-side entity sync: dimensions, entities and their owners, the sync
// messages to and from clients and the per-tick update.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/util.h"
#include "scripting/mods.h"
#include "scripting/pack.h"
#include "sync/areas.h"

struct Server;
struct Player;
struct Script;

constexpr uint32_t SYNC_ENTITY_IDS = 65536;
constexpr uint32_t SYNC_MAX_DIMENSIONS = 128;
constexpr uint32_t SYNC_MAX_DIMENSION_ENTITIES = 512;
constexpr size_t SYNC_OUT_BUFFER_SIZE = 1048576;
constexpr int SYNC_SEAT_COUNT = 4;
constexpr int SYNC_SEAT_LEAVE = 4;  // the seat number that means "out of the vehicle"
constexpr uint32_t SYNC_TIME_INTERVAL_MS = 1000;
constexpr const char* SYNC_FAILED_REASON = "The server failed to sync your game.";
constexpr int SYNC_PLAYER_BITS = 256;  // the bits of a PlayerSet
constexpr uint32_t SYNC_NO_ID = UINT32_MAX;
// What one player may owe in DeleteAcks. An honest client owes the deletions
// of one round trip; a burst larger than the limit (a script ending with tens
// of thousands of entities) is answered at once, though the server reads it at
// the network's share of frames per pass (all 65536 ids: about 4 s at 30 Hz,
// 128 s at 1 Hz). A player over the limit for longer than the grace, or owing
// one id for longer than the time-out, is dropped: it holds ids nobody can
// use. Both run on the player's debt clock, which stands still while its
// messages wait unread on the server's side, so that the server's own pace
// never counts against it.
constexpr uint32_t SYNC_ACK_DEBT_LIMIT = 16384;  // a quarter of the ids
constexpr uint32_t SYNC_ACK_DEBT_GRACE_MS = 15000;
constexpr uint32_t SYNC_ACK_TIMEOUT_MS = 30000;
// The clock stands only for the receive passes that reading the answers could
// take, so that a client keeping its share full of other messages does not
// stop it for good: the passes for the most it owed, times the margin (its
// ordinary messages share those passes), and a few more.
constexpr uint32_t SYNC_ACK_STAND_MARGIN = 2;
constexpr uint32_t SYNC_ACK_STAND_EXTRA = 32;

enum SyncEntityFlag : uint32_t {
    SYNC_ENTITY_PED = 0x1,
    SYNC_ENTITY_VEHICLE = 0x2,
    SYNC_ENTITY_AUTO_OWNER = 0x4,
    SYNC_ENTITY_NAMED = 0x8,
    // Held by the server only: the delete events run / the record is gone
    // and waits to be freed once the outermost operation returns.
    SYNC_ENTITY_DELETING = 0x100,
    SYNC_ENTITY_DEAD = 0x200,
};

enum SyncDirty : uint8_t {
    SYNC_DIRTY_MODEL = 0x1,
    SYNC_DIRTY_AREA = 0x2,
    SYNC_DIRTY_POS = 0x4,
};

enum SyncFieldFlag : uint8_t {
    SYNC_FIELD_MODEL = 0x01,
    SYNC_FIELD_AREA = 0x02,
    SYNC_FIELD_POS = 0x04,
    SYNC_FIELD_DATA = 0x08,
    SYNC_FIELD_MODEL_COUNT = 0x10,
    SYNC_FIELD_AREA_COUNT = 0x20,
    SYNC_FIELD_POS_COUNT = 0x40,
    SYNC_FIELD_KEY_COUNTS = 0x80,
};

// Which of an entity's tables may hold a key. A clear bit means the table is
// known to be empty, so the update never calls the interpreter for it.
enum SyncTableBit : uint8_t {
    SYNC_TABLE_DATA = 0x1,
    SYNC_TABLE_CHANGED = 0x2,
    SYNC_TABLE_OWNER_COUNTS = 0x4,
    SYNC_TABLE_PENDING = 0x8,
};

struct Dimension;

// One of an entity's tables as the update being built sends it: packed once
// and copied into every receiver's record (sync_update.cpp).
struct SyncPackedTable {
    uint64_t round = 0;  // the state's pack round it was made in; 0: none
    PackedBytes bytes;
};

struct SyncEntity {
    Player* own_player = nullptr;  // set for a player's own ped
    Script* creator = nullptr;     // the script whose end deletes it
    uint32_t id = 0;
    int data_table = -2;  // registry references
    int changed_table = -2;
    int owner_counts = -2;
    int pending_counts = -2;
    Player* owner = nullptr;
    PlayerSet refresh;  // players owed a full record
    uint32_t flags = 0;  // SyncEntityFlag bits
    int32_t model = 0;
    int32_t area = 0;
    float x = 0, y = 0, z = 0;
    float rot_x = 0, rot_y = 0, heading = 0;
    SyncEntity* vehicle = nullptr;  // a ped's vehicle
    int32_t seat = 0;               // a ped's seat in it, 0 to 3
    std::array<SyncEntity*, SYNC_SEAT_COUNT> seats {};  // a vehicle's peds
    int32_t unacked_model = 0, unacked_area = 0, unacked_pos = 0, unacked_seat = 0;
    // Of unacked_seat, the changes made since update seat_update ended,
    // which the owner cannot have received yet, and the SeatAcks that came
    // for them early: those count once the next update has sent the changes.
    uint64_t seat_update = 0;
    int32_t seat_unsent = 0, seat_acks_early = 0;
    uint32_t tick_model = 0, tick_area = 0, tick_pos = 0;
    uint8_t dirty = 0;       // SyncDirty bits
    uint8_t tables = 0;      // SyncTableBit bits
    uint32_t place = 0;      // index in its dimension's entities
    int handle_ref = -2;     // its "entity" object, made on first use
    std::string entity_name;
    size_t data_bytes = 0;   // counted size of data_table's pairs, kept by sync_entity_write_data
    bool counts_owed = false;  // the owner's update had no room for owner_counts: kept for the next
    SyncPackedTable packed_data, packed_changed, packed_counts;
};

enum DimensionState : uint8_t { DIMENSION_LIVE = 0, DIMENSION_DELETING = 1, DIMENSION_DEAD = 2 };

struct Dimension {
    std::vector<std::unique_ptr<SyncEntity>> entities;  // size is the capacity; null places are free
    Script* creator = nullptr;
    std::string dimension_name;
    uint32_t place = 0;  // index in the state's dimensions
    int handle_ref = -2;
    DimensionState state = DIMENSION_LIVE;
    uint32_t count = 0;  // entities held
    // The players' own peds of this dimension in array order, rebuilt when
    // stale: the ownership scan and the messages to the dimension's players.
    std::vector<SyncEntity*> player_peds;
    bool player_peds_stale = false;
};

// An id is free (both null), live (slot_dimension set) or waiting for
// DeleteAcks (slot_dimension null, slot_entity the waiting marker, which is
// never a record).
struct EntitySlot {
    Dimension* slot_dimension = nullptr;
    SyncEntity* slot_entity = nullptr;
    PlayerSet ack_pending;
    // While waiting: the receive pass of the deletion (the state's count) and
    // the neighbours in the state's list of waiting ids, oldest first.
    uint64_t deleted_pass = 0;
    uint32_t wait_prev = SYNC_NO_ID;
    uint32_t wait_next = SYNC_NO_ID;
};

// The DeleteAcks one player came to owe while its debt clock read clock_at,
// from the deletions of receive pass first_pass on.
struct AckBatch {
    uint64_t first_pass = 0;
    uint32_t clock_at = 0;
    uint32_t owed = 0;
};

// The DeleteAcks that one player slot owes. Its debt clock is the serving
// time (net_serving_time) in which none of its messages waited unread: the
// time after a receive pass that left some of them for the next does not
// count, nor does the time the server spent on itself.
struct AckDebt {
    uint32_t owed = 0;
    // Oldest first; the first owes ids, a later one may be spent (owed 0).
    std::deque<AckBatch> batches;
    uint32_t spent = 0;        // spent batches behind the first
    uint32_t clock = 0;        // the debt clock at the last receive pass
    bool unread = false;       // that pass left messages of the player unread
    // Since the player last owed nothing: the most it owed, and the passes
    // its clock stood.
    uint32_t peak = 0;
    uint32_t stood = 0;
    bool over = false;         // owed above the limit since over_since (debt clock)
    uint32_t over_since = 0;
};

// The sync events; their presence is cached per registry generation.
enum SyncEvent : uint8_t {
    EV_CREATE_PED,
    EV_CREATE_VEHICLE,
    EV_CREATE_ENTITY,
    EV_DELETE_PED,
    EV_DELETE_VEHICLE,
    EV_DELETE_ENTITY,
    EV_SWAP_MODEL,
    EV_SWAP_DIMENSION,
    EV_CREATE_PLAYER,
    EV_DELETE_PLAYER,
    EV_SWAP_PLAYER,
    EV_PRE_UPDATE_PED,
    EV_PRE_UPDATE_VEHICLE,
    EV_PRE_UPDATE_ENTITY,
    EV_PRE_UPDATE_DIMENSION,
    EV_POST_UPDATE_PED,
    EV_POST_UPDATE_VEHICLE,
    EV_POST_UPDATE_ENTITY,
    EV_POST_UPDATE_DIMENSION,
    EV_VALIDATE_MODEL,
    EV_VALIDATE_AREA,
    EV_VALIDATE_POS,
    EV_VALIDATE_DATA,
    SYNC_EVENT_COUNT,
};
extern const char* const SYNC_EVENT_NAMES[SYNC_EVENT_COUNT];

struct SyncState {
    Server* server = nullptr;
    std::vector<std::unique_ptr<Dimension>> dimensions;  // size is dimension_capacity
    Dimension* active_dimension = nullptr;
    Dimension* main_dimension = nullptr;
    std::unique_ptr<EntitySlot[]> slots;  // SYNC_ENTITY_IDS
    std::unique_ptr<uint8_t[]> out_buf;   // SYNC_OUT_BUFFER_SIZE
    uint32_t last_sync_time = 0;
    uint32_t dimension_count = 0;
    uint32_t ids_in_use = 0;      // live or waiting
    uint32_t waiting_ids = 0;
    uint32_t lowest_free_hint = 0;  // no free id lies below it
    uint32_t wait_oldest = SYNC_NO_ID;  // the list of waiting ids, in deletion order
    uint32_t wait_newest = SYNC_NO_ID;
    std::array<AckDebt, SYNC_PLAYER_BITS> ack_debts {};  // by player slot
    uint64_t receive_passes = 0;  // counted by the debt clocks
    uint32_t last_pass_ms = 0;    // the serving time of the last one
    // Post-update steps ended: what was queued before the last one ended
    // goes out in its send step.
    uint64_t updates_sent = 0;
    // Records deleted while an operation runs stay here until the outermost
    // one returns, so that no caller up the stack meets freed memory.
    uint32_t busy = 0;
    std::vector<std::unique_ptr<SyncEntity>> dead_entities;
    std::vector<std::unique_ptr<Dimension>> dead_dimensions;
    uint32_t events_generation = UINT32_MAX;
    uint32_t events_present = 0;  // bit per SyncEvent
    // The builds of one dimension's updates, cut short by a kick, whose
    // handlers may change any table: a table packed in a round is reused
    // for every receiver within it.
    uint64_t pack_round = 0;
    // Counters for the benchmarks and tests: records built and tables packed
    // by the steps.
    uint64_t records_built = 0;
    uint64_t tables_packed = 0;
};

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
// One record of a ClientSyncUpdate: fields points behind its 3-byte header,
// remaining counts the message's bytes from there. Returns the field bytes
// consumed, 0 for an error (the caller kicks).
size_t sync_apply_client_update(Server* server, SyncState* state, Player* player, const uint8_t* fields,
                                size_t remaining, uint32_t id, uint8_t mask);
// A SeatRequest (the 2-byte form as vehicle 0, seat 4); false drops the sender.
bool sync_handle_seat_request(SyncState* state, Player* player, uint32_t ped_id, uint32_t vehicle_id, uint8_t seat,
                              lua_State* L);
// A SeatAck; false drops the sender. It counts only for a seat change that
// has been sent to its owner.
bool sync_ack_seat_change(SyncState* state, Player* player, uint32_t id);
// Brings the ped's seat counts up to the updates sent: its changes made
// before the last update ended count as sent, and the SeatAcks that came
// early for them count now.
void sync_settle_seat_changes(const SyncState* state, SyncEntity* ped);

void sync_register_api(lua_State* L);
// Makes the active dimension follow the running script's choice (the main
// dimension when it made none or its choice is gone).
void sync_refresh_active_dimension(lua_State* L, Server* server);
// The metatables of "entity" and "dimension" (with sync on only).
void sync_register_metatables(lua_State* L);

// The pack format's entity values. The id of the live entity that the
// "entity" object at index holds; false when the entity is gone.
bool sync_entity_id(lua_State* L, int index, uint16_t* id);
// Pushes the "entity" object of the live entity with this id, or nil when sync
// is off or the id holds no entity.
void sync_push_entity_id(lua_State* L, uint16_t id);

// ---- Operations (sync.cpp). L null: quiet, no events, no handles, no tables.

// Holds the state busy: records deleted meanwhile are freed when the last
// hold goes. Every operation that runs script code takes one.
struct SyncBusy {
    SyncState* state;
    explicit SyncBusy(SyncState* s);
    ~SyncBusy();
    SyncBusy(const SyncBusy&) = delete;
    SyncBusy& operator=(const SyncBusy&) = delete;
};

// The state of the server that owns L, or null with sync off.
SyncState* sync_state_from_lua(lua_State* L);

inline bool sync_entity_alive(const SyncEntity* entity)
{
    return entity && !(entity->flags & (SYNC_ENTITY_DEAD | SYNC_ENTITY_DELETING));
}
inline bool sync_dimension_alive(const Dimension* dimension)
{
    return dimension && dimension->state == DIMENSION_LIVE;
}
// Read-only look-ups still see a record whose delete events are running: it
// is whole until its place is freed. Moves and seating ask for alive.
inline bool sync_entity_readable(const SyncEntity* entity)
{
    return entity && !(entity->flags & SYNC_ENTITY_DEAD);
}
inline bool sync_dimension_readable(const Dimension* dimension)
{
    return dimension && dimension->state != DIMENSION_DEAD;
}
// The live entity of an id, or null (free, waiting or out of range).
SyncEntity* sync_entity_at(SyncState* state, uint32_t id);
inline bool sync_slot_waiting(const EntitySlot& slot) { return !slot.slot_dimension && slot.slot_entity; }
inline bool sync_slot_free(const EntitySlot& slot) { return !slot.slot_dimension && !slot.slot_entity; }
// The dimension that holds the entity.
Dimension* sync_entity_dimension(SyncState* state, const SyncEntity* entity);
// The dimension's players' own peds, in array order.
const std::vector<SyncEntity*>& sync_dimension_player_peds(Dimension* dimension);

void sync_push_entity(lua_State* L, SyncEntity* entity);
void sync_push_dimension(lua_State* L, Dimension* dimension);

Dimension* sync_dimension_create(SyncState* state, const char* name);
void sync_dimension_delete(SyncState* state, Dimension* dimension, lua_State* L);
// Moves the entity into a free place; false (entity untouched) when full.
bool sync_dimension_add_entity(Dimension* dimension, std::unique_ptr<SyncEntity>& entity);

SyncEntity* sync_entity_create(SyncState* state, lua_State* L, const char* name, uint32_t flags);
void sync_entity_delete(SyncState* state, SyncEntity* entity, lua_State* L);
void sync_entity_set_model(Server* server, lua_State* L, SyncEntity* entity, int32_t model);
void sync_entity_set_area(SyncEntity* entity, int32_t area);
// The heading in radians; a heading that is not finite keeps the old one.
void sync_entity_set_pos(SyncEntity* entity, float x, float y, float z, float heading);
void sync_entity_set_owner(SyncEntity* entity, Player* player, lua_State* L);
bool sync_entity_set_dimension(SyncState* state, SyncEntity* entity, Dimension* dimension, lua_State* L);
// seat 0 to 3 enters; vehicle null (or seat 4 with no vehicle) leaves.
bool sync_ped_set_vehicle(SyncState* state, SyncEntity* ped, SyncEntity* vehicle, int32_t seat, lua_State* L);
bool sync_player_set_ped(Server* server, Player* player, SyncEntity* ped, lua_State* L);
int sync_on_script_destroyed(lua_State* L, void* user, uintptr_t script);

// Writes data[key] = value for the key and value at the two indices, with the
// changed table and, with an owner, the counts; keeps the table bits and
// data_bytes right.
// The one way scripts and clients change an entity's data.
void sync_entity_write_data(lua_State* L, SyncEntity* entity, int key, int value, bool count_for_owner);
// Table helpers on registry references.
void sync_table_clear(lua_State* L, int table);
bool sync_table_has_keys(lua_State* L, int table);
void sync_table_mark_all_keys(lua_State* L, int from, int to);
// Clears the ack bit of a player for an id; false when the id is not waiting.
bool sync_ack_delete(SyncState* state, Player* player, uint32_t id);
// Clears every ack bit of a player slot; ids that waited only for it are free.
void sync_forgive_acks(SyncState* state, uint32_t player_id);
// The player's debt clock now (serving time now).
uint32_t sync_debt_clock(const SyncState* state, const AckDebt& debt, uint32_t now);
// The receive passes a debt clock may stand for a player that owed peak at most.
uint32_t sync_debt_stand_passes(uint32_t peak);
// Runs the debt clocks to the receive pass that just ended, then drops the
// players that hold ids back: over the debt limit for longer than the grace,
// or owing an id for longer than the time-out. The drop frees the ids. Run at
// every pre-update step, which follows each receive pass.
void sync_drop_ack_debtors(Server* server, SyncState* state);

// Runs the event with the n arguments on the stack top and pops them; false
// when a handler vetoed. With no handler registered nothing is called.
bool sync_event_run(SyncState* state, lua_State* L, SyncEvent event, int nargs);
// Whether the event has a handler: when not, callers skip pushing arguments.
bool sync_event_wanted(SyncState* state, SyncEvent event);

// ---- Entity data as the sync sends it (sync_api.cpp)

// The most data a client may set on one entity, in counted bytes: well below
// one SyncUpdate, so that many entities at the limit still fit every
// receiver's update.
constexpr size_t SYNC_CLIENT_DATA_LIMIT = 16384;
// pack_table for entity data: an entity that is gone, as a key or a value,
// is left out as if it were nil, so data reported while it lived never makes
// a record unbuildable later.
bool sync_pack_data(lua_State* L, PackedBytes* packed, bool as_userdata);
// Counted bytes of one key and value of a data table: at least what packing
// them takes (every entry counted as a pair); 0 for a nil value.
size_t sync_data_pair_bytes(lua_State* L, int key, int value);

// ---- Messages (sync_update.cpp)

// The listing of one dimension for one player; with the state, the id lists
// of every dimension first.
void sync_send_listing(SyncState* state, Dimension* dimension, Player* player);
void sync_send_ids_by_type(Dimension* dimension, Player* player, uint8_t type);
void sync_send_vehicle_seats(Dimension* dimension, Player* player);
// One message to every sync player / to every player of the dimension.
void sync_send_to_all(SyncState* state, uint8_t type, const void* payload, size_t length);
void sync_send_to_dimension(Dimension* dimension, uint8_t type, const void* payload, size_t length,
                            const Player* except = nullptr);
void sync_send_id(Player* player, uint8_t type, uint32_t id);
