// An in-process server with "use_sync" on: a real interpreter, fake player
// slots in the network record and their send buffers decoded into typed
// messages. Test-only script functions (named T...) drive the operations.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/network.h"
#include "scripting/pack.h"
#include "sync/sync.h"
#include "tests/unit/runtime_fixture.h"

// One frame taken from a send buffer.
struct SyncMessage {
    // Taken from the fifth byte of the frame; the four before it hold the length.
    uint8_t type = 0;
    std::vector<uint8_t> payload;

    // Little-endian: the bytes 2C 01 give 300. Nothing is bounds-checked, so at + 1 must lie
    // inside the payload.
    uint32_t u16(size_t at) const { return payload[at] | uint32_t(payload[at + 1]) << 8; }
    // Joins two u16 reads, low half first: E1 10 00 00 gives 0x10E1 = 4321.
    uint32_t u32(size_t at) const { return u16(at) | u16(at + 2) << 16; }
    // Reads the whole payload as 16-bit ids. Testing i + 1 rather than size() - 1 keeps an empty
    // payload from wrapping around; a trailing odd byte is ignored.
    std::vector<uint32_t> ids() const
    {
        std::vector<uint32_t> out;
        for (size_t i = 0; i + 1 < payload.size(); i += 2) out.push_back(u16(i));
        return out;
    }
};

// One record of a SyncUpdate.
struct SyncRecord {
    uint32_t id = 0;
    // SYNC_FIELD_ bits. A field whose bit is clear keeps its zero default, so look here before
    // trusting a zero.
    uint8_t mask = 0;
    uint32_t model = 0;
    uint32_t area = 0;
    float pos[6] = {};
    // Still packed, without the length prefix; table_text() turns it into text.
    std::vector<uint8_t> data;
    // Indexed by the shift from SYNC_FIELD_MODEL_COUNT: 0 counts model changes and 2 position
    // changes.
    uint32_t counters[3] = {};
    // Tells a counter that was sent as 0 from one whose bit was set but whose value was withheld
    // from a non-owner.
    bool counter_values = false;
    std::vector<uint8_t> counts;
};

// Splits a SyncUpdate payload into records; false when it is malformed.
// owns(id) tells whether the receiver owns the entity: only then do the
// counters carry values.
template <class Owns>
bool decode_sync_update(const std::vector<uint8_t>& p, std::vector<SyncRecord>* out, Owns&& owns)
{
    size_t at = 0;
    // at never passes p.size(), because each advance is checked first, so this subtraction cannot
    // wrap, however large a length n was read from the payload.
    auto need = [&](size_t n) { return p.size() - at >= n; };
    // The caller must have checked need(4).
    auto u32 = [&]() {
        uint32_t v = p[at] | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
        at += 4;
        return v;
    };
    // A 32-bit length followed by that many bytes, so a table of 5 bytes takes 9. Both parts are
    // checked before they are read.
    auto table = [&](std::vector<uint8_t>* bytes) {
        if (!need(4)) return false;
        uint32_t n = u32();
        if (!need(n)) return false;
        bytes->assign(p.begin() + at, p.begin() + at + n);
        at += n;
        return true;
    };
    // Records follow each other without a count, so a good payload ends exactly where a record
    // ends. An empty one is valid and adds nothing. After a failure, *out keeps the records
    // decoded before it.
    while (at < p.size()) {
        if (!need(3)) return false;
        SyncRecord r;
        r.id = p[at] | uint32_t(p[at + 1]) << 8;
        r.mask = p[at + 2];
        at += 3;
        // The fields carry no tags, only the mask says which are present. The order of these
        // blocks is therefore the wire order and must not change on its own.
        if (r.mask & SYNC_FIELD_MODEL) {
            if (!need(2)) return false;
            r.model = p[at] | uint32_t(p[at + 1]) << 8;
            at += 2;
        }
        if (r.mask & SYNC_FIELD_AREA) {
            if (!need(1)) return false;
            r.area = p[at++];
        }
        if (r.mask & SYNC_FIELD_POS) {
            if (!need(24)) return false;
            // Copied bytewise because the floats may start at an unaligned offset.
            memcpy(r.pos, &p[at], 24);
            at += 24;
        }
        // & binds tighter than &&, so table() runs, and moves at, only when the bit is set.
        if (r.mask & SYNC_FIELD_DATA && !table(&r.data)) return false;
        bool owner_values = owns(r.id);
        for (int i = 0; i < 3; i++) {
            // The three count bits are adjacent. A non-owner gets the bits without the values, so
            // nothing may be consumed for it here; reading four bytes would eat into the key
            // counts or the next record.
            if (!(r.mask & (SYNC_FIELD_MODEL_COUNT << i)) || !owner_values) continue;
            if (!need(4)) return false;
            r.counters[i] = u32();
            r.counter_values = true;
        }
        // Unlike the counters above, the key counts are read whoever owns the entity.
        if (r.mask & SYNC_FIELD_KEY_COUNTS && !table(&r.counts)) return false;
        out->push_back(std::move(r));
    }
    return true;
}

class SyncFixture : public RuntimeFixture {
protected:
    // Both are borrowed from smart pointers inside the server and are null until SetUp() has run.
    Network* network = nullptr;
    SyncState* state = nullptr;

    // Written in the constructor so that the configuration is in place before SetUp() runs.
    SyncFixture() { server.dir().write("zunconfig.ini", test_config(free_port(), "console_no_input: true\nuse_sync: true\n")); }

    void SetUp() override
    {
        // A fixed seed makes whatever draws on rand() repeat from run to run.
        srand(12345);
        RuntimeFixture::SetUp();
        network = server.server()->network.get();
        ASSERT_NE(network, nullptr);
        if (!network->sync) network->sync = sync_state_create(server.server());
        state = network->sync.get();
        ASSERT_NE(state, nullptr);
        register_test_functions();
    }

    // The check reads the server's state, so it has to come before the base class tears down. It
    // thereby follows each test of this fixture.
    void TearDown() override
    {
        check_consistency();
        RuntimeFixture::TearDown();
    }

    // A connected, in-game player in slot.
    Player* join(int slot)
    {
        Player* player = &network->slots[slot];
        // Assigned, not or-ed, so flags left from an earlier use of the slot are dropped.
        player->flags = PLAYER_IN_USE | PLAYER_CONNECTED | PLAYER_IN_GAME;
        player->id = static_cast<uint32_t>(slot);
        snprintf(player->name, sizeof player->name, "p%d", slot);
        return player;
    }
    Player* ready(int slot)
    {
        Player* player = join(slot);
        // EXPECT rather than ASSERT: the fatal form returns without a value and does not compile
        // in a function that returns one.
        EXPECT_TRUE(sync_player_create(server.server(), state, player));
        return player;
    }
    // What a kick does to the sync: the Kick frame, leaving the sync.
    void kick(Player* player)
    {
        net_queue_message(player, MSG_KICK, SYNC_FAILED_REASON, strlen(SYNC_FAILED_REASON) + 1);
        player->flags &= ~PLAYER_IN_GAME;
        sync_player_remove(server.server(), state, player);
    }
    // Whether net_player_kick is the real one (it queues a Kick frame).
    bool kick_available()
    {
        // Borrows the last slot, which must not be in use by the calling test.
        Player* probe = join(network->slot_count - 1);
        net_player_kick(server.server(), probe, "probe", L);
        bool queued = probe->send_len > 0;
        sync_player_remove(server.server(), state, probe);
        // Wipes the slot, flags included, so that the probe does not count as an in-game player in
        // the next update.
        memset(probe, 0, sizeof(Player));
        return queued;
    }

    // The frames queued for the player since the last call.
    std::vector<SyncMessage> take(Player* player)
    {
        std::vector<SyncMessage> out;
        int32_t at = 0;
        // Walks the frames by their own length fields and stops when less than a header is left.
        while (player->send_len - at >= NET_FRAME_HEADER) {
            uint8_t* frame = player->send_buf + at;
            // The length covers the whole frame, header included: the payload ends at frame +
            // length, and the next frame starts there.
            uint32_t length = frame[0] | uint32_t(frame[1]) << 8 | uint32_t(frame[2]) << 16 | uint32_t(frame[3]) << 24;
            SyncMessage message;
            message.type = frame[4];
            message.payload.assign(frame + NET_FRAME_HEADER, frame + length);
            out.push_back(std::move(message));
            at += static_cast<int32_t>(length);
        }
        // Fails if a partial frame is left or a length runs past the queued bytes.
        EXPECT_EQ(at, player->send_len);
        player->send_len = 0;
        return out;
    }
    static std::vector<int> types(const std::vector<SyncMessage>& messages)
    {
        std::vector<int> out;
        for (const SyncMessage& m : messages) out.push_back(m.type);
        return out;
    }
    // Returns the first match as a pointer into messages. To read through it, keep the vector in a
    // variable; with a temporary, as in find(take(a), type), only the comparison with null is
    // good.
    static const SyncMessage* find(const std::vector<SyncMessage>& messages, uint8_t type)
    {
        for (const SyncMessage& m : messages)
            if (m.type == type) return &m;
        return nullptr;
    }
    // The records of the SyncUpdate in messages sent to player (none: empty).
    std::vector<SyncRecord> records(const std::vector<SyncMessage>& messages, const Player* player)
    {
        std::vector<SyncRecord> out;
        // Asks for the owner now, not at the time of sending. Decode before changing owners, or
        // the counters will be misread.
        auto owns = [&](uint32_t id) {
            SyncEntity* entity = sync_entity_at(state, id);
            return entity && entity->owner == player;
        };
        for (const SyncMessage& m : messages)
            if (m.type == MSG_SYNC_UPDATE) EXPECT_TRUE(decode_sync_update(m.payload, &out, owns));
        return out;
    }
    // Returns a copy, so it can be called on a temporary list.
    static std::optional<SyncRecord> record_of(const std::vector<SyncRecord>& records, uint32_t id)
    {
        for (const SyncRecord& r : records)
            if (r.id == id) return r;
        return std::nullopt;
    }
    // A packed table as sorted "key=value" text.
    std::string table_text(const std::vector<uint8_t>& bytes)
    {
        if (!pack_unpack(L, bytes.data(), bytes.size())) {
            // A failed unpack leaves one value on the stack too; a good one is consumed by
            // lua_setglobal below.
            lua_pop(L, 1);
            return "(corrupt)";
        }
        lua_setglobal(L, "_unpacked");
        // pairs() has no fixed order, so the lines are sorted: {b = 1, a = 1} always reads
        // "a=1,b=1".
        EXPECT_EQ(run("local t = {} for k, v in pairs(_unpacked) do table.insert(t, tostring(k) .. '=' .. "
                      "tostring(v)) end table.sort(t) _text = table.concat(t, ',')"),
                  "");
        lua_getglobal(L, "_text");
        // Copied before the pop, after which Lua may collect the string.
        std::string text = lua_tostring(L, -1);
        lua_pop(L, 1);
        return text;
    }

    void pre() { sync_pre_update(server.server(), state); }
    void post() { sync_post_update(server.server(), state); }

    // Creation uses the active dimension, so it is switched for the call and then set to main, not
    // to whatever was active before. Returns null when the entity is refused, for example because
    // the dimension is full.
    SyncEntity* create(uint32_t flags, Dimension* in = nullptr)
    {
        if (in) state->active_dimension = in;
        SyncEntity* entity = sync_entity_create(state, L, nullptr, flags);
        state->active_dimension = state->main_dimension;
        return entity;
    }
    void place(SyncEntity* entity, float x, float y, float z, int32_t area = 0)
    {
        sync_entity_set_area(entity, area);
        sync_entity_set_pos(entity, x, y, z, 0);
    }

    // Every live id sits in its dimension, every own-ped link runs both ways.
    void check_consistency()
    {
        uint32_t live = 0, waiting = 0;
        // Each id is live, waiting for acknowledgements of its deletion, or free. Live and waiting
        // ids together must make up ids_in_use.
        for (uint32_t id = 0; id < SYNC_ENTITY_IDS; id++) {
            EntitySlot& slot = state->slots[id];
            if (sync_slot_waiting(slot)) waiting++;
            // Without a dimension the slot has no entity, so slot_entity must not be followed.
            if (!slot.slot_dimension) continue;
            live++;
            SyncEntity* entity = slot.slot_entity;
            ASSERT_EQ(entity->id, id);
            // place is the entity's index in its dimension's list; a stale index shows up here as
            // another entity or as an exception from at().
            ASSERT_EQ(slot.slot_dimension->entities.at(entity->place).get(), entity);
            if (entity->own_player) ASSERT_EQ(entity->own_player->own_ped, entity);
        }
        EXPECT_EQ(live + waiting, state->ids_in_use);
        EXPECT_EQ(waiting, state->waiting_ids);
        // The waiting list holds every waiting id once, oldest first, and
        // each player's debt counts its bits.
        std::vector<uint32_t> owed(SYNC_PLAYER_BITS);
        uint32_t listed = 0;
        // The bound on listed ends the walk if the links form a loop; listed then reaches waiting
        // + 1 and the comparison below fails.
        for (uint32_t id = state->wait_oldest, previous = SYNC_NO_ID; id != SYNC_NO_ID && listed <= waiting;
             previous = id, id = state->slots[id].wait_next, listed++) {
            const EntitySlot& slot = state->slots[id];
            ASSERT_TRUE(sync_slot_waiting(slot)) << id;
            // Checks the back link against the walk; the oldest entry must have SYNC_NO_ID there.
            ASSERT_EQ(slot.wait_prev, previous) << id;
            if (previous != SYNC_NO_ID) EXPECT_LE(state->slots[previous].deleted_pass, slot.deleted_pass) << id;
            for (int p = 0; p < SYNC_PLAYER_BITS; p++) owed[p] += player_set_test(&slot.ack_pending, p);
        }
        EXPECT_EQ(listed, waiting);
        for (int p = 0; p < SYNC_PLAYER_BITS; p++) {
            const AckDebt& debt = state->ack_debts[p];
            EXPECT_EQ(debt.owed, owed[p]) << "player " << p;
            // Batches split up a player's debt. With batches owing 2, 0 and 1, owed must be 3 and
            // spent, the number of empty ones, 1. While there is debt, the front batch may not be
            // empty.
            uint32_t in_batches = 0, spent = 0;
            for (const AckBatch& batch : debt.batches) {
                in_batches += batch.owed;
                spent += batch.owed == 0;
            }
            EXPECT_EQ(in_batches, debt.owed) << "player " << p;
            EXPECT_EQ(spent, debt.spent) << "player " << p;
            if (debt.owed) EXPECT_NE(debt.batches.front().owed, 0u) << "player " << p;
        }
        // The loop over ids checked the link from ped to player; this checks it from player to
        // ped, which also catches a player pointing at a deleted ped.
        for (int i = 0; i < network->slot_count; i++)
            if (SyncEntity* ped = network->slots[i].own_ped) EXPECT_EQ(ped->own_player, &network->slots[i]);
    }

    // The dimension of the handle in a global; null once it is gone.
    Dimension* global_dimension(const char* name)
    {
        lua_getglobal(L, name);
        // The handle holds a pointer that is null once the dimension is deleted, so the handle can
        // be kept where a Dimension* would dangle.
        auto** block = static_cast<Dimension**>(test_udata(L, -1, "dimension"));
        Dimension* dimension = block ? *block : nullptr;
        lua_pop(L, 1);
        return dimension;
    }

private:
    static SyncState* state_of(lua_State* L) { return sync_state_from_lua(L); }
    static SyncEntity* entity_arg(lua_State* L, int index)
    {
        // A script may keep a handle longer than its entity. The pointer inside is then null, and
        // luaL_argerror raises a Lua error instead of returning.
        SyncEntity* entity = *static_cast<SyncEntity**>(check_udata(L, index, "entity"));
        if (!entity) luaL_argerror(L, index, "invalid entity");
        return entity;
    }
    static Dimension* dim_arg(lua_State* L, int index)
    {
        Dimension* dimension = *static_cast<Dimension**>(check_udata(L, index, "dimension"));
        if (!dimension) luaL_argerror(L, index, "invalid dimension");
        return dimension;
    }
    // TCreate(kind [, dimension]) -> entity or nil, owned by the running script
    static int t_create(lua_State* L)
    {
        SyncState* state = state_of(L);
        const char* kind = luaL_checkstring(L, 1);
        // A kind other than "ped" or "vehicle" makes a plain entity. All three are open to
        // automatic ownership.
        uint32_t flags = SYNC_ENTITY_AUTO_OWNER | (strcmp(kind, "ped") == 0       ? SYNC_ENTITY_PED
                                                   : strcmp(kind, "vehicle") == 0 ? SYNC_ENTITY_VEHICLE
                                                                                  : 0);
        Dimension* saved = state->active_dimension;
        if (!lua_isnoneornil(L, 2)) state->active_dimension = dim_arg(L, 2);
        SyncEntity* entity = sync_entity_create(state, L, nullptr, flags);
        // Event handlers run during the creation and may delete the dimension that was active
        // before, so it is restored only if it still exists.
        if (sync_dimension_alive(saved)) state->active_dimension = saved;
        if (!entity) return 0;
        // Ties the entity to the script, whose end deletes it. The Create events have already run
        // by then.
        entity->creator = runtime_from_lua(L)->current_script;
        sync_push_entity(L, entity);
        return 1;
    }
    static int t_delete(lua_State* L)
    {
        sync_entity_delete(state_of(L), entity_arg(L, 1), L);
        return 0;
    }
    static int t_create_dimension(lua_State* L)
    {
        Dimension* dimension = sync_dimension_create(state_of(L), luaL_optstring(L, 1, ""));
        if (!dimension) return 0;
        dimension->creator = runtime_from_lua(L)->current_script;
        sync_push_dimension(L, dimension);
        return 1;
    }
    static int t_delete_dimension(lua_State* L)
    {
        sync_dimension_delete(state_of(L), dim_arg(L, 1), L);
        return 0;
    }
    static int t_move(lua_State* L)
    {
        lua_pushboolean(L, sync_entity_set_dimension(state_of(L), entity_arg(L, 1), dim_arg(L, 2), L));
        return 1;
    }
    static int t_seat(lua_State* L)
    {
        // A nil vehicle takes the ped out of its seat.
        SyncEntity* vehicle = lua_isnoneornil(L, 2) ? nullptr : entity_arg(L, 2);
        lua_pushboolean(L, sync_ped_set_vehicle(state_of(L), entity_arg(L, 1), vehicle,
                                                number_to<int32_t>(luaL_optnumber(L, 3, 0)), L));
        return 1;
    }
    static int t_model(lua_State* L)
    {
        sync_entity_set_model(server_from_lua(L), L, entity_arg(L, 1), check_int32(L, 2));
        return 0;
    }
    static int t_pos(lua_State* L)
    {
        SyncEntity* entity = entity_arg(L, 1);
        // Without a fifth argument the entity keeps its heading.
        sync_entity_set_pos(entity, float(luaL_checknumber(L, 2)), float(luaL_checknumber(L, 3)),
                            float(luaL_checknumber(L, 4)), float(luaL_optnumber(L, 5, entity->heading)));
        return 0;
    }
    // TKick(slot): what the network's kick does to the sync.
    static int t_kick(lua_State* L)
    {
        Network* network = server_from_lua(L)->network.get();
        Player* player = &network->slots[check_int32(L, 1)];
        // Makes a repeated kick do nothing. The flag is cleared before sync_player_remove()
        // because that call runs event handlers, which may call TKick for the same slot again.
        if (!(player->flags & PLAYER_IN_GAME)) return 0;
        player->flags &= ~PLAYER_IN_GAME;
        sync_player_remove(server_from_lua(L), network->sync.get(), player);
        return 0;
    }
    static int t_main(lua_State* L)
    {
        sync_push_dimension(L, state_of(L)->main_dimension);
        return 1;
    }
    static int t_dimension_of(lua_State* L)
    {
        SyncEntity* entity = entity_arg(L, 1);
        sync_push_dimension(L, sync_entity_dimension(state_of(L), entity));
        return 1;
    }
    static int t_id(lua_State* L)
    {
        lua_pushnumber(L, lua_Number(entity_arg(L, 1)->id));
        return 1;
    }

    void register_test_functions()
    {
        // The null pair marks the end of the list.
        static const luaL_Reg functions[] = {
            {"TCreate", t_create},   {"TDelete", t_delete},         {"TCreateDimension", t_create_dimension},
            {"TDeleteDimension", t_delete_dimension}, {"TMove", t_move}, {"TSeat", t_seat},
            {"TModel", t_model},     {"TPos", t_pos},               {"TKick", t_kick},
            {"TMain", t_main},       {"TDimensionOf", t_dimension_of}, {"TId", t_id},
            {nullptr, nullptr},
        };
        register_globals(L, functions);
    }
};
