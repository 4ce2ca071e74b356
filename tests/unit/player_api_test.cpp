// The "player" object and the player and account script functions, against
// fake player slots of an in-process server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "net/network.h"
#include "scripting/pack.h"
#include "tests/support/sent_frames.h"
#include "tests/unit/runtime_fixture.h"

namespace {

// A chunk that stores expression through tostring in the global "result".
std::string tostring_chunk(const std::string& expression)
{
    // tostring() raises an error when the expression yields no value at all, so calls that return
    // nothing are wrapped in select('#', ...) by the cases below.
    return "result = tostring(" + expression + ")";
}

// What that chunk stored, or "error: " and the error it gave.
std::string eval_text(lua_State* L, const std::string& error)
{
    // A failed chunk never reaches its assignment, so "result" may still hold the text of an
    // earlier call. Testing the error first keeps that stale text from being returned.
    if (!error.empty()) return "error: " + error;
    lua_getglobal(L, "result");
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
}

// Gives each test four players in different connection states, with a script handle to each in the
// globals p, j, c and h. Tests act through run() or eval() and then look at the returned text, the
// notes or the players' send buffers. Whatever a test pushes on the Lua stack it must also pop,
// since the base TearDown expects an empty stack.
class PlayerApi : public RuntimeFixture {
protected:
    Player* in_game = nullptr;    // slot 0, "alice"
    Player* joining = nullptr;    // slot 1, connected but not in game, named "player"
    Player* closing = nullptr;    // slot 2, kicked
    Player* handshake = nullptr;  // slot 3, still awaiting its hello

    void SetUp() override
    {
        // Has to come first: it starts the server and sets L, which the network pointer and the
        // handles below depend on.
        RuntimeFixture::SetUp();
        Network* network = server.server()->network.get();
        in_game = fake_player(network, 0, PLAYER_CONNECTED | PLAYER_IN_GAME | PLAYER_LAUNCHER, "alice");
        joining = fake_player(network, 1, PLAYER_CONNECTED, "player", "10.0.0.2");
        // Neither connected nor in game, so this slot shows how calls treat a player who is on the
        // way out but still has a live handle.
        closing = fake_player(network, 2, PLAYER_CLOSING | PLAYER_KICKED, "carol");
        handshake = fake_player(network, 3, PLAYER_AWAITING_HELLO, "");
        set_handle("p", in_game);
        set_handle("j", joining);
        set_handle("c", closing);
        set_handle("h", handshake);
    }

    void set_handle(const char* global, Player* player)
    {
        // The push leaves one value on the stack and lua_setglobal takes it off again, so the
        // stack stays balanced.
        player_push_handle(L, player);
        lua_setglobal(L, global);
    }

    // The result of expression as text, or "error: " and the message.
    std::string eval(const std::string& expression) { return eval_text(L, run(tostring_chunk(expression))); }
};

TEST_F(PlayerApi, EveryFunctionAndItsErrors)
{
    // The slot states give different outcomes: h is refused as an invalid player by most calls
    // that need one, while c is accepted but gets false, nil or no result. Order of checking shows
    // too. KickPlayer(c, 5) returns before looking at its bad second argument, but
    // DoesPlayerHaveRole(c, {}) still reports it. Likewise IsPlayerValid('p', nil) is false
    // because the first argument settles it, whereas IsPlayerValid(j, nil) gets as far as the nil
    // and fails.
    const std::pair<const char*, const char*> cases[] = {
        {"p", "player: 0"},
        {"GetPlayerId(p)", "0"},
        {"GetPlayerId(c)", "2"},
        {"GetPlayerId(5)", "error: test:1: bad argument #1 to `GetPlayerId' (player expected, got number)"},
        {"GetPlayerIp(j)", "10.0.0.2"},
        {"GetPlayerName(p)", "alice"},
        {"GetPlayerName(h)", ""},
        {"GetPlayerName(c)", "carol"},
        {"GetPlayerName()", "error: test:1: bad argument #1 to `GetPlayerName' (player expected, got no value)"},
        {"GetServerHz()", "30"},
        {"IsPlayerValid(p)", "true"},
        {"IsPlayerValid(j)", "false"},
        {"IsPlayerValid(j, true)", "true"},
        {"IsPlayerValid(p, false)", "true"},
        {"IsPlayerValid(h, true)", "false"},
        {"IsPlayerValid(c, true)", "false"},
        {"IsPlayerValid('p', nil)", "false"},
        {"IsPlayerValid(j, nil)", "error: test:1: bad argument #2 to `IsPlayerValid' (boolean expected, got nil)"},
        {"KickPlayer(h)", "error: test:1: bad argument #1 to `KickPlayer' (invalid player)"},
        {"select('#', KickPlayer(c, 5))", "0"},
        {"KickPlayer(p, 5)", "error: test:1: bad argument #2 to `KickPlayer' (string expected, got number)"},
        {"select('#', SendNetworkEvent(c, 5))", "0"},
        {"SendNetworkEvent(p, 5)", "error: test:1: bad argument #2 to `SendNetworkEvent' (string expected, got number)"},
        {"SendNetworkEvent(h, 'e')", "error: test:1: bad argument #1 to `SendNetworkEvent' (invalid player)"},
        {"SendNetworkEvent(-2, 'e')", "error: test:1: bad argument #1 to `SendNetworkEvent' (player expected, got number)"},
        {"SendNetworkEvent(p, 'e', print)", "error: test:1: "},
        {"DidPlayerUseLauncher(p)", "true"},
        {"DidPlayerUseLauncher(j)", "false"},
        {"DidPlayerUseLauncher(c)", "false"},
        {"DidPlayerUseLauncher(h)", "error: test:1: bad argument #1 to `DidPlayerUseLauncher' (invalid player)"},
        {"DoesAccountExist('alice')", "false"},
        {"DoesAccountExist(5)", "false"},
        {"DoesAccountExist({})", "error: test:1: bad argument #1 to `DoesAccountExist' (string expected, got table)"},
        {"IsPlayerSignedIn(p)", "false"},
        {"IsPlayerSignedIn(c)", "false"},
        {"IsPlayerSignedIn(h)", "error: test:1: bad argument #1 to `IsPlayerSignedIn' (invalid player)"},
        {"DoesPlayerHaveRole(p, 'admin')", "false"},
        {"DoesPlayerHaveRole(p, 1)", "false"},
        {"DoesPlayerHaveRole(c, {})", "error: test:1: bad argument #2 to `DoesPlayerHaveRole' (string expected, got table)"},
        {"GivePlayerAccountRole(p, 'admin')", "false"},
        {"GivePlayerAccountRole(c, 'admin')", "false"},
        {"RemovePlayerAccountRole(p, 'admin')", "false"},
        {"RemovePlayerAccountRole(p)", "error: test:1: bad argument #2 to `RemovePlayerAccountRole' (string expected, got no value)"},
        {"GetPlayerAccountTable(p, 'k')", "nil"},
        {"GetPlayerAccountTable(c, 'k')", "nil"},
        {"GetPlayerAccountTable(p, 5)", "error: test:1: bad argument #2 to `GetPlayerAccountTable' (string expected, got number)"},
        {"SavePlayerAccountTable(p)", "false"},
        {"SavePlayerAccountTable(c)", "false"},
        {"AllPlayers(1)", "error: test:1: bad argument #1 to `AllPlayers' (boolean expected, got number)"},
    };
    for (const auto& [expression, expected] : cases) {
        std::string result = eval(expression);
        // rfind with position 0 is a "starts with" test. Expected errors are compared only over
        // their own length, so the entry that ends after "test:1: " accepts any message from that
        // position, while plain results must match in full.
        if (std::string(expected).rfind("error: ", 0) == 0)
            EXPECT_EQ(result.substr(0, strlen(expected)), expected) << expression;
        else
            EXPECT_EQ(result, expected) << expression;
    }
    // Nothing above queued a message: closing players return early.
    for (Player* player : {in_game, joining, closing, handshake}) EXPECT_EQ(player->send_len, 0);
}

TEST_F(PlayerApi, SameObjectForTheSameConnection)
{
    // Pushes a second handle for the same slot; scripts rely on == to tell whether two handles
    // mean the same connection.
    set_handle("p2", in_game);
    EXPECT_EQ(eval("p == p2"), "true");
    EXPECT_EQ(eval("p == j"), "false");
    // Scripts see an empty table, not the metatable itself.
    EXPECT_EQ(eval("next(getmetatable(p)) == nil"), "true");
}

TEST_F(PlayerApi, AllPlayersWalksInGameOrConnectedSlots)
{
    // Slot 7 leaves a gap of unused slots after 3, so the walk has to skip empty slots instead of
    // stopping at the first one. The results come in slot order.
    fake_player(server.server()->network.get(), 7, PLAYER_CONNECTED | PLAYER_IN_GAME, "dave");
    EXPECT_EQ(run("for q in AllPlayers() do note(GetPlayerName(q)) end"), "");
    EXPECT_EQ(notes(), "alice|dave");
    EXPECT_EQ(run("for q in AllPlayers(true) do note(GetPlayerName(q)) end"), "");
    // The argument true adds the connected slot 1; the closing slot 2 and the handshake slot 3
    // stay out in both forms. notes() clears the log, so each list stands by itself.
    EXPECT_EQ(notes(), "alice|player|dave");
    EXPECT_EQ(run("for q in AllPlayers(false, 'ignored') do note(q == p) end"), "");
    EXPECT_EQ(notes(), "true|false");
}

TEST_F(PlayerApi, AllPlayersIncludesPlayersWhoJoinDuringTheLoop)
{
    // The network travels as an upvalue because only a lambda without captures converts to a
    // lua_CFunction. It must be pushed before lua_pushcclosure, which takes it off the stack.
    lua_pushlightuserdata(L, server.server()->network.get());
    lua_pushcclosure(
        L,
        [](lua_State* L) {
            auto* network = static_cast<Network*>(lua_touserdata(L, lua_upvalueindex(1)));
            // Fills slot 9 on every pass. The first pass, for alice in slot 0, makes the player
            // appear ahead of the walk; the second refills the slot being visited, which does not
            // bring it up again. The notes are therefore "alice|late", and a list of players
            // collected before the loop would have missed "late".
            fake_player(network, 9, PLAYER_CONNECTED | PLAYER_IN_GAME, "late");
            return 0;
        },
        1);
    lua_setglobal(L, "join_late");
    EXPECT_EQ(run("for q in AllPlayers() do note(GetPlayerName(q)) join_late() end"), "");
    EXPECT_EQ(notes(), "alice|late");
}

TEST_F(PlayerApi, InvalidatedHandleStaysInvalidAfterTheSlotIsReused)
{
    // Comes before the slot is reused, while the old connection still owns it. Afterwards the
    // object in p must stay dead even though slot 0 is occupied again.
    player_handle_invalidate(L, in_game);
    // The slot is wiped and taken by the next connection.
    Player* next = fake_player(server.server()->network.get(), 0, PLAYER_CONNECTED | PLAYER_IN_GAME, "bob");
    EXPECT_EQ(eval("p"), "invalid player");
    // The id of a dead handle is -1 rather than an error, and IsPlayerValid gives false, so
    // scripts can test a stored handle. Calls that need a real player raise an error instead.
    EXPECT_EQ(eval("GetPlayerId(p)"), "-1");
    EXPECT_EQ(eval("IsPlayerValid(p)"), "false");
    EXPECT_EQ(eval("GetPlayerName(p)"), "error: test:1: bad argument #1 to `GetPlayerName' (invalid player)");
    EXPECT_EQ(eval("SendNetworkEvent(p, 'e')"), "error: test:1: bad argument #1 to `SendNetworkEvent' (invalid player)");
    // An event sent through the old handle must not reach bob, who now sits in the same slot.
    EXPECT_EQ(next->send_len, 0);

    // A fresh handle for the slot works normally and differs from the dead one, so invalidation
    // belongs to the connection and not to the slot number.
    set_handle("n", next);
    EXPECT_EQ(eval("n == p"), "false");
    EXPECT_EQ(eval("GetPlayerName(n)"), "bob");
    EXPECT_EQ(eval("n"), "player: 0");
    // Invalidating a slot that never had a handle does nothing.
    player_handle_invalidate(L, &server.server()->network->slots[10]);
}

TEST_F(PlayerApi, DisplayNameFallsBackToTheAddress)
{
    EXPECT_STREQ(player_display_name(in_game), "alice");
    // This player has the name "player" but is not in game, and its address is shown. The
    // handshake player has an empty name and shows the address it gets when fake_player is called
    // without one.
    EXPECT_STREQ(player_display_name(joining), "10.0.0.2");
    EXPECT_STREQ(player_display_name(handshake), "127.0.0.1");
}

TEST_F(PlayerApi, GetSentBytesCountsQueuedBytesOnce)
{
    // Discards whatever was counted before, so the numbers below come from this one event.
    net_take_sent_bytes(server.server()->network.get());
    EXPECT_EQ(run("SendNetworkEvent(p, 'abc') note(GetSentBytes()) note(GetSentBytes())"), "");
    // The payload is "abc" and its NUL, 4 bytes, and the rest of the frame makes up the other 5 of
    // the 9. Nothing has been ticked in between, so bytes count once queued. Reading takes the
    // count, which is why the second call gives 0.
    EXPECT_EQ(notes(), "9|0");
}

// ---- SendNetworkEvent

class NetworkEvents : public PlayerApi {
protected:
    // The one frame queued for player: its type, name and unpacked data
    // (the data table is left in the global "sent", nil without data).
    std::string take_event(Player* player)
    {
        std::vector<SentFrame> frames = take_sent_frames(player);
        // Returns the count as text, so a failed comparison shows whether nothing or too much was
        // queued. The frames are taken out of the buffer, so each call sees only what was queued
        // since the last one.
        if (frames.size() != 1) return std::to_string(frames.size()) + " frames";
        const std::string& payload = frames[0].payload;
        // The payload is the name, a NUL and then the packed data, if there is any.
        size_t nul = payload.find('\0');
        if (nul == std::string::npos) return "no NUL";
        std::string kind = frames[0].type == MSG_NETWORK_EVENT ? "event " : "table " ;
        std::string name = payload.substr(0, nul);
        // An event without data ends at the NUL. Pushing nil here overwrites "sent", which would
        // otherwise keep the table of an earlier event.
        if (nul + 1 == payload.size()) {
            lua_pushnil(L);
        } else if (!pack_unpack(L, reinterpret_cast<const uint8_t*>(payload.data()) + nul + 1, payload.size() - nul - 1)) {
            // Removes the value left by the failed unpack, so the stack check in TearDown still
            // passes. "sent" keeps its earlier value in this case.
            lua_pop(L, 1);
            return "corrupt";
        }
        lua_setglobal(L, "sent");
        return kind + name;
    }
};

TEST_F(NetworkEvents, ArgumentsBecomeOneTable)
{
    struct Case {
        const char* call;
        const char* frame;
        const char* data;  // read from the unpacked data in "sent"
        const char* expected;
    };
    // Arguments are gathered in a table, and n records their count when nils would make it
    // unclear: nil, 2, nil gives n = 3, while 'a', 2 has no n and so reads "a2nil". A single table
    // argument is sent as it is in the other frame type, so x = 1 and 'y' read back as "1y". With
    // a second argument it is wrapped like any other value and found at sent[1].
    const Case cases[] = {
        {"SendNetworkEvent(p, 'bare')", "event bare", "sent", "nil"},
        {"SendNetworkEvent(p, 'holes', nil, 2, nil)", "event holes",
         "tostring(sent[1]) .. ' ' .. sent[2] .. ' ' .. tostring(sent[3]) .. ' ' .. sent.n", "nil 2 nil 3"},
        {"SendNetworkEvent(p, 'full', 'a', 2)", "event full", "sent[1] .. sent[2] .. tostring(sent.n)", "a2nil"},
        {"SendNetworkEvent(p, 'one', {x = 1, 'y'})", "table one", "sent.x .. sent[1]", "1y"},
        {"SendNetworkEvent(p, 'two', {x = 1}, 3)", "event two", "sent[1].x .. sent[2]", "13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run(c.call), "");
        // Must precede the eval below, because take_event() is what fills "sent".
        EXPECT_EQ(take_event(in_game), c.frame);
        EXPECT_EQ(eval(c.data), c.expected);
    }

    // A connected player before its Ready gets events too.
    EXPECT_EQ(run("SendNetworkEvent(j, 'early')"), "");
    EXPECT_EQ(take_event(joining), "event early");
}

TEST_F(NetworkEvents, NameIsCutAtItsFirstNul)
{
    // The doubled backslash leaves the escape to Lua, which puts a real NUL in the name. Were
    // "tail" sent as well, the receiver would take it for the start of the packed data; reading
    // back 1 shows that the data follows the cut name directly.
    EXPECT_EQ(run("SendNetworkEvent(p, 'cut\\0tail', 1)"), "");
    EXPECT_EQ(take_event(in_game), "event cut");
    EXPECT_EQ(eval("sent[1]"), "1");
}

TEST_F(NetworkEvents, UnpackableDataQueuesNothing)
{
    // A function cannot be packed. The error has to leave the send buffer untouched, since part of
    // a frame would garble everything queued after it.
    std::string error = run("SendNetworkEvent(p, 'bad', {f = print})");
    EXPECT_NE(error.find("test:1:"), std::string::npos) << error;
    EXPECT_EQ(in_game->send_len, 0);
}

TEST_F(NetworkEvents, MinusOneReachesEveryPlayerInGame)
{
    EXPECT_EQ(run("SendNetworkEvent(-1, 'nobody')"), "");  // only slot 0 is in game yet
    EXPECT_EQ(take_event(in_game), "event nobody");
    Player* other = fake_player(server.server()->network.get(), 12, PLAYER_CONNECTED | PLAYER_IN_GAME, "erin");
    // The string '-1' is accepted like the number. Of the two arguments the last is nil, so n is
    // recorded as 2.
    EXPECT_EQ(run("SendNetworkEvent('-1', 'all', {1, 2}, nil)"), "");
    // Copied with an explicit length because frames contain NULs, and before take_event() empties
    // the other player's buffer. The earlier event was already taken from in_game, so both buffers
    // hold just this one frame and must be identical.
    std::string first(reinterpret_cast<const char*>(in_game->send_buf), size_t(in_game->send_len));
    std::string second(reinterpret_cast<const char*>(other->send_buf), size_t(other->send_len));
    EXPECT_EQ(first, second);
    EXPECT_EQ(take_event(other), "event all");
    EXPECT_EQ(eval("sent[1][2] .. ' ' .. sent.n"), "2 2");
    for (Player* player : {joining, closing, handshake}) EXPECT_EQ(player->send_len, 0);
}

TEST_F(NetworkEvents, MinusOneWithNobodyInGameQueuesNothing)
{
    // Leaves the player connected but out of the game. Since joining is connected too, the empty
    // buffers show that -1 goes by the in-game flag alone.
    in_game->flags &= ~PLAYER_IN_GAME;
    EXPECT_EQ(run("SendNetworkEvent(-1, 'e', 1)"), "");
    for (Player* player : {in_game, joining, closing, handshake}) EXPECT_EQ(player->send_len, 0);
}

}  // namespace

namespace {

// A signed-in player against the real account store.
class SignedInPlayer : public testing::Test {
protected:
    // Configures two roles, admin and vip; a role outside this list, such as 'owner' below, cannot
    // be given.
    TestServer server{"account_role: admin\naccount_role: vip\n"};
    lua_State* L = nullptr;

    void SetUp() override
    {
        // Capturing begins before the start, so the server's start-up output is held back as well
        // and appears only if the test fails.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(server.start());
        L = server.lua();
        AccountStore* store = server.server()->accounts.get();
        // The account has to exist before the steps run, because the fake player below is marked
        // as signed in by its flag alone and shares only the name "Alice" with it.
        ASSERT_EQ(account_create_locked(store, "Alice", "pw"), 0);
        ASSERT_EQ(account_store_save_locked(store), 0);
        Network* network = server.server()->network.get();
        player_push_handle(L, fake_player(network, 0, PLAYER_CONNECTED | PLAYER_IN_GAME | PLAYER_SIGNED_IN, "Alice"));
        lua_setglobal(L, "p");
        player_push_handle(L, fake_player(network, 1, PLAYER_CONNECTED | PLAYER_IN_GAME, "guest"));
        lua_setglobal(L, "g");
    }

    void TearDown() override
    {
        // Ends the capture begun in SetUp. Failure messages were printed into it too, so they have
        // to be printed again to be seen.
        std::string output = testing::internal::GetCapturedStdout();
        if (HasFailure()) std::cout << output;
        EXPECT_EQ(lua_gettop(L), 0);
    }

    std::string eval(const std::string& expression) { return eval_text(L, server.run(tostring_chunk(expression))); }
};

TEST_F(SignedInPlayer, RolesAndDataTablesFollowTheAccount)
{
    // The steps share one account and depend on their order: a role given in one is seen by the
    // next and gone after its removal. Giving a role twice still returns true, and 'alice' finds
    // the account "Alice", so case does not matter in the lookup. The guest g has no account and
    // gets false or nil throughout.
    const std::pair<const char*, const char*> steps[] = {
        {"DoesAccountExist('alice')", "true"},
        {"IsPlayerSignedIn(p)", "true"},
        {"IsPlayerSignedIn(g)", "false"},
        {"DoesPlayerHaveRole(p, 'admin')", "false"},
        {"GivePlayerAccountRole(p, 'admin')", "true"},
        {"DoesPlayerHaveRole(p, 'admin')", "true"},
        {"GivePlayerAccountRole(p, 'admin')", "true"},
        {"GivePlayerAccountRole(p, 'owner')", "false"},
        {"GivePlayerAccountRole(g, 'admin')", "false"},
        {"DoesPlayerHaveRole(g, 'admin')", "false"},
        {"RemovePlayerAccountRole(p, 'admin')", "true"},
        {"DoesPlayerHaveRole(p, 'admin')", "false"},
        {"GetPlayerAccountTable(p, 'k') == GetPlayerAccountTable(p, 'k')", "true"},
        {"GetPlayerAccountTable(g, 'k')", "nil"},
        {"SavePlayerAccountTable(p)", "true"},
        {"SavePlayerAccountTable(g)", "false"},
    };
    for (const auto& [expression, expected] : steps) EXPECT_EQ(eval(expression), expected) << expression;
}

TEST_F(SignedInPlayer, RoleChangeThatCannotBeSavedIsUndone)
{
    // The leftover temporary file makes the next save fail. The role 'vip' is configured, so the
    // false below comes from the save and not from an unknown role.
    server.dir().write("accounts/accounts.tmp", "an interrupted save");
    EXPECT_EQ(eval("GivePlayerAccountRole(p, 'vip')"), "false");
    // The role must be gone from memory as well, or the running server would grant something that
    // the account file does not hold.
    EXPECT_EQ(eval("DoesPlayerHaveRole(p, 'vip')"), "false");
}

}  // namespace
