// Entity data that clients supply: the limit on what one client may set on an
// entity, the counted size behind it, updates too full for every entity's
// data, and entities in data that are gone by the time it is sent.
#include <map>

#include "tests/support/test_pack.h"
#include "tests/support/test_wire.h"
#include "tests/unit/sync_fixture.h"

namespace {

constexpr float X = 632, Y = -90, Z = 8.7f;  // inside area 0

// The counted size of {[key] = string of n bytes}: key tag, length and text,
// value tag, length and text.
constexpr size_t string_pair(size_t key_length, size_t n) { return 5 + key_length + 5 + n; }

class SyncData : public SyncFixture {
protected:
    int update(Player* player, const std::string& payload)
    {
        return sync_handle_client_message(server.server(), state, player, CMSG_SYNC_UPDATE,
                                          reinterpret_cast<const uint8_t*>(payload.data()),
                                          uint32_t(payload.size()));
    }
    int set_data(Player* player, SyncEntity* entity, const pack::Table& data)
    {
        return update(player, wire::build_sync_record({.id = uint16_t(entity->id), .data = pack::write(data)}));
    }
    static bool kicked(const Player* player) { return player->flags & PLAYER_KICKED; }
    // An entity of the player's, with every change of the server acknowledged.
    SyncEntity* owned(Player* owner)
    {
        SyncEntity* entity = create(0);
        place(entity, X, Y, Z);
        entity->flags &= ~SYNC_ENTITY_AUTO_OWNER;
        sync_entity_set_owner(entity, owner, L);
        entity->unacked_model = entity->unacked_area = entity->unacked_pos = 0;
        sync_table_clear(L, entity->pending_counts);
        return entity;
    }
    void set_global(const char* name, SyncEntity* entity)
    {
        sync_push_entity(L, entity);
        lua_setglobal(L, name);
    }
    // The counted size from scratch: every pair of the data table.
    size_t recount(SyncEntity* entity)
    {
        size_t total = 0;
        lua_rawgeti(L, LUA_REGISTRYINDEX, entity->data_table);
        int table = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, table)) {
            total += sync_data_pair_bytes(L, table + 1, table + 2);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return total;
    }
    // The data the player's SyncUpdate carries for each entity, as text.
    std::map<uint32_t, std::string> data_seen(Player* player)
    {
        std::map<uint32_t, std::string> seen;
        for (const SyncRecord& r : records(take(player), player))
            if (r.mask & SYNC_FIELD_DATA) seen[r.id] = table_text(r.data);
        return seen;
    }
};

// The limit ------------------------------------------------------------------------

struct LimitCase {
    const char* name;
    const char* script;  // run first on the entity e
    std::vector<pack::Table> changes;  // one message each; the last one decides
    bool kicked;
    const char* after;  // Lua expression checked on e afterwards
    bool acknowledged = true;  // the owner has acknowledged the script's keys
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.name; }

const size_t FILL = SYNC_CLIENT_DATA_LIMIT - string_pair(1, 0);  // a string of this size fills the limit

const LimitCase limit_cases[] = {
    {"exactly the limit passes", "", {pack::Table().set("s", std::string(FILL, 'a'))}, false,
     "string.len(e.s) > 16000"},
    {"one byte over kicks and writes nothing", "",
     {pack::Table().set("k", 1).set("s", std::string(FILL - 21, 'a')).set("t", 2)}, true,
     "e.k == nil and e.s == nil and e.t == nil"},
    {"many small messages add up to the limit", "",
     {pack::Table().set("a", std::string(FILL / 2, 'a')), pack::Table().set("b", std::string(FILL / 2, 'b'))}, true,
     "e.a ~= nil and e.b == nil"},
    {"replacing a value counts only the difference", "",
     {pack::Table().set("s", std::string(FILL, 'a')), pack::Table().set("s", std::string(FILL, 'b'))}, false,
     "string.sub(e.s, 1, 1) == 'b'"},
    {"a smaller value makes room", "",
     {pack::Table().set("s", std::string(FILL, 'a')), pack::Table().set("s", "x"),
      pack::Table().set("t", std::string(FILL - string_pair(1, 1), 'c'))},
     false, "e.s == 'x' and e.t ~= nil"},
    {"a script's large data may still change without growing", "e.big = string.rep('s', 40000)",
     {pack::Table().set("big", std::string(30000, 'c'))}, false, "string.len(e.big) == 30000"},
    {"a script's large data may not grow", "e.big = string.rep('s', 40000)", {pack::Table().set("more", 1)}, true,
     "e.more == nil"},
    {"a pending key does not count", "e.p = 1",
     {pack::Table().set("p", std::string(100000, 'p')).set("k", 1)}, false, "e.p == 1 and e.k == 1", false},
};

class SyncDataLimit : public SyncData, public testing::WithParamInterface<LimitCase> {};

TEST_P(SyncDataLimit, AClientGrowingAnEntitysDataPastTheLimitIsKicked)
{
    const LimitCase& c = GetParam();
    Player* a = ready(0);
    Player* b = ready(1);
    SyncEntity* entity = owned(a);
    set_global("e", entity);
    ASSERT_EQ(run(c.script), "");
    if (c.acknowledged) sync_table_clear(L, entity->pending_counts);
    for (size_t i = 0; i < c.changes.size(); i++) {
        EXPECT_EQ(set_data(a, entity, c.changes[i]), 0);
        EXPECT_EQ(kicked(a), c.kicked && i + 1 == c.changes.size()) << "message " << i;
    }
    ASSERT_EQ(run(std::string("_ok = ") + c.after), "");
    lua_getglobal(L, "_ok");
    EXPECT_TRUE(lua_toboolean(L, -1)) << c.after;
    lua_pop(L, 1);
    EXPECT_EQ(entity->data_bytes, recount(entity));
    EXPECT_FALSE(kicked(b));
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncDataLimit, testing::ValuesIn(limit_cases),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; p++)
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

TEST_F(SyncData, TheCountedSizeFollowsEveryWriteOfScriptsAndClients)
{
    Player* a = ready(0);
    SyncEntity* entity = owned(a);
    SyncEntity* other = create(SYNC_ENTITY_VEHICLE);
    set_global("e", entity);
    set_global("o", other);
    ASSERT_EQ(run("e.n = 5 e.s = 'text' e[1] = true e[2] = o e.t = {1, 2, {x = 'y'}} e.n = nil e.s = 'longer text'"),
              "");
    EXPECT_EQ(entity->data_bytes, recount(entity));
    pack::Table nested;
    nested.set("deep", pack::Table().set(1, "v"));
    EXPECT_EQ(set_data(a, entity, pack::Table().set("t", "flat").set("c", nested).set(3, pack::Value::entity(
                                                                                          uint16_t(other->id)))),
              0);
    EXPECT_FALSE(kicked(a));
    EXPECT_EQ(entity->data_bytes, recount(entity));
    // The count is never below what the data packs to.
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->data_table);
    PackedBytes packed;
    ASSERT_TRUE(sync_pack_data(L, &packed, false));
    EXPECT_LE(packed.size, entity->data_bytes + 8);
    ASSERT_EQ(run("for k in AllSyncEntityValues(e) do e[k] = nil end"), "");
    EXPECT_EQ(entity->data_bytes, 0u);
}

// Updates too full for every entity's data ------------------------------------------------

TEST_F(SyncData, DataThatDoesNotFitOneUpdateWaitsForTheNextInsteadOfKicking)
{
    Player* a = ready(0);
    constexpr int COUNT = 100;  // 100 entities near the limit: about 1.6 MB of data
    std::vector<uint32_t> ids;
    for (int i = 0; i < COUNT; i++) {
        SyncEntity* entity = create(0);
        set_global("e", entity);
        ASSERT_EQ(run("e.s = string.rep('d', " + std::to_string(FILL) + ")"), "");
        ids.push_back(entity->id);
    }
    post();
    take(a);
    Player* b = ready(1);  // its first update owes it every entity's data
    std::map<uint32_t, std::string> got;
    int updates = 0;
    while (got.size() < ids.size() && updates < 4) {
        post();
        updates++;
        EXPECT_FALSE(kicked(b));
        for (auto& [id, text] : data_seen(b)) got[id] = text;
        take(a);
    }
    EXPECT_EQ(updates, 2);
    for (uint32_t id : ids) EXPECT_EQ(got[id].substr(0, 4), "s=dd") << id;
}

TEST_F(SyncData, ChangedDataPastAFullSendBufferComesWholeLater)
{
    Player* a = ready(0);
    Player* b = ready(1);
    SyncEntity* entity = owned(a);
    post();
    take(a);
    take(b);
    EXPECT_EQ(set_data(a, entity, pack::Table().set("s", std::string(FILL, 'z'))), 0);
    b->send_len = NET_BUFFER_SIZE - 2000;  // a receiver that is behind
    post();
    EXPECT_FALSE(b->flags & PLAYER_SEND_OVERFLOW);
    b->send_len = 0;
    post();
    std::map<uint32_t, std::string> seen = data_seen(b);
    ASSERT_TRUE(seen.count(entity->id));
    EXPECT_EQ(seen[entity->id].substr(0, 4), "s=zz");
}

TEST_F(SyncData, KeyCountsThatDoNotFitTheOwnersUpdateReachItInTheNext)
{
    Player* a = ready(0);
    Player* b = ready(1);
    constexpr int COUNT = 40;  // 40 entities of 2000 keys: about 1.2 MB of key counts
    std::vector<SyncEntity*> entities;
    for (int i = 0; i < COUNT; i++) {
        SyncEntity* entity = create(0);
        set_global("e", entity);
        ASSERT_EQ(run("for i = 1, 2000 do e['k' .. i] = true end"), "");
        entities.push_back(entity);
    }
    post();
    take(a);
    take(b);
    for (SyncEntity* entity : entities) sync_entity_set_owner(entity, a, L);  // every key counted once
    std::map<uint32_t, int> counted;
    for (int update = 0; update < 3; update++) {
        post();
        EXPECT_FALSE(kicked(a));
        EXPECT_FALSE(kicked(b));
        for (const SyncRecord& r : records(take(a), a))
            if (r.mask & SYNC_FIELD_KEY_COUNTS) counted[r.id]++;
        take(b);
    }
    for (SyncEntity* entity : entities) EXPECT_EQ(counted[entity->id], 1) << entity->id;
}

// One pack for every receiver --------------------------------------------------------------

TEST_F(SyncData, EveryReceiverGetsTheBytesOfOnePackOfEachTable)
{
    Player* owner = ready(0);
    Player* others[] = {ready(1), ready(2)};
    SyncEntity* entity = owned(owner);
    set_global("e", entity);
    ASSERT_EQ(run("for i = 1, 200 do e['k' .. i] = i end"), "");
    post();
    for (Player* player : {owner, others[0], others[1]}) take(player);
    ASSERT_EQ(run("e.k7 = 'seven' e.k9 = 'nine'"), "");  // changed and counted for the owner
    Player* late = ready(3);  // owed a full record
    take(late);
    auto packed = [&](int table) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, table);
        PackedBytes bytes;
        EXPECT_TRUE(sync_pack_data(L, &bytes, false));
        return std::vector<uint8_t>(bytes.data.get(), bytes.data.get() + bytes.size);
    };
    std::vector<uint8_t> data = packed(entity->data_table), changed = packed(entity->changed_table),
                         counts = packed(entity->owner_counts);
    uint64_t packed_before = state->tables_packed;
    post();
    // The data, the changed keys, the counts, and the owner's own view.
    EXPECT_EQ(state->tables_packed - packed_before, 4u);
    for (Player* player : others) {
        auto record = record_of(records(take(player), player), entity->id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->data, changed);
        EXPECT_EQ(record->counts, counts);
    }
    auto full = record_of(records(take(late), late), entity->id);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->data, data);
    EXPECT_EQ(full->counts, counts);
    auto own = record_of(records(take(owner), owner), entity->id);
    ASSERT_TRUE(own);
    EXPECT_EQ(table_text(own->data), "k7=seven,k9=nine");
    EXPECT_EQ(own->counts, counts);
}

TEST_F(SyncData, ATableChangedByAKickDuringTheBuildsIsPackedAgainForTheRest)
{
    Player* a = ready(0);
    SyncEntity* placeholder = create(0);  // keeps the place that b's ped takes later
    SyncEntity* entity = create(0);
    set_global("e", entity);
    ASSERT_EQ(run("e.t = {} e.s = 'before'"), "");
    Player* c = ready(2);
    post();
    take(a);
    take(c);
    sync_entity_delete(state, placeholder, L);
    // A change in place makes the data unpackable for a full record only; the
    // handlers of the kick that follows change the data again.
    ASSERT_EQ(run("local t = e.t t.f = function() end e.s = 'changed' "
                  "RegisterLocalEventHandler('sync:DeletePlayer', function() e.s = 'after' end)"),
              "");
    Player* b = ready(1);  // owed full records; its ped comes between a's and c's
    ASSERT_EQ(b->own_ped->place, 1u);
    post();
    EXPECT_TRUE(kicked(b));
    EXPECT_FALSE(kicked(a));
    EXPECT_FALSE(kicked(c));
    EXPECT_EQ(data_seen(a)[entity->id], "s=changed");
    EXPECT_EQ(data_seen(c)[entity->id], "s=after");
}

// Entities in data that are gone ------------------------------------------------------------

TEST_F(SyncData, AGoneEntityInDataIsSentAsNilAndLocksNobodyOut)
{
    Player* a = ready(0);
    Player* leaver = ready(1);
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE);
    place(vehicle, X, Y, Z);
    vehicle->flags &= ~SYNC_ENTITY_AUTO_OWNER;
    sync_entity_set_owner(vehicle, leaver, L);
    sync_table_clear(L, vehicle->pending_counts);
    uint16_t ped = uint16_t(leaver->own_ped->id);
    pack::Table data;
    data.set("r", pack::Value::entity(ped))
        .set("list", pack::Table {pack::Value::entity(ped), 5, 6})
        .set(pack::Value::entity(ped), "as key")
        .set("keep", 1);
    EXPECT_EQ(set_data(leaver, vehicle, data), 0);
    ASSERT_FALSE(kicked(leaver));
    set_global("v", vehicle);
    ASSERT_EQ(run("v.script = {GetSyncEntityFromId(" + std::to_string(ped) + "), 'x'}"), "");
    leaver->flags &= ~PLAYER_IN_GAME;
    sync_player_remove(server.server(), state, leaver);
    sync_entity_set_owner(vehicle, a, L);  // every key counted for the new owner, the gone key too
    post();
    take(a);
    Player* late = ready(2);
    post();
    EXPECT_FALSE(kicked(late));
    EXPECT_FALSE(kicked(a));
    std::map<uint32_t, std::string> seen = data_seen(late);
    ASSERT_TRUE(seen.count(vehicle->id));
    std::string text = seen[vehicle->id];
    EXPECT_NE(text.find("keep=1"), std::string::npos);
    EXPECT_EQ(text.find("r="), std::string::npos);
    EXPECT_EQ(text.find("as key"), std::string::npos);
    // The script's own data stays as the script left it.
    ASSERT_EQ(run("note(IsSyncEntityValid(v.r), v.list[2], type(v.script[1]))"), "");
    EXPECT_EQ(notes(), "false 5 userdata");
}

TEST_F(SyncData, AFunctionOrACycleInDataStillCannotBePacked)
{
    SyncEntity* entity = create(0);
    set_global("e", entity);
    ASSERT_EQ(run("e.f = {print}"), "");
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->data_table);
    PackedBytes packed;
    EXPECT_FALSE(sync_pack_data(L, &packed, false));
    EXPECT_STREQ(lua_tostring(L, -1), "cannot pack unsupported type \"function\"");
    lua_pop(L, 1);
    ASSERT_EQ(run("local t = {} t.t = t e.f = t"), "");
    lua_rawgeti(L, LUA_REGISTRYINDEX, entity->data_table);
    EXPECT_FALSE(sync_pack_data(L, &packed, false));
    lua_pop(L, 1);
}

}  // namespace
