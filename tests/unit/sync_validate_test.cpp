// The client's sync messages in-process: which ClientSyncUpdate records kick
// their sender, acknowledgements, the owner's data changes, handlers that
// pull the record away mid-way, and seat requests and acknowledgements.
#include <climits>
#include <cmath>
#include <functional>

#include "tests/support/test_pack.h"
#include "tests/support/test_wire.h"
#include "tests/unit/sync_fixture.h"

namespace {

constexpr float X = 632, Y = -90, Z = 8.7f;  // inside area 0
// NaN compares false with every number, so a range check passes it unless the check is written to
// demand a value inside the range. The NaN rows below pin that down.
const float NaN = std::nanf("");

using Pos = std::array<float, 6>;
// The order is that of the wire record's position field: three coordinates, then the three angles.
// The angles default to 0, so a case names just the one it tests.
Pos pos(float x, float y, float z, float rx = 0, float ry = 0, float heading = 0) { return {x, y, z, rx, ry, heading}; }

std::string rec(wire::ClientSyncRecord r) { return wire::build_sync_record(r); }

// Low byte first: 0x0102 becomes 02 01. Bits above the lowest 16 are dropped.
std::string u16(uint32_t v) { return std::string {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
// The low half goes first, so u32(100) is the bytes 64 00 00 00.
std::string u32(uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); }
// Writes the start of an update record by hand: the id, then one byte saying which fields follow.
// Cases use it for records that stop in the middle of a field or announce a wrong length. In the
// rows below 0x01 announces a model, 0x04 a position, 0x08 data and 0x80 key acknowledgements.
std::string header(uint32_t id, uint8_t mask) { return u16(id) + std::string(1, char(mask)); }

std::string packed(const pack::Table& t) { return pack::write(t); }

// A case's text as a test name: letters and digits, '-' as "minus".
std::string test_name(const char* text)
{
    // Spaces and underscores vanish, while '-' and '.' leave a mark: "heading -6.3 kicks" gives
    // "headingminus6_3kicks". Without the "minus" it would clash with "heading 6.3 kicks", and the
    // names within a suite must be unique.
    std::string name;
    for (const char* p = text; *p; p++) {
        // The cast matters because isalnum is undefined for negative values other than EOF, and
        // char may be signed.
        if (isalnum(static_cast<unsigned char>(*p))) name += *p;
        if (*p == '-') name += "minus";
        if (*p == '.') name += '_';
    }
    return name;
}

}  // namespace

// Hands a payload straight to the server's message handler and then looks at the state, the
// player's flags and the messages queued for each player. The usual order in a test is to get
// players with ready, build entities, discard earlier messages with take, send one payload, and
// check. Entities must be settled first if a report from their owner is expected to apply.
class SyncValidate : public SyncFixture {
protected:
    // Returns the handler's own result. In these tests 0 means the message was consumed and 1 that
    // it was dropped. An update that gets its sender kicked also returns 0, so a kick has to be
    // checked through kicked or the kick frames.
    int send(Player* player, uint8_t type, const std::string& payload)
    {
        return sync_handle_client_message(server.server(), state, player, type,
                                          reinterpret_cast<const uint8_t*>(payload.data()),
                                          uint32_t(payload.size()));
    }
    int update(Player* player, const std::string& payload) { return send(player, CMSG_SYNC_UPDATE, payload); }
    static bool kicked(const Player* player) { return player->flags & PLAYER_KICKED; }
    // Counting, rather than just looking for a frame, lets a test notice a sender that is told
    // twice.
    static int kick_frames(const std::vector<SyncMessage>& messages)
    {
        int count = 0;
        for (const SyncMessage& m : messages) count += m.type == MSG_KICK;
        return count;
    }
    // The owner has acknowledged every change of the server.
    static void settle(SyncEntity* entity)
    {
        // While one of these counts is above 0, the owner's report of that field is passed over.
        // Script data is counted per key in pending_counts, which this leaves alone, so tests
        // acknowledge keys in the update itself.
        entity->unacked_model = entity->unacked_area = entity->unacked_pos = entity->unacked_seat = 0;
    }
    // Gives an entity to a player as an ordinary possession. Unlike the player's own ped it is not
    // deleted when that player is kicked, so its state can still be read afterwards.
    SyncEntity* owned(uint32_t flags, Player* owner)
    {
        SyncEntity* entity = create(flags);
        place(entity, X, Y, Z);
        // Cleared before the owner is set, so that the owner chosen here stays the one the test
        // deals with.
        entity->flags &= ~SYNC_ENTITY_AUTO_OWNER;
        sync_entity_set_owner(entity, owner, L);
        // Comes last, so that counts raised by the placement or the change of owner are cleared
        // too.
        settle(entity);
        return entity;
    }
    void set_global(const char* name, SyncEntity* entity)
    {
        // The push leaves one value on the Lua stack and lua_setglobal pops it, so the stack is
        // balanced.
        sync_push_entity(L, entity);
        lua_setglobal(L, name);
    }
    // A table held by a registry reference as sorted "key=value" text.
    std::string table_of(int ref)
    {
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        // The table goes through a global because run takes source text and no arguments.
        lua_setglobal(L, "_t");
        // pairs has no fixed order, so the entries are sorted before they are joined: counts of 3
        // for a and 1 for b read "a=3,b=1", and an empty table reads "". An empty result from run
        // means that the chunk ran without an error.
        EXPECT_EQ(run("local t = {} for k, v in pairs(_t) do table.insert(t, tostring(k) .. '=' .. tostring(v)) end "
                      "table.sort(t) _text = table.concat(t, ',') _t = nil"),
                  "");
        lua_getglobal(L, "_text");
        // The text is copied before the pop, since Lua may free the string once nothing refers to
        // it.
        std::string text = lua_tostring(L, -1);
        lua_pop(L, 1);
        return text;
    }
};

// The kick matrix ------------------------------------------------------------------

enum class Target { OwnPed, OwnedVehicle, OwnedOther, Unowned, Waiting, Free };

struct KickCase {
    const char* name;
    Target target;
    // A function rather than a finished string, because the table is built before any entity
    // exists and the id is known only inside the test.
    std::function<std::string(uint32_t id)> payload;
    bool kicked;
    // -1 cannot be mistaken for a model, since records carry models as unsigned 16-bit values. The
    // check is skipped when the entity is gone by then.
    int model_after = -1;  // checked when not -1
};

// Lets the test framework print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const KickCase& c) { return out << c.name; }

// The model is captured by value, because the returned function is stored in the table and
// outlives this call.
std::function<std::string(uint32_t)> model(uint16_t m)
{
    return [m](uint32_t id) { return rec({.id = uint16_t(id), .model = m}); };
}
std::function<std::string(uint32_t)> position(Pos p)
{
    return [p](uint32_t id) { return rec({.id = uint16_t(id), .position = p}); };
}
// Returns its argument unchanged. It marks the rows that spell out their own record instead of
// using model or position.
std::function<std::string(uint32_t)> bytes(std::function<std::string(uint32_t)> f) { return f; }

// Rows come in pairs around each limit. Vehicle models run from 272 to 298, so 271 and 299 kick; a
// ped may have 0 and 258 but not 1 or 259; other entities take any of the models tried, up to
// 65535. An angle of 6.28 passes and 6.3 kicks, with either sign. A tilt in rot_x or rot_y is
// accepted from vehicles, while 0.1 already kicks for a ped.
const KickCase kick_cases[] = {
    {"ped model 0 passes", Target::OwnPed, model(0), false, 0},
    {"ped model 1 kicks", Target::OwnPed, model(1), true},
    {"ped model 258 passes", Target::OwnPed, model(258), false, 258},
    {"ped model 259 kicks", Target::OwnPed, model(259), true},
    {"vehicle model 271 kicks", Target::OwnedVehicle, model(271), true},
    {"vehicle model 272 passes", Target::OwnedVehicle, model(272), false, 272},
    {"vehicle model 298 passes", Target::OwnedVehicle, model(298), false, 298},
    {"vehicle model 299 kicks", Target::OwnedVehicle, model(299), true},
    {"other model 299 passes", Target::OwnedOther, model(299), false, 299},
    {"other model 65535 passes", Target::OwnedOther, model(65535), false, 65535},
    {"heading 6.28 passes", Target::OwnPed, position(pos(X, Y, Z, 0, 0, 6.28f)), false},
    {"heading -6.28 passes", Target::OwnPed, position(pos(X, Y, Z, 0, 0, -6.28f)), false},
    {"heading 6.3 kicks", Target::OwnPed, position(pos(X, Y, Z, 0, 0, 6.3f)), true},
    {"heading -6.3 kicks", Target::OwnPed, position(pos(X, Y, Z, 0, 0, -6.3f)), true},
    {"heading NaN kicks", Target::OwnPed, position(pos(X, Y, Z, 0, 0, NaN)), true},
    {"heading infinite kicks", Target::OwnPed, position(pos(X, Y, Z, 0, 0, INFINITY)), true},
    {"ped rot_x 0.1 kicks", Target::OwnPed, position(pos(X, Y, Z, 0.1f)), true},
    {"other rot_y -0.1 kicks", Target::OwnedOther, position(pos(X, Y, Z, 0, -0.1f)), true},
    {"vehicle rot_x -6.0 passes", Target::OwnedVehicle, position(pos(X, Y, Z, -6.0f)), false},
    {"vehicle rot_y 6.3 kicks", Target::OwnedVehicle, position(pos(X, Y, Z, 0, 6.3f)), true},
    {"vehicle rot_x NaN kicks", Target::OwnedVehicle, position(pos(X, Y, Z, NaN)), true},
    {"position in no box kicks", Target::OwnPed, position(pos(0, 0, -5000)), true},
    {"position x NaN kicks", Target::OwnPed, position(pos(NaN, Y, Z)), true},
    {"owner's area kicks", Target::OwnPed, bytes([](uint32_t id) { return rec({.id = uint16_t(id), .area = 0}); }),
     true},
    {"owner's area with position kicks", Target::OwnPed,
     bytes([](uint32_t id) { return rec({.id = uint16_t(id), .area = 0, .position = pos(X, Y, Z)}); }), true},
    {"empty mask kicks", Target::OwnPed, bytes([](uint32_t id) { return header(id, 0); }), true},
    {"model cut short kicks", Target::OwnPed, bytes([](uint32_t id) { return header(id, 0x01) + "\x05"; }), true},
    {"position cut short kicks", Target::OwnPed,
     bytes([](uint32_t id) { return header(id, 0x04) + std::string(23, '\0'); }), true},
    {"acknowledgement cut short kicks", Target::OwnPed,
     bytes([](uint32_t id) { return header(id, 0x10) + "\x01\x00\x00"; }), true},
    {"data longer than the message kicks", Target::OwnPed,
     bytes([](uint32_t id) { return header(id, 0x08) + u32(100) + "ab"; }), true},
    {"data length cut short kicks", Target::OwnPed, bytes([](uint32_t id) { return header(id, 0x08) + "\x01\x00"; }),
     true},
    {"corrupt data kicks", Target::OwnPed,
     bytes([](uint32_t id) { return header(id, 0x08) + u32(3) + "\xff\xff\xff"; }), true},
    {"corrupt key acknowledgements kick", Target::OwnPed,
     bytes([](uint32_t id) { return header(id, 0x80) + u32(2) + "\x07\x07"; }), true},
    {"one trailing byte kicks", Target::OwnPed, bytes([](uint32_t id) { return rec({.id = uint16_t(id), .model = 7}) + "x"; }),
     true, 7},
    {"two trailing bytes kick", Target::OwnPed,
     bytes([](uint32_t id) { return rec({.id = uint16_t(id), .model = 7}) + "xy"; }), true, 7},
    {"empty payload passes", Target::OwnPed, bytes([](uint32_t) { return std::string(); }), false},
    {"a payload of two bytes kicks", Target::OwnPed, bytes([](uint32_t) { return std::string(2, '\0'); }), true},
    {"free id kicks", Target::Free, model(7), true},
    {"waiting id is consumed", Target::Waiting, model(999), false},
    {"waiting id with a cut record kicks", Target::Waiting,
     bytes([](uint32_t id) { return header(id, 0x04) + "abc"; }), true},
    {"unowned: out-of-range model, no box, corrupt data pass unapplied", Target::Unowned,
     bytes([](uint32_t id) {
         // Two records whose values would kick the owner but whose lengths are right. For a sender
         // that does not own the entity the fields are stepped over without being judged, so
         // nothing is applied and the model must still be 0. The rows after this one show that a
         // broken length or an empty mask kicks even then.
         return rec({.id = uint16_t(id), .model = 999, .position = pos(0, 0, -5000, NaN, 9, 9)}) +
                rec({.id = uint16_t(id), .data = "\xff\xff"});
     }),
     false, 0},
    {"unowned: area with position is consumed", Target::Unowned,
     bytes([](uint32_t id) { return rec({.id = uint16_t(id), .area = 3, .position = pos(1, 2, 3)}); }), false, 0},
    {"unowned: data cut short kicks", Target::Unowned,
     bytes([](uint32_t id) { return header(id, 0x08) + u32(9) + "abc"; }), true},
    {"unowned: empty mask kicks", Target::Unowned, bytes([](uint32_t id) { return header(id, 0); }), true},
    {"unowned: area byte missing kicks", Target::Unowned, bytes([](uint32_t id) { return header(id, 0x02); }), true},
};

class SyncKickMatrix : public SyncValidate, public testing::WithParamInterface<KickCase> {};

// Runs one row: sets up the entity it names, sends the record as player a, and compares the flag,
// the kick frames and the model with the row. Player b owns the target in the Unowned rows and
// otherwise shows that a kick stays with the sender.
TEST_P(SyncKickMatrix, KicksExactlyTheMalformedAndRefusedRecords)
{
    const KickCase& c = GetParam();
    Player* a = ready(0);
    Player* b = ready(1);
    // With a count left over, a report would be passed over, and rows such as model 258 would not
    // find their model applied.
    settle(a->own_ped);
    SyncEntity* target = nullptr;
    uint32_t id = 0;
    switch (c.target) {
    case Target::OwnPed: target = a->own_ped; break;
    case Target::OwnedVehicle: target = owned(SYNC_ENTITY_VEHICLE, a); break;
    case Target::OwnedOther: target = owned(0, a); break;
    case Target::Unowned: target = owned(SYNC_ENTITY_PED, b); break;
    case Target::Waiting: {
        SyncEntity* gone = create(0);
        // The id is read before the deletion, after which the pointer must not be used. The slot
        // stays waiting because the players already in the game have not acknowledged the
        // deletion.
        id = gone->id;
        sync_entity_delete(state, gone, L);
        ASSERT_TRUE(sync_slot_waiting(state->slots[id]));
        break;
    }
    case Target::Free: id = 60000; break;
    }
    if (target) {
        id = target->id;
        // Starts from a model allowed for the kind: 280 lies within the vehicles' 272 to 298. The
        // sender's ped and the other player's entity keep the model they have.
        if (c.target != Target::OwnPed && c.target != Target::Unowned) target->model = c.target == Target::OwnedVehicle ? 280 : 0;
    }
    // Discards the messages of the setup, so the frames counted below come from the update.
    take(a);
    EXPECT_EQ(update(a, c.payload(id)), 0);
    EXPECT_EQ(kicked(a), c.kicked);
    std::vector<SyncMessage> got = take(a);
    EXPECT_EQ(kick_frames(got), c.kicked ? 1 : 0);
    if (c.kicked) {
        // The reason is sent as bare characters without a terminating zero, hence strlen rather
        // than the array's size.
        EXPECT_EQ(find(got, MSG_KICK)->payload,
                  std::vector<uint8_t>(SYNC_FAILED_REASON, SYNC_FAILED_REASON + strlen(SYNC_FAILED_REASON)));
    }
    // A kick deletes the sender's ped: look the entity up again.
    if (SyncEntity* after = sync_entity_at(state, id); c.model_after >= 0 && target && after)
        EXPECT_EQ(after->model, c.model_after);
    EXPECT_FALSE(kicked(b));
}

// The row's name becomes part of the test's name, so a new row needs one that still differs after
// test_name has stripped it.
INSTANTIATE_TEST_SUITE_P(Records, SyncKickMatrix, testing::ValuesIn(kick_cases),
                         [](const testing::TestParamInfo<KickCase>& info) {
                             return test_name(info.param.name);
                         });

TEST_F(SyncValidate, AnAcceptedPositionIsStoredAsSentAndCarriesSeatedPeds)
{
    Player* a = ready(0);
    Player* b = ready(1);
    SyncEntity* vehicle = owned(SYNC_ENTITY_VEHICLE, a);
    SyncEntity* passenger = create(SYNC_ENTITY_PED);
    ASSERT_TRUE(sync_ped_set_vehicle(state, passenger, vehicle, 1, L));
    // Sends the setup to both players and throws it away. What is taken after the next post then
    // shows the move alone.
    post();
    take(a);
    take(b);
    EXPECT_EQ(update(a, rec({.id = uint16_t(vehicle->id), .position = pos(X + 1, Y, Z, -6.0f, 0.5f, 6.28f)})), 0);
    EXPECT_FALSE(kicked(a));
    EXPECT_FLOAT_EQ(vehicle->heading, 6.28f);  // not wrapped
    EXPECT_FLOAT_EQ(vehicle->rot_x, -6.0f);
    EXPECT_FLOAT_EQ(passenger->x, X + 1);
    // A seated ped follows its vehicle's position and takes the heading with the opposite sign:
    // 6.28 becomes -6.28.
    EXPECT_FLOAT_EQ(passenger->heading, -6.28f);
    post();
    // The other player sees the move, the owner gets no echo of it.
    std::optional<SyncRecord> seen = record_of(records(take(b), b), vehicle->id);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->mask & SYNC_FIELD_POS);
    EXPECT_FLOAT_EQ(seen->pos[0], X + 1);
    std::optional<SyncRecord> echoed = record_of(records(take(a), a), vehicle->id);
    // The owner may still get a record for other fields, so the test rules out the position bit
    // and not the record itself.
    EXPECT_TRUE(!echoed || !(echoed->mask & SYNC_FIELD_POS));
}

// The sender reports just a position. The server works out the area from it, here 0 where the
// entity was in 5, and puts both before the handlers. The area is asked about and stored first, so
// it stays at 0 although the position is then refused and the sender kicked.
TEST_F(SyncValidate, AnAreaChangeIsValidatedAndKeptEvenWhenThePositionIsVetoed)
{
    Player* a = ready(0);
    SyncEntity* ped = owned(0, a);  // outlives the kick
    ped->area = 5;
    ASSERT_EQ(run("RegisterLocalEventHandler('sync:ValidateArea', function(e, area) note('area', area) end) "
                  "RegisterLocalEventHandler('sync:ValidatePos', function(e, x, y, z) note('pos', x, y, z) return true end)"),
              "");
    EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .position = pos(X, Y, Z)})), 0);
    // The order of the notes is part of the test: area before position.
    EXPECT_EQ(notes(), "area 0|pos 632 -90 8.7");
    EXPECT_TRUE(kicked(a));
    EXPECT_EQ(ped->area, 0);
}

// Acknowledgements -----------------------------------------------------------------

struct AckCase {
    // The result is outstanding minus acked, with acked read as a signed number and the result
    // held between 0 and INT32_MAX. So 2 - 5 gives 0, 5 - (-1) gives 6, and INT32_MAX - (-1) stays
    // at INT32_MAX instead of wrapping round to a negative count.
    int32_t outstanding;
    uint32_t acked;
    int32_t after;
};

TEST_F(SyncValidate, CounterAcknowledgementsLowerTheCountsWithoutOverflow)
{
    const AckCase cases[] = {
        {2, 5, 0},  {3, 1, 2}, {1, 1, 0}, {0, 0, 0}, {0, 7, 0}, {1, uint32_t(INT_MIN), INT32_MAX},
        {5, 0xFFFFFFFF, 6}, {INT32_MAX, 0xFFFFFFFF, INT32_MAX}, {INT32_MAX, uint32_t(INT32_MAX), 0},
    };
    Player* a = ready(0);
    SyncEntity* ped = a->own_ped;
    for (const AckCase& c : cases) {
        // The counts are set afresh for each case, so no case depends on the one before. One
        // record then acknowledges three fields, which must all follow the same rule.
        ped->unacked_model = ped->unacked_area = ped->unacked_pos = c.outstanding;
        EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .ack_model = c.acked, .ack_area = c.acked,
                                 .ack_position = c.acked})),
                  0);
        EXPECT_FALSE(kicked(a));
        for (int32_t count : {ped->unacked_model, ped->unacked_area, ped->unacked_pos})
            EXPECT_EQ(count, c.after) << c.outstanding << " - " << c.acked;
    }
}

TEST_F(SyncValidate, AReportIsPassedOverUntilItsChangeIsAcknowledged)
{
    Player* a = ready(0);
    SyncEntity* ped = a->own_ped;
    settle(ped);
    // Stands for one model change and one position change that the server made and the client has
    // not yet confirmed. A report sent in that time may predate the change, so it is ignored
    // without a kick.
    ped->unacked_model = ped->unacked_pos = 1;
    float old_x = ped->x;
    EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .model = 50, .position = pos(X, Y, Z)})), 0);
    EXPECT_NE(ped->model, 50);
    EXPECT_FLOAT_EQ(ped->x, old_x);
    // The acknowledgements come first in a record: the same record applies.
    EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .ack_model = 1, .ack_position = 1, .model = 50,
                             .position = pos(X, Y, Z)})),
              0);
    EXPECT_EQ(ped->model, 50);
    EXPECT_FLOAT_EQ(ped->x, X);
    EXPECT_FALSE(kicked(a));
}

// Each write by a script adds one to its key's count, and an acknowledgement takes its number off.
// A count that falls to 0 or below is removed, and an acknowledgement never creates one.
TEST_F(SyncValidate, KeyAcknowledgementsOnlyLowerCountsThatExist)
{
    Player* a = ready(0);
    SyncEntity* ped = a->own_ped;
    set_global("e", ped);
    ASSERT_EQ(run("e.a = 1 e.a = 2 e.a = 3 e.b = 1 e.c = 1"), "");
    EXPECT_EQ(table_of(ped->pending_counts), "a=3,b=1,c=1");
    pack::Table acks;
    // One key per rule: a goes from 3 to 2, b from 1 to below 0 and is removed, x and 7 have no
    // count and are ignored, and c keeps its 1 because "1" is a string and not a number.
    acks.set("a", 1).set("b", 5).set("x", 3).set("c", "1").set(7, -4);
    EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .ack_keys = packed(acks)})), 0);
    EXPECT_EQ(table_of(ped->pending_counts), "a=2,c=1");
    pack::Table odd;
    // None of these may change anything. A negative number does not raise a key's count, unlike
    // the field counters above, where acknowledging -1 turns 5 into 6.
    odd.set("a", NaN).set("c", -3).set("new", -100);
    EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .ack_keys = packed(odd)})), 0);
    EXPECT_EQ(table_of(ped->pending_counts), "a=2,c=1");
    pack::Table rest;
    // 2 - 2.5 is -0.5 and 1 - 0.5 is 0.5. Neither has a whole part left, so both keys go.
    rest.set("a", 2.5).set("c", 0.5);
    EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .ack_keys = packed(rest)})), 0);
    EXPECT_EQ(table_of(ped->pending_counts), "");  // whole-number parts -0 and 0: removed
    EXPECT_FALSE(kicked(a));
}

// Data -------------------------------------------------------------------------------

TEST_F(SyncValidate, TheOwnersDataReachesOthersButAPendingKeyKeepsTheServersValue)
{
    Player* a = ready(0);
    Player* b = ready(1);
    SyncEntity* ped = a->own_ped;
    set_global("e", ped);
    post();
    take(a);
    take(b);
    // Written after the flush, so the key is both unsent and unacknowledged when the owner's
    // update arrives. That is what makes the server's value win over "client", while the key free
    // has no count and is accepted.
    ASSERT_EQ(run("e.held = 'server'"), "");
    pack::Table data;
    data.set("held", "client").set("free", 5);
    EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .data = packed(data)})), 0);
    EXPECT_FALSE(kicked(a));
    EXPECT_EQ(table_of(ped->data_table), "free=5,held=server");
    post();
    std::optional<SyncRecord> seen = record_of(records(take(b), b), ped->id);
    ASSERT_TRUE(seen && seen->mask & SYNC_FIELD_DATA);
    // Both changes fall into one update for the other player: the script's held and the owner's
    // free.
    EXPECT_EQ(table_text(seen->data), "free=5,held=server");
    std::optional<SyncRecord> own = record_of(records(take(a), a), ped->id);
    ASSERT_TRUE(own && own->mask & SYNC_FIELD_DATA);
    EXPECT_EQ(table_text(own->data), "held=server");  // its own change is not echoed
}

TEST_F(SyncValidate, AVetoedDataKeyKicksAndALightUserdataKeyIsReported)
{
    Player* a = ready(0);
    SyncEntity* ped = a->own_ped;
    // A handler that returns true refuses the value, so the string 'bad' acts as the trigger and
    // other values pass.
    ASSERT_EQ(run("RegisterLocalEventHandler('sync:ValidateData', function(e, k, v) note(type(k), v) "
                  "return v == 'bad' end)"),
              "");
    pack::Table data;
    data.set(pack::Value::pointer(0x1234), "bad");
    // Empties the captured log, so the search below sees just what this update printed.
    output();
    EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .data = packed(data)})), 0);
    EXPECT_TRUE(kicked(a));
    EXPECT_EQ(notes(), "userdata bad");
    // A light userdata key has no text of its own, so the report shows its address.
    EXPECT_NE(output().find("failed to validate scripted data: 0x1234"), std::string::npos);
}

// Every key is validated before any is written, so what a veto leaves does
// not depend on the order the keys come in.
TEST_F(SyncValidate, AVetoOfOneDataKeyWritesNoKeyOfTheChange)
{
    Player* a = ready(0);
    SyncEntity* ped = owned(0, a);  // outlives the kick
    set_global("e", ped);
    ASSERT_EQ(run("RegisterLocalEventHandler('sync:ValidateData', function(e, k, v) return v == 'bad' end)"), "");
    pack::Table data;
    // Forty acceptable keys beside a single refused one make it very likely that some are visited
    // before the refusal. Writing each key as soon as it was validated would leave those in the
    // table.
    for (int i = 0; i < 40; i++) data.set("key" + std::to_string(i), i);
    data.set("veto", "bad");
    EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .data = packed(data)})), 0);
    EXPECT_TRUE(kicked(a));
    EXPECT_EQ(table_of(ped->data_table), "");
}

TEST_F(SyncValidate, DataPastTheClientLimitKicksAndLeavesTheTableAsItWas)
{
    // Six tenths of the limit: one such string fits, two together make twelve tenths. The second
    // update is below the limit by itself, so it is refused for what the whole table would become.
    const size_t part = SYNC_CLIENT_DATA_LIMIT * 6 / 10;
    Player* a = ready(0);
    SyncEntity* ped = owned(0, a);  // outlives the kick
    set_global("e", ped);
    ASSERT_EQ(run("e.keep = 1"), "");
    pack::Table one;
    one.set("big", std::string(part, 'a'));
    // Acknowledges the script's write of keep in the same record that sends the first string.
    // Otherwise keep would still be pending at the second update, the owner's new value would be
    // ignored anyway, and the test could not show that an overwritten key is restored.
    EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .ack_keys = packed(pack::Table().set("keep", 1)),
                             .data = packed(one)})),
              0);
    EXPECT_FALSE(kicked(a));
    pack::Table two;
    // Overwrites one key and adds another, so undoing the change has to bring back an old value as
    // well as remove a new key.
    two.set("keep", 2).set("bigger", std::string(part, 'b'));
    EXPECT_EQ(update(a, rec({.id = uint16_t(ped->id), .data = packed(two)})), 0);
    EXPECT_TRUE(kicked(a));
    ASSERT_EQ(run("note(e.keep, e.bigger == nil, string.len(e.big))"), "");
    EXPECT_EQ(notes(), "1 true " + std::to_string(part));
    // The refused key must also be missing from the table of changes, or it would still count as
    // something to send.
    EXPECT_EQ(table_of(ped->changed_table).find("bigger"), std::string::npos);
}

TEST_F(SyncValidate, DataAlreadyUnsendableByAScriptDoesNotKickTheOwner)
{
    Player* a = ready(0);
    SyncEntity* entity = owned(0, a);
    set_global("e", entity);
    // A function cannot be sent, so the table is already unsendable before the owner adds
    // anything. The owner's small change must be accepted and not blamed for that.
    ASSERT_EQ(run("e.f = print"), "");
    pack::Table data;
    data.set("k", 1);
    EXPECT_EQ(update(a, rec({.id = uint16_t(entity->id), .ack_keys = packed(pack::Table().set("f", 1)),
                             .data = packed(data)})),
              0);
    EXPECT_FALSE(kicked(a));
    ASSERT_EQ(run("note(e.k, type(e.f))"), "");
    EXPECT_EQ(notes(), "1 function");
}

// Handlers that pull the record away ---------------------------------------------------

TEST_F(SyncValidate, AHandlerDeletingTheEntityEndsItsRecordSafely)
{
    Player* a = ready(0);
    SyncEntity* vehicle = owned(SYNC_ENTITY_VEHICLE, a);
    SyncEntity* other = owned(0, a);
    set_global("v", vehicle);
    // The model has been dealt with by the time this handler runs, and the position and data are
    // still to come. They must be read past without touching the deleted entity, so that the
    // following record starts at the right byte.
    ASSERT_EQ(run("RegisterLocalEventHandler('sync:ValidatePos', function(e) TDelete(e) end)"), "");
    pack::Table data;
    data.set("k", 1);
    std::string message = rec({.id = uint16_t(vehicle->id), .model = 280, .position = pos(X, Y, Z), .data = packed(data)}) +
                          rec({.id = uint16_t(other->id), .model = 77});
    // Read before the update, because the pointer is dead once the handler has deleted the entity.
    uint32_t vehicle_id = vehicle->id;
    EXPECT_EQ(update(a, message), 0);
    EXPECT_FALSE(kicked(a));
    EXPECT_EQ(sync_entity_at(state, vehicle_id), nullptr);
    EXPECT_EQ(other->model, 77);  // the next record still applies
}

TEST_F(SyncValidate, AHandlerDeletingTheDimensionEndsTheRecordSafely)
{
    Player* a = ready(0);
    Dimension* side = sync_dimension_create(state, "side");
    // Built by hand rather than with owned, since the vehicle has to live in the second dimension.
    // Deleting that dimension takes the vehicle with it.
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE, side);
    place(vehicle, X, Y, Z);
    vehicle->model = 280;
    sync_entity_set_owner(vehicle, a, L);
    settle(vehicle);
    sync_push_dimension(L, side);
    lua_setglobal(L, "side");
    // Runs at the first field of the record, so the new model and the position that follows both
    // meet an entity that no longer exists.
    ASSERT_EQ(run("RegisterLocalEventHandler('sync:ValidateModel', function(e) TDeleteDimension(side) end)"), "");
    uint32_t vehicle_id = vehicle->id;
    EXPECT_EQ(update(a, rec({.id = uint16_t(vehicle_id), .model = 290, .position = pos(X + 3, Y, Z)})), 0);
    EXPECT_FALSE(kicked(a));
    EXPECT_EQ(sync_entity_at(state, vehicle_id), nullptr);
}

TEST_F(SyncValidate, OwnershipLostInAHandlerStopsTheRestOfTheRecord)
{
    Player* a = ready(0);
    SyncEntity* vehicle = owned(SYNC_ENTITY_VEHICLE, a);
    set_global("v", vehicle);
    // The handler does not refuse the model but takes away the owner. Ownership is looked at again
    // after the handler returns, so the model it was asked about is not written either, and
    // neither is the position.
    ASSERT_EQ(run("RegisterLocalEventHandler('sync:ValidateModel', function(e) LockSyncEntityOwner(e) end)"), "");
    float old_x = vehicle->x;
    EXPECT_EQ(update(a, rec({.id = uint16_t(vehicle->id), .model = 290, .position = pos(X + 3, Y, Z)})), 0);
    EXPECT_FALSE(kicked(a));
    EXPECT_EQ(vehicle->owner, nullptr);
    EXPECT_NE(vehicle->model, 290);
    EXPECT_FLOAT_EQ(vehicle->x, old_x);
}

TEST_F(SyncValidate, ASenderKickedByAHandlerIsReadNoFurther)
{
    Player* a = ready(0);
    SyncEntity* first = owned(0, a);
    SyncEntity* second = owned(0, a);
    // Gives scripts a way to kick in the middle of an update. The slot is fixed at 0, the one the
    // sender gets from ready(0).
    lua_pushcfunction(L, [](lua_State* L) {
        Server* server = server_from_lua(L);
        net_player_kick(server, &server->network->slots[0], "handler kick", L);
        return 0;
    });
    lua_setglobal(L, "TRealKick");
    ASSERT_EQ(run("RegisterLocalEventHandler('sync:ValidateModel', function(e, m) if m == 5 then TRealKick() end end)"),
              "");
    // Model 5 sets off the kick, model 9 must then not be applied, and the stray byte would be a
    // second reason to kick. One frame with the handler's reason shows that reading stopped after
    // the first record.
    std::string message = rec({.id = uint16_t(first->id), .model = 5}) + rec({.id = uint16_t(second->id), .model = 9}) + "x";
    take(a);
    EXPECT_EQ(update(a, message), 0);
    EXPECT_NE(second->model, 9);
    std::vector<SyncMessage> got = take(a);
    EXPECT_EQ(kick_frames(got), 1);
    EXPECT_EQ(std::string(find(got, MSG_KICK)->payload.begin(), find(got, MSG_KICK)->payload.end()), "handler kick");
}

// Seats ---------------------------------------------------------------------------------

struct SeatCase {
    // One request and its outcome. The four ids handed to payload exist only once the test has
    // made its entities. A dropped of 1 goes with no answers, since such a request is not replied
    // to.
    const char* name;
    std::function<std::string(uint32_t ped, uint32_t vehicle, uint32_t other_vehicle, uint32_t non_ped)> payload;
    int dropped;
    std::vector<int> answers;  // message types to the sender
    int seat_after;            // -1: out of a vehicle, -2: not checked
};

std::ostream& operator<<(std::ostream& out, const SeatCase& c) { return out << c.name; }

class SyncSeatRequest : public SyncValidate, public testing::WithParamInterface<SeatCase> {};

// The seat is signed, so a case can send -1 as well as a number that is too high.
std::string seat_request(uint32_t ped, uint32_t vehicle, int8_t seat)
{
    return wire::build_seat_request(uint16_t(ped), uint16_t(vehicle), seat);
}

// A request that is not dropped always ends with MSG_SEAT_REPLY; a seat change or a refusal comes
// before it. Seat 4 means leaving and the vehicle id is then not looked at, so 60000 does no harm
// there. Seats -1 and 5 lie outside the range and drop. A message of two bytes also means leaving,
// but one of three fits neither form.
const SeatCase seat_cases[] = {
    {"enter an empty seat", [](auto p, auto v, auto, auto) { return seat_request(p, v, 2); }, 0,
     {MSG_PED_SEAT, MSG_SEAT_REPLY}, 2},
    {"a taken seat is refused", [](auto p, auto v, auto, auto) { return seat_request(p, v, 0); }, 0,
     {MSG_SEAT_REFUSED, MSG_SEAT_REPLY}, -1},
    {"leave with two bytes", [](auto p, auto, auto, auto) { return wire::build_seat_request(uint16_t(p)); }, 0,
     {MSG_SEAT_REPLY}, -1},
    {"seat 5 drops", [](auto p, auto v, auto, auto) { return seat_request(p, v, 5); }, 1, {}, -1},
    {"seat -1 drops", [](auto p, auto v, auto, auto) { return seat_request(p, v, -1); }, 1, {}, -1},
    {"free ped id drops", [](auto, auto v, auto, auto) { return seat_request(60000, v, 1); }, 1, {}, -2},
    {"a non-ped drops", [](auto, auto v, auto, auto) { return seat_request(v, v, 1); }, 1, {}, -2},
    {"free vehicle id drops", [](auto p, auto, auto, auto) { return seat_request(p, 60000, 1); }, 1, {}, -1},
    {"a non-vehicle drops", [](auto p, auto, auto, auto n) { return seat_request(p, n, 1); }, 1, {}, -1},
    {"a vehicle elsewhere answers only the reply", [](auto p, auto, auto o, auto) { return seat_request(p, o, 1); }, 0,
     {MSG_SEAT_REPLY}, -1},
    {"three bytes drop", [](auto p, auto, auto, auto) { return wire::build_seat_request(uint16_t(p)) + "x"; }, 1, {}, -1},
    {"seat 4 with any vehicle leaves", [](auto p, auto, auto, auto) { return seat_request(p, 60000, 4); }, 0,
     {MSG_SEAT_REPLY}, -1},
};

TEST_P(SyncSeatRequest, AnswersAsTheSeatAllows)
{
    const SeatCase& c = GetParam();
    Player* a = ready(0);
    SyncEntity* ped = a->own_ped;
    // An outstanding seat change would make the server refuse the request whatever the seat.
    settle(ped);
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE);
    SyncEntity* sitting = create(SYNC_ENTITY_PED);
    // Fills seat 0 for the refused case and leaves the others empty.
    ASSERT_TRUE(sync_ped_set_vehicle(state, sitting, vehicle, 0, L));
    Dimension* side = sync_dimension_create(state, "side");
    SyncEntity* far_vehicle = create(SYNC_ENTITY_VEHICLE, side);
    SyncEntity* non_ped = create(0);
    take(a);
    EXPECT_EQ(send(a, CMSG_SEAT_REQUEST, c.payload(ped->id, vehicle->id, far_vehicle->id, non_ped->id)), c.dropped);
    EXPECT_EQ(types(take(a)), c.answers);
    if (c.seat_after == -1) EXPECT_EQ(ped->vehicle, nullptr);
    if (c.seat_after >= 0) {
        EXPECT_EQ(ped->vehicle, vehicle);
        EXPECT_EQ(vehicle->seats[c.seat_after], ped);
        // A change made at the client's own request counts as outstanding too, so the client owes
        // an acknowledgement for it.
        EXPECT_EQ(ped->unacked_seat, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Seats, SyncSeatRequest, testing::ValuesIn(seat_cases),
                         [](const testing::TestParamInfo<SeatCase>& info) {
                             return test_name(info.param.name);
                         });

TEST_F(SyncValidate, AnUnacknowledgedSeatChangeRefusesRequestsUntilSeatAck)
{
    Player* a = ready(0);
    SyncEntity* ped = a->own_ped;
    settle(ped);
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE);
    ASSERT_TRUE(sync_ped_set_vehicle(state, ped, vehicle, 1, L));  // a server-side change
    EXPECT_EQ(ped->unacked_seat, 1);
    // The change has to be sent before its acknowledgement can count. An earlier one would be kept
    // back, as the next test shows.
    post();  // sends it
    take(a);
    // The two-byte form asks to leave. It is refused because the server's own change is still
    // unconfirmed, and the ped stays in the vehicle.
    EXPECT_EQ(send(a, CMSG_SEAT_REQUEST, wire::build_seat_request(uint16_t(ped->id))), 0);
    EXPECT_EQ(types(take(a)), (std::vector<int> {MSG_SEAT_REFUSED, MSG_SEAT_REPLY}));
    EXPECT_EQ(ped->vehicle, vehicle);
    EXPECT_EQ(send(a, CMSG_SEAT_ACK, wire::build_seat_ack(uint16_t(ped->id))), 0);
    EXPECT_EQ(ped->unacked_seat, 0);
    EXPECT_EQ(send(a, CMSG_SEAT_ACK, wire::build_seat_ack(uint16_t(ped->id))), 0);
    EXPECT_EQ(ped->unacked_seat, 0);  // never below 0
    EXPECT_EQ(send(a, CMSG_SEAT_REQUEST, wire::build_seat_request(uint16_t(ped->id))), 0);
    EXPECT_EQ(types(take(a)), (std::vector<int> {MSG_PED_SEAT, MSG_SEAT_REPLY}));
    EXPECT_EQ(ped->vehicle, nullptr);
}

// Follows the count through several changes. An acknowledgement that arrives before the update
// carrying its change is held until that update goes out, and no more are held than there are
// unsent changes.
TEST_F(SyncValidate, ASeatAckAheadOfItsChangeCountsOnlyOnceAnUpdateSentTheChange)
{
    Player* a = ready(0);
    SyncEntity* ped = a->own_ped;
    settle(ped);
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE);
    std::string enter = seat_request(ped->id, vehicle->id, 0);
    std::string leave = wire::build_seat_request(uint16_t(ped->id));
    std::string ack = wire::build_seat_ack(uint16_t(ped->id));
    // In one pass: the change goes through, the acknowledgements wait (one
    // for the one change), and the next request is refused.
    EXPECT_EQ(send(a, CMSG_SEAT_REQUEST, enter), 0);
    EXPECT_EQ(send(a, CMSG_SEAT_ACK, ack), 0);
    // One change is outstanding, so this second acknowledgement is surplus and must be forgotten.
    EXPECT_EQ(send(a, CMSG_SEAT_ACK, ack), 0);
    take(a);
    EXPECT_EQ(send(a, CMSG_SEAT_REQUEST, leave), 0);
    EXPECT_EQ(types(take(a)), (std::vector<int> {MSG_SEAT_REFUSED, MSG_SEAT_REPLY}));
    EXPECT_EQ(ped->vehicle, vehicle);
    // Once an update has sent the change, the waiting acknowledgement counts,
    // and only the one.
    post();
    take(a);
    // The held acknowledgement brought the count from 1 to 0 when the update went out, so leaving
    // is allowed. It is a change of its own and puts the count back to 1.
    EXPECT_EQ(send(a, CMSG_SEAT_REQUEST, leave), 0);
    EXPECT_EQ(types(take(a)), (std::vector<int> {MSG_PED_SEAT, MSG_SEAT_REPLY}));
    EXPECT_EQ(ped->vehicle, nullptr);
    EXPECT_EQ(ped->unacked_seat, 1);
    post();
    // Had the surplus acknowledgement been kept, it would have cleared the leave here. The refusal
    // shows that the count is still 1.
    EXPECT_EQ(send(a, CMSG_SEAT_REQUEST, enter), 0);
    EXPECT_EQ(types(take(a)), (std::vector<int> {MSG_SEAT_REFUSED, MSG_SEAT_REPLY}));
    EXPECT_EQ(send(a, CMSG_SEAT_ACK, ack), 0);  // of the change sent: counts at once
    EXPECT_EQ(ped->unacked_seat, 0);
    // A new owner owes nothing, and an early acknowledgement goes with the
    // old owner's count.
    EXPECT_EQ(send(a, CMSG_SEAT_REQUEST, enter), 0);
    EXPECT_EQ(send(a, CMSG_SEAT_ACK, ack), 0);
    // Setting the owner resets the count even when the player is the same one. The entry just made
    // was neither sent nor acknowledged, yet nothing is owed for it.
    sync_entity_set_owner(ped, a, L);
    EXPECT_EQ(ped->unacked_seat, 0);
    post();
    take(a);
    EXPECT_EQ(send(a, CMSG_SEAT_REQUEST, leave), 0);
    EXPECT_EQ(types(take(a)), (std::vector<int> {MSG_PED_SEAT, MSG_SEAT_REPLY}));
    // This is the leave alone; nothing is left of the entry from before the change of owner.
    EXPECT_EQ(ped->unacked_seat, 1);
}

TEST_F(SyncValidate, ANonOwnersSeatRequestGetsOnlyTheReply)
{
    Player* a = ready(0);
    Player* b = ready(1);
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE);
    take(b);
    // The message is well formed, so it is answered and not dropped, but another player's ped is
    // not moved and no refusal is sent.
    EXPECT_EQ(send(b, CMSG_SEAT_REQUEST, seat_request(a->own_ped->id, vehicle->id, 1)), 0);
    EXPECT_EQ(types(take(b)), (std::vector<int> {MSG_SEAT_REPLY}));
    EXPECT_EQ(a->own_ped->vehicle, nullptr);
    // A waiting ped id is answered too.
    SyncEntity* gone = create(SYNC_ENTITY_PED);
    uint32_t id = gone->id;
    sync_entity_delete(state, gone, L);
    take(b);
    EXPECT_EQ(send(b, CMSG_SEAT_REQUEST, seat_request(id, vehicle->id, 3)), 0);
    EXPECT_EQ(types(take(b)), (std::vector<int> {MSG_SEAT_REPLY}));
    // The seat's range is checked even for a waiting id: the request above with seat 3 is
    // answered, the one with seat 5 is dropped.
    EXPECT_EQ(send(b, CMSG_SEAT_REQUEST, seat_request(id, vehicle->id, 5)), 1);
}

TEST_F(SyncValidate, SeatAckDropsForFreeIdsNonPedsAndWrongLengths)
{
    Player* a = ready(0);
    SyncEntity* vehicle = create(SYNC_ENTITY_VEHICLE);
    SyncEntity* gone = create(SYNC_ENTITY_PED);
    uint32_t waiting = gone->id;
    sync_entity_delete(state, gone, L);
    EXPECT_EQ(send(a, CMSG_SEAT_ACK, wire::build_seat_ack(60000)), 1);
    EXPECT_EQ(send(a, CMSG_SEAT_ACK, wire::build_seat_ack(uint16_t(vehicle->id))), 1);
    // A waiting id is accepted without effect, because a client can acknowledge a seat before it
    // learns that the ped was deleted.
    EXPECT_EQ(send(a, CMSG_SEAT_ACK, wire::build_seat_ack(uint16_t(waiting))), 0);
    EXPECT_EQ(send(a, CMSG_SEAT_ACK, wire::build_seat_ack(uint16_t(a->own_ped->id)) + "x"), 1);
    EXPECT_EQ(send(a, CMSG_SEAT_ACK, ""), 1);
}

// A deleted entity's id may be given out again only after the players who were there at the
// deletion have confirmed it. Here that is a alone, so the late player's message is accepted but
// does not free the slot, while the one from a does.
TEST_F(SyncValidate, DeleteAckFromAPlayerThatOwesNothingKeepsTheIdWaiting)
{
    Player* a = ready(0);
    SyncEntity* gone = create(0);
    uint32_t id = gone->id;
    sync_entity_delete(state, gone, L);
    Player* late = ready(1);  // joined after the deletion
    EXPECT_EQ(send(late, CMSG_DELETE_ACK, wire::build_delete_ack(uint16_t(id))), 0);
    EXPECT_TRUE(sync_slot_waiting(state->slots[id]));
    EXPECT_EQ(send(a, CMSG_DELETE_ACK, wire::build_delete_ack(uint16_t(id))), 0);
    EXPECT_TRUE(sync_slot_free(state->slots[id]));
    // The id of a living entity has no deletion to acknowledge, so the message is dropped.
    EXPECT_EQ(send(a, CMSG_DELETE_ACK, wire::build_delete_ack(uint16_t(a->own_ped->id))), 1);
}
