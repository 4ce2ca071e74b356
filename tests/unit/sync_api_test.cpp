// The sync script functions: each one's main path and its errors, with sync
// on and off, as tables of script snippets and what they report.
#include "tests/unit/sync_fixture.h"

namespace {

// A snippet and what it notes ("a|b" for two notes), or, starting with "!",
// a text its error must contain.
struct ApiCase {
    // Run as a chunk of its own after the prelude. What it returns is not looked at: a snippet
    // reports only through note, whose arguments are joined by a space, so note(1, 2) gives "1 2"
    // and note(1) note(2) gives "1|2".
    const char* code;
    // After "!" a part of the message is enough, so a row can leave out the chunk name and line
    // that Lua puts in front.
    const char* expected;
};

// gtest uses this to print the parameter of a failing test, so the report shows the snippet
// instead of raw bytes. It must stay in the namespace of ApiCase, where argument-dependent lookup
// finds it.
std::ostream& operator<<(std::ostream& out, const ApiCase& c) { return out << c.code; }

// The snippet's result as the cases write it.
std::string outcome(const std::string& error, const std::string& notes)
{
    // An error takes the place of the notes made before it. A row that expects notes then compares
    // them with a text starting with "!", so the mismatch shows the unexpected message.
    return error.empty() ? notes : "!" + error;
}

// Picks one of two comparisons by the first character of the expected text: part of the error, or
// the whole of the notes. In the error form the notes are not compared, and a snippet that ran
// without an error fails because its empty error text cannot contain the wanted part.
void expect_outcome(const ApiCase& c, const std::string& error, const std::string& notes)
{
    std::string expected = c.expected;
    // rfind with position 0 can match only at the start, so this is a prefix test. For "!sync is
    // disabled" the text searched for is "sync is disabled".
    if (expected.rfind("!", 0) == 0)
        EXPECT_NE(error.find(expected.substr(1)), std::string::npos) << c.code << "\n error: " << error;
    else
        EXPECT_EQ(outcome(error, notes), expected) << c.code;
}

// Helpers the snippets share: count(iterator) and a vehicle with a passenger.
const char* const prelude =
    "function count(it) local n = 0 for x in it do n = n + 1 end return n end "
    "function nothing(...) return arg.n == 0 end ";

}  // namespace

// Sync off -------------------------------------------------------------------------

class SyncApiOff : public RuntimeFixture, public testing::WithParamInterface<ApiCase> {};

// Three kinds of answer with sync off. The IsSync... functions return false for whatever they get,
// and the timer still works. Functions that create, list or look something up raise "sync is
// disabled", even GetSyncPlayerPed(1), whose argument is no player. Functions that take an entity
// or dimension handle complain about the argument instead, as its type is checked first.
// GetSyncEntityWaiting is nil because this configuration doesn't add the debug functions.
const ApiCase off_cases[] = {
    {"note(IsSyncActive())", "false"},
    {"note(type(GetSyncTimer()))", "userdata"},
    {"note(IsSyncPedValid(1), IsSyncVehicleValid({}), IsSyncEntityValid(nil), IsSyncDimensionValid('x'))",
     "false false false false"},
    {"CreateSyncPed(7)", "!sync is disabled"},
    {"CreateSyncVehicle(280)", "!sync is disabled"},
    {"CreateSyncEntity(1)", "!sync is disabled"},
    {"GetSyncEntitySpace()", "!sync is disabled"},
    {"AllSyncPeds()", "!sync is disabled"},
    {"AllSyncVehicles()", "!sync is disabled"},
    {"AllSyncEntities()", "!sync is disabled"},
    {"GetSyncEntityFromId(0)", "!sync is disabled"},
    {"GetSyncPlayerPed(1)", "!sync is disabled"},
    {"AllSyncPlayers()", "!sync is disabled"},
    {"AllSyncDimensions()", "!sync is disabled"},
    {"CreateSyncDimension('x')", "!sync is disabled"},
    {"GetSyncDimensionSpace()", "!sync is disabled"},
    {"GetSyncActiveDimension()", "!sync is disabled"},
    {"GetSyncMainDimension()", "!sync is disabled"},
    {"DeleteSyncEntity(1)", "!bad argument #1 to `DeleteSyncEntity' (entity expected, got number)"},
    {"GetSyncEntityModel({})", "!(entity expected, got table)"},
    {"SetSyncActiveDimension(1)", "!bad argument #1 to `SetSyncActiveDimension' (dimension expected, got number)"},
    {"ValidateSyncPos(nil, 1, 2, 3)", "!(entity expected, got nil)"},
    {"note(GetSyncEntityWaiting)", "nil"},
};

// Both runs share one Lua state, so the globals the prelude defines are there for the snippet.
// nothing(f()) reads arg.n, Lua 5.0's count of extra arguments, and so is true only when f
// returned no value; a single nil would give false.
TEST_P(SyncApiOff, ReportsAsWithoutSync)
{
    ASSERT_EQ(run(prelude), "");
    // Kept in a variable so that the snippet has surely run before notes() is read: C++ doesn't
    // fix the order in which the arguments of one call are evaluated.
    std::string error = run(GetParam().code);
    expect_outcome(GetParam(), error, notes());
}

// Without a name generator gtest numbers the tests by row, from 0, so a row put in the middle
// renumbers those after it. A new row should go where its topic is; nothing here refers to the
// numbers.
INSTANTIATE_TEST_SUITE_P(Functions, SyncApiOff, testing::ValuesIn(off_cases));

// Sync on --------------------------------------------------------------------------

class SyncApiOn : public SyncFixture, public testing::WithParamInterface<ApiCase> {};

// Rules worth knowing before changing a row: a model number loses its fraction (7.9 gives 7). A
// heading goes in as degrees and comes back in radians, 90 as 1.5708 and 180 as -3.1416, and a
// position set without one keeps the old heading. A new ped is announced with model 0 first and
// swapped to its model after that. The room for 512 entities is counted for each dimension, and
// 127 dimensions fit beside the main one. Iterators skip what was deleted during the loop and end
// when their dimension or entity goes.
const ApiCase on_cases[] = {
    {"note(IsSyncActive())", "true"},
    // Creating and telling apart.
    {"local p = CreateSyncPed(7) note(GetSyncEntityModel(p), IsSyncPedValid(p), IsSyncVehicleValid(p), "
     "IsSyncEntityValid(p), tostring(p), GetSyncEntityId(p))",
     "7 true false true ped: 0 0"},
    {"note(GetSyncEntityModel(CreateSyncPed(7.9)))", "7"},
    {"local v = CreateSyncVehicle(280, 'car') note(tostring(v), IsSyncVehicleValid(v), IsSyncPedValid(v))",
     "car true false"},
    {"local e = CreateSyncEntity(5, 12) note(tostring(e), IsSyncEntityValid(e), IsSyncPedValid(e))", "12 true false"},
    {"local e = CreateSyncEntity(5, {}) note(tostring(e))", "entity: 0"},
    {"CreateSyncPed('x')", "!bad argument #1 to `CreateSyncPed' (number expected, got string)"},
    {"CreateSyncVehicle()", "!bad argument #1 to `CreateSyncVehicle' (number expected, got no value)"},
    {"RegisterLocalEventHandler('sync:CreateEntity', function(e) note('create', GetSyncEntityModel(e)) end) "
     "RegisterLocalEventHandler('sync:SwapModel', function(e, m) note('swap', m) end) CreateSyncPed(9)",
     "create 0|swap 9"},
    {"RegisterLocalEventHandler('sync:CreateEntity', function(e) DeleteSyncEntity(e) end) note(CreateSyncPed(9))",
     "nil"},
    {"RegisterLocalEventHandler('sync:SwapModel', function(e) DeleteSyncEntity(e) end) "
     "note(IsSyncEntityValid(CreateSyncPed(9)))",
     "false"},
    // Models, areas, positions.
    {"local p = CreateSyncPed(7) SetSyncEntityModel(p, 1000) note(GetSyncEntityModel(p))", "1000"},
    {"SetSyncEntityModel(CreateSyncPed(7), 'a')", "!bad argument #2 to `SetSyncEntityModel' (number expected"},
    {"local e = CreateSyncEntity(1) SetSyncEntityPos(e, 632, -90, 8.7) note(GetSyncEntityArea(e), GetSyncEntityPos(e))",
     "0 632 -90 8.7 0"},
    {"local e = CreateSyncEntity(1) SetSyncEntityPos(e, 632, -90, 8.7, 90) local x, y, z, h = GetSyncEntityPos(e) "
     "note(h)",
     "1.5708"},
    {"local e = CreateSyncEntity(1) SetSyncEntityPos(e, 632, -90, 8.7, 180) local x, y, z, h = GetSyncEntityPos(e) "
     "note(h < 0, h)",
     "true -3.1416"},
    {"local e = CreateSyncEntity(1) SetSyncEntityPos(e, 632, -90, 8.7, 90) SetSyncEntityPos(e, 1, 2, 3) "
     "local x, y, z, h = GetSyncEntityPos(e) note(x, h)",
     "1 1.5708"},
    {"SetSyncEntityPos(CreateSyncEntity(1), 1, 2)", "!bad argument #4 to `SetSyncEntityPos' (number expected"},
    {"SetSyncEntityPos(CreateSyncEntity(1), 1, 2, 3, 'x')", "!bad argument #5 to `SetSyncEntityPos'"},
    // Deletion and handles.
    {"local e = CreateSyncEntity(1) DeleteSyncEntity(e) note(IsSyncEntityValid(e), tostring(e))", "false invalid entity"},
    {"local e = CreateSyncEntity(1) DeleteSyncEntity(e) GetSyncEntityModel(e)",
     "!bad argument #1 to `GetSyncEntityModel' (invalid entity)"},
    {"local e = CreateSyncEntity(1) DeleteSyncEntity(e) DeleteSyncEntity(e)", "!(invalid entity)"},
    {"DeleteSyncEntity('x')", "!(entity expected, got string)"},
    // Ids and space.
    {"note(GetSyncEntitySpace()) CreateSyncPed(1) note(GetSyncEntitySpace())", "512|511"},
    {"local e = CreateSyncEntity(1) note(GetSyncEntityFromId(0) == e, GetSyncEntityFromId('0') == e, "
     "nothing(GetSyncEntityFromId('x')), nothing(GetSyncEntityFromId(-1)), nothing(GetSyncEntityFromId(65536)), "
     "nothing(GetSyncEntityFromId(1)), nothing(GetSyncEntityFromId()), GetSyncEntityFromId(0.9) == e)",
     "true true true true true true true true"},
    {"local e = CreateSyncEntity(1) DeleteSyncEntity(e) note(nothing(GetSyncEntityFromId(0)))", "true"},
    // Owners.
    {"local e = CreateSyncEntity(1) note(nothing(GetSyncEntityOwner(e))) LockSyncEntityOwner(e) "
     "UnlockSyncEntityOwner(e) LockSyncEntityOwner(e, nil)",
     "true"},
    {"LockSyncEntityOwner(1)", "!(entity expected, got number)"},
    {"LockSyncEntityOwner(CreateSyncEntity(1), 'someone')", "!bad argument #2 to `LockSyncEntityOwner'"},
    // Seats.
    {"local v = CreateSyncVehicle(280) local p = CreateSyncPed(7) SetSyncPedVehicle(p, v, 2) "
     "note(GetSyncVehiclePassenger(v, 2) == p, nothing(GetSyncVehiclePassenger(v)), "
     "nothing(GetSyncVehiclePassenger(v, 4)), nothing(GetSyncVehiclePassenger(v, -1)), GetSyncPedVehicle(p) == v) "
     "SetSyncPedVehicle(p) note(nothing(GetSyncPedVehicle(p)), nothing(GetSyncVehiclePassenger(v, 2)))",
     "true true true true true|true true"},
    {"local v = CreateSyncVehicle(280) local p = CreateSyncPed(7) SetSyncPedVehicle(p, v) "
     "note(GetSyncVehiclePassenger(v) == p)",
     "true"},
    {"SetSyncPedVehicle(CreateSyncPed(7), CreateSyncVehicle(280), 4)", "!failed to set ped vehicle"},
    {"SetSyncPedVehicle(CreateSyncVehicle(280))", "!bad argument #1 to `SetSyncPedVehicle' (not a ped)"},
    {"SetSyncPedVehicle(CreateSyncPed(1), CreateSyncPed(2))", "!bad argument #2 to `SetSyncPedVehicle' (not a vehicle)"},
    {"GetSyncVehiclePassenger(CreateSyncPed(1))", "!bad argument #1 to `GetSyncVehiclePassenger' (not a vehicle)"},
    {"GetSyncVehiclePassenger(CreateSyncVehicle(280), 'x')", "!bad argument #2 to `GetSyncVehiclePassenger'"},
    {"GetSyncPedVehicle(CreateSyncVehicle(280))", "!(not a ped)"},
    {"GetSyncPlayerFromPed(CreateSyncVehicle(280))", "!bad argument #1 to `GetSyncPlayerFromPed' (not a ped)"},
    {"note(nothing(GetSyncPlayerFromPed(CreateSyncPed(1))))", "true"},
    // Dimensions.
    {"local d = CreateSyncDimension('side') note(GetSyncDimensionName(d), tostring(d), IsSyncDimensionValid(d), "
     "GetSyncDimensionSpace(), GetSyncDimensionName(GetSyncMainDimension()))",
     "side dimension: side true 126 main"},
    {"local d = CreateSyncDimension() note(GetSyncDimensionName(d) == '', tostring(d))", "true dimension: 1"},
    {"note(GetSyncDimensionName(CreateSyncDimension(5)))", "5"},
    {"CreateSyncDimension({})", "!bad argument #1 to `CreateSyncDimension' (string expected, got table)"},
    {"local n = 0 while CreateSyncDimension() do n = n + 1 end note(n, GetSyncDimensionSpace())", "127 0"},
    {"local d = CreateSyncDimension('x') DeleteSyncDimension(d) note(IsSyncDimensionValid(d), tostring(d))",
     "false invalid dimension"},
    {"local d = CreateSyncDimension('x') DeleteSyncDimension(d) GetSyncDimensionName(d)",
     "!bad argument #1 to `GetSyncDimensionName' (invalid dimension)"},
    {"DeleteSyncDimension(GetSyncMainDimension())", "!cannot destroy main dimension"},
    {"local d = CreateSyncDimension('x') local e = CreateSyncEntity(1) SetSyncEntityDimension(e, d) "
     "note(GetSyncEntityDimension(e) == d) DeleteSyncDimension(d) note(IsSyncEntityValid(e))",
     "true|false"},
    {"local d = CreateSyncDimension('x') SetSyncActiveDimension(d) for i = 1, 512 do CreateSyncEntity(1) end "
     "SetSyncActiveDimension(GetSyncMainDimension()) SetSyncEntityDimension(CreateSyncEntity(1), d)",
     "!failed to set entity dimension"},
    {"SetSyncEntityDimension(CreateSyncEntity(1), 'd')", "!bad argument #2 to `SetSyncEntityDimension' (dimension expected"},
    {"local d = CreateSyncDimension('x') SetSyncActiveDimension(d) local e = CreateSyncEntity(1) "
     "note(GetSyncEntityDimension(e) == d, GetSyncEntitySpace())",
     "true 511"},
    // Iterators.
    {"local d = CreateSyncDimension('x') CreateSyncPed(1) CreateSyncVehicle(280) CreateSyncEntity(1) "
     "SetSyncActiveDimension(d) CreateSyncPed(1) CreateSyncPed(2) "
     "note(count(AllSyncPeds()), count(AllSyncVehicles()), count(AllSyncEntities()), count(AllSyncPeds(d)), "
     "count(AllSyncEntities(GetSyncMainDimension())), count(AllSyncDimensions()), count(AllSyncPlayers()))",
     "3 1 5 2 3 2 0"},
    {"local d = CreateSyncDimension('x') SetSyncActiveDimension(d) CreateSyncPed(1) CreateSyncPed(2) "
     "local n = 0 for p in AllSyncPeds(d) do n = n + 1 DeleteSyncDimension(d) end note(n)",
     "1"},
    {"local a = CreateSyncPed(1) local b = CreateSyncPed(2) local n = 0 "
     "for p in AllSyncPeds() do n = n + 1 if p == a then DeleteSyncEntity(b) CreateSyncPed(3) end end note(n)",
     "2"},
    {"AllSyncPeds(1)", "!bad argument #1 to `AllSyncPeds' (dimension expected, got number)"},
    {"local d = CreateSyncDimension() DeleteSyncDimension(d) AllSyncVehicles(d)", "!(invalid dimension)"},
    {"local e = CreateSyncEntity(1) e.a = 1 e.b = 2 local t = {} for k, v in AllSyncEntityValues(e) do "
     "table.insert(t, k .. '=' .. v) end table.sort(t) note(table.concat(t, ','))",
     "a=1,b=2"},
    {"local e = CreateSyncEntity(1) e.a = 1 e.b = 2 local n = 0 for k in AllSyncEntityValues(e) do n = n + 1 "
     "DeleteSyncEntity(e) end note(n)",
     "1"},
    {"AllSyncEntityValues(GetSyncMainDimension())", "!(entity expected, got userdata)"},
    // Validation.
    {"local v, p, o = CreateSyncVehicle(280), CreateSyncPed(7), CreateSyncEntity(1) "
     "note(ValidateSyncModel(v, 0), ValidateSyncModel(p, 0), ValidateSyncModel(o, 299), ValidateSyncModel(o, 298), "
     "ValidateSyncModel(p, 'x'), ValidateSyncModel(p, 259), ValidateSyncModel(p, -5), ValidateSyncModel(p, 1), "
     "ValidateSyncModel(v, 271), ValidateSyncModel(v, 272), ValidateSyncModel(o, -5), ValidateSyncModel(p, '0'))",
     "false true false true false false false false false true true true"},
    {"RegisterLocalEventHandler('sync:ValidateModel', function(e, m) note('model', m) return m == 13 end) "
     "local p = CreateSyncPed(7) note(ValidateSyncModel(p, 12), ValidateSyncModel(p, 13), ValidateSyncModel(p, 1))",
     "model 12|model 13|true false false"},
    {"RegisterLocalEventHandler('sync:ValidateArea', function(e, a) note('area', a) return a == 3 end) "
     "local p = CreateSyncPed(7) note(ValidateSyncArea(p, 0), ValidateSyncArea(p, 'x'), ValidateSyncArea(p, 3.7), "
     "ValidateSyncArea(p, -9))",
     "area 0|area 3|area -9|true false false true"},
    {"RegisterLocalEventHandler('sync:ValidateArea', function(e, a) note('area', a) end) "
     "RegisterLocalEventHandler('sync:ValidatePos', function(e, x, y, z) note('pos', x, y, z) return z > 100 end) "
     "local p = CreateSyncPed(7) SetSyncEntityPos(p, 632, -90, 8.7) "
     "note(ValidateSyncPos(p, 632, -90, 8.7), ValidateSyncPos(p, 0, 0, -5000), ValidateSyncPos(p, 'a', 1, 1), "
     "ValidateSyncPos(p, 632, -90))",
     "pos 632 -90 8.7|true false false false"},
    {"RegisterLocalEventHandler('sync:ValidatePos', function(e) DeleteSyncEntity(e) end) "
     "note(ValidateSyncPos(CreateSyncPed(7), 632, -90, 8.7))",
     "false"},
    {"ValidateSyncModel(GetSyncMainDimension(), 1)", "!(entity expected, got userdata)"},
    {"note(GetSyncEntityWaiting)", "nil"},
};

// Handlers registered by a snippet run while that snippet is still running, so their notes come
// before the snippet's own. For a validation event, returning true means refuse. In the
// sync:ValidateModel row, 12 is noted and accepted, 13 is noted and refused by the handler, and 1
// is refused without the handler being asked, which gives "model 12|model 13|true false false". A
// handler that returns nothing leaves the value accepted, unless it deleted the entity.
TEST_P(SyncApiOn, ReportsAsTheTableSays)
{
    ASSERT_EQ(run(prelude), "");
    // An error ends only the snippet: run hands the message back as text, and an empty text means
    // success.
    std::string error = run(GetParam().code);
    expect_outcome(GetParam(), error, notes());
}

// The prefix "Functions" can be used again because the suite names differ; the full test name
// holds both.
INSTANTIATE_TEST_SUITE_P(Functions, SyncApiOn, testing::ValuesIn(on_cases));

// A script's own dimension choice and its end ----------------------------------------

TEST_F(SyncFixture, AScriptsEntitiesAppearInItsActiveDimensionAndGoWithIt)
{
    ASSERT_EQ(run(prelude), "");
    ScriptCollection* c = collection();
    // The handle goes into _G so that the chunks run later by the test can use the same dimension.
    Script* script = start(c, "a.lua",
                           "_G.side = CreateSyncDimension('side') SetSyncActiveDimension(side) "
                           "local ped = CreateSyncPed(7) note(GetSyncEntityDimension(ped) == side)");
    // Fatal, because the pointer is made the current script further down.
    ASSERT_NE(script, nullptr);
    // Something else made the main dimension active meanwhile: the script's
    // choice comes back when it creates again.
    state->active_dimension = state->main_dimension;
    // Run with no current script, this sees the state's own active dimension, not the one a.lua
    // chose.
    ASSERT_EQ(run("note(GetSyncActiveDimension() == GetSyncMainDimension())"), "");
    // A second script in the same collection starts in the main dimension, so the choice is not
    // shared through the collection.
    Script* other = start(c, "b.lua", "note(GetSyncActiveDimension() == GetSyncMainDimension())");
    ASSERT_NE(other, nullptr);
    // One note each from a.lua, the plain run and b.lua, in that order.
    EXPECT_EQ(notes(), "true|true|true");
    // Set by hand, this makes the next chunk count as the script's own work without having to
    // resume the script. It must be cleared afterwards, or later chunks would be counted as its
    // work too.
    runtime->current_script = script;
    // Creating brings the script's own choice back although the main dimension was made active
    // meanwhile. Deleting the chosen dimension then makes the script fall back to the main one.
    ASSERT_EQ(run("again = CreateSyncPed(8) note(GetSyncEntityDimension(again) == side) "
                  "DeleteSyncDimension(side) note(GetSyncActiveDimension() == GetSyncMainDimension())"),
              "");
    runtime->current_script = nullptr;
    EXPECT_EQ(notes(), "true|true");

    // The script's end deletes what it created.
    ASSERT_EQ(run("kept = CreateSyncPed(1)"), "");
    // From here to the reset, what is created belongs to the script; kept, created just before,
    // does not.
    runtime->current_script = script;
    ASSERT_EQ(run("mine = CreateSyncPed(2) mine_dim = CreateSyncDimension('m')"), "");
    runtime->current_script = nullptr;
    collection_stop(c, L, true);
    // The result is read only after a tick has followed the stop.
    tick();
    // The globals still hold the handles after the stop, so the check is on what the handles refer
    // to and not on whether the variables are set.
    ASSERT_EQ(run("note(IsSyncEntityValid(mine), IsSyncDimensionValid(mine_dim), IsSyncEntityValid(kept))"), "");
    EXPECT_EQ(notes(), "false false true");
}

// Debug functions ---------------------------------------------------------------------

class SyncApiDebug : public SyncFixture {
protected:
    // gtest runs the constructor before SetUp, so the configuration is in place before the
    // fixture's set-up begins. The base class is built first, which makes server usable here. Only
    // this configuration asks for the debug functions; in the plain one GetSyncEntityWaiting is
    // nil.
    SyncApiDebug()
    {
        server.dir().write("zunconfig.ini",
                           test_config(free_port(), "console_no_input: true\nuse_sync: true\ndev_add_debug_functions: true\n"));
    }
};

// Field names are matched without regard to case, and they are the names scripts use, not those of
// the C++ members: 'vehicle' reads unacked_seat, while 'seat' is unknown.
TEST_F(SyncApiDebug, GetSyncEntityWaitingReadsTheCountsByFieldName)
{
    Player* a = ready(0);
    SyncEntity* ped = a->own_ped;
    // Four different numbers, so that a name wired to the wrong counter changes the result; with
    // equal values a mix-up would go unseen.
    ped->unacked_model = 1;
    ped->unacked_area = 2;
    ped->unacked_pos = 3;
    ped->unacked_seat = 4;
    sync_push_entity(L, ped);
    // Takes the handle off the stack again, so the stack is as it was before the push.
    lua_setglobal(L, "p");
    ASSERT_EQ(run("note(GetSyncEntityWaiting(p, 'MODEL'), GetSyncEntityWaiting(p, 'area'), "
                  "GetSyncEntityWaiting(p, 'pos'), GetSyncEntityWaiting(p, 'Pos'), GetSyncEntityWaiting(p, 'vehicle'))"),
              "");
    EXPECT_EQ(notes(), "1 2 3 3 4");
    EXPECT_NE(run("GetSyncEntityWaiting(p, 'seat')").find("bad argument #2 to `GetSyncEntityWaiting' (unknown field)"),
              std::string::npos);
    EXPECT_NE(run("GetSyncEntityWaiting(1, 'pos')").find("entity expected"), std::string::npos);
}

// Functions with player arguments ------------------------------------------------------

class SyncApiPlayers : public SyncFixture, public testing::WithParamInterface<ApiCase> {
protected:
    // Gives the snippets four globals: the players a and b, and their peds pa and pb. The base
    // set-up has to come first, as the players and the Lua state used here depend on it.
    void SetUp() override
    {
        SyncFixture::SetUp();
        Player* a = ready(0);
        Player* b = ready(1);
        // Each pass handles one player: for "a" it sets a to the player handle and "p" + "a", so
        // pa, to the ped.
        for (auto [name, player] : {std::pair {"a", a}, std::pair {"b", b}}) {
            player_push_handle(L, player);
            lua_setglobal(L, name);
            sync_push_entity(L, player->own_ped);
            // The joined name lives only until the end of this statement, which is enough because
            // Lua keeps its own copy of the string.
            lua_setglobal(L, (std::string("p") + name).c_str());
        }
        // Loaded here and not in the test body as in the other two suites, so each row finds the
        // helpers ready.
        ASSERT_EQ(run(prelude), "");
    }
};

// A player counts in the dimension of its ped: moving pb to d makes AllSyncPlayers(d) go from 0 to
// 1. A player's ped can neither be deleted nor given to another player, and after a switch the old
// ped has no player. Locking gives an entity an owner only where that player's ped is in the same
// dimension, and locking without a player takes the owner away. After KickPlayer(b) the handle is
// still accepted as an argument in the same snippet, but lock and ped change have no effect and
// one player is left.
const ApiCase player_cases[] = {
    {"note(GetSyncPlayerPed(a) == pa, GetSyncPlayerFromPed(pa) == a, GetSyncEntityOwner(pa) == a, "
     "GetSyncEntityOwner(pb) == b)",
     "true true true true"},
    {"local d = CreateSyncDimension() note(count(AllSyncPlayers()), count(AllSyncPlayers(GetSyncMainDimension())), "
     "count(AllSyncPlayers(d))) SetSyncEntityDimension(pb, d) note(count(AllSyncPlayers(d)))",
     "2 2 0|1"},
    {"local seen = {} for p in AllSyncPlayers() do table.insert(seen, p == a and 'a' or p == b and 'b' or '?') end "
     "note(table.concat(seen))",
     "ab"},
    {"SetSyncPlayerPed(a, pb)", "!ped taken by another player"},
    {"SetSyncPlayerPed(a, pa) note(GetSyncPlayerPed(a) == pa)", "true"},
    {"local p = CreateSyncPed(3) SetSyncPlayerPed(a, p) note(GetSyncPlayerPed(a) == p, GetSyncPlayerFromPed(p) == a, "
     "nothing(GetSyncPlayerFromPed(pa)), GetSyncEntityOwner(p) == a) DeleteSyncEntity(p)",
     "!cannot destroy player ped"},
    {"SetSyncPlayerPed(a, CreateSyncVehicle(280))", "!bad argument #2 to `SetSyncPlayerPed' (not a ped)"},
    {"SetSyncPlayerPed('a', pa)", "!bad argument #1 to `SetSyncPlayerPed'"},
    {"DeleteSyncEntity(pa)", "!cannot destroy player ped"},
    {"local e = CreateSyncEntity(1) LockSyncEntityOwner(e, b) note(GetSyncEntityOwner(e) == b) "
     "LockSyncEntityOwner(e) note(nothing(GetSyncEntityOwner(e)))",
     "true|true"},
    {"local d = CreateSyncDimension() SetSyncActiveDimension(d) local e = CreateSyncEntity(1) "
     "LockSyncEntityOwner(e, b) note(nothing(GetSyncEntityOwner(e)))",
     "true"},
    {"LockSyncEntityOwner(CreateSyncEntity(1), 5)", "!bad argument #2 to `LockSyncEntityOwner'"},
    {"GetSyncPlayerPed('x')", "!bad argument #1 to `GetSyncPlayerPed'"},
    {"local e = CreateSyncEntity(1) KickPlayer(b) LockSyncEntityOwner(e, b) local p = CreateSyncPed(1) "
     "SetSyncPlayerPed(b, p) note(nothing(GetSyncPlayerPed(b)), nothing(GetSyncEntityOwner(e)), "
     "nothing(GetSyncPlayerFromPed(p)), count(AllSyncPlayers()))",
     "true true true 1"},
};

// Rows may kick players or move peds freely, because SetUp makes both players anew for each row.
TEST_P(SyncApiPlayers, ReportsAsTheTableSays)
{
    std::string error = run(GetParam().code);
    // For a row that starts with "!" only the error is compared, so notes made on the way to it
    // don't appear in the table.
    expect_outcome(GetParam(), error, notes());
}

INSTANTIATE_TEST_SUITE_P(Functions, SyncApiPlayers, testing::ValuesIn(player_cases));
