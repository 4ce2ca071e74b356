// Player functions against the real binary and game clients: network event
// round trips to one player and to all, handles after a drop and a slot
// reuse, and a kick asked for twice.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/game_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Plays one small mod in a running server against scripted game clients, and checks what the
// clients receive as well as what the mod prints. The fixture gives every test a fresh server on
// its own port and quits it afterwards. enter() brings a guest into the game, and the mod keeps
// each guest's handle in players in order of arrival. Where a test expects nothing more to arrive,
// it first waits for proof that the request was handled, then goes on reading for 300 ms.
const char Script[] = R"(
players = {}
RegisterLocalEventHandler("PlayerConnected", function(p)
	table.insert(players, p)
	print("in game " .. GetPlayerName(p))
end)
RegisterLocalEventHandler("PlayerDropped", function(p)
	print("dropped " .. tostring(p))
end)
RegisterNetworkEventHandler("ping", function(p, a, b, c)
	print("ping " .. tostring(a) .. " " .. tostring(b) .. " " .. tostring(c))
	SendNetworkEvent(p, "pong", a, b, c)
end)
RegisterNetworkEventHandler("shout", function(p, t)
	SendNetworkEvent(-1, "heard", t)
end)
SetCommand("handles", function()
	for i, p in ipairs(players) do
		print("check " .. i .. " " .. tostring(p) .. " " .. tostring(IsPlayerValid(p)) .. " " .. GetPlayerId(p))
	end
end)
SetCommand("kick_twice", function(name)
	for p in AllPlayers() do
		if GetPlayerName(p) == name then KickPlayer(p) KickPlayer(p) end
	end
end)
)";

class PlayerE2e : public testing::Test {
protected:
    TempDir dir;
    int port = 0;
    std::unique_ptr<ServerProcess> server;

    void SetUp() override
    {
        port = free_port();
        dir.write("zunconfig.ini", test_config(port));
        dir.write("scripts/game/config.ini", "main_script: main.lua\n");
        dir.write("scripts/game/main.lua", Script);
        server = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(server->wait_for("quolt's script server: version 12"));
    }

    void TearDown() override
    {
        server->send_line("quit");
        EXPECT_EQ(server->wait_exit(), 0);
        if (HasFailure()) std::cout << server->plain_output();
    }

    // The mod stores the handle before it prints, so once the line is seen the guest's entry in
    // players exists. A failed step is recorded but the client is still returned, because gtest's
    // ASSERT macros need a void function.
    std::unique_ptr<GameClient> enter(const std::string& name)
    {
        auto client = std::make_unique<GameClient>();
        EXPECT_TRUE(client->connect(port, 5000ms));
        EXPECT_TRUE(client->join(name)) << client->kick_reason().value_or("");
        EXPECT_TRUE(server->wait_for("[game] in game " + name)) << server->plain_output();
        return client;
    }

    // Gives nullopt for a message that does not parse or that carries another event's name. Both
    // message kinds, argument list and single table, go through here.
    static std::optional<pack::Table> event_table(const Message& message, const std::string& name)
    {
        auto event = wire::parse_event(message);
        if (!event || event->name != name) return std::nullopt;
        return pack::read(event->packed);
    }
};

TEST_F(PlayerE2e, NetworkEventRoundTripKeepsNilHoles)
{
    auto alice = enter("alice");
    ASSERT_TRUE(alice->send_event("ping", {"x", pack::Value(), 3}));
    ASSERT_TRUE(server->wait_for("[game] ping x nil 3"));
    auto reply = alice->wait_for(wire::NetworkEvent);
    ASSERT_TRUE(reply);
    auto table = event_table(*reply, "pong");
    ASSERT_TRUE(table);
    EXPECT_EQ((*table)[1], pack::Value("x"));
    EXPECT_TRUE((*table)[2].is_nil());
    EXPECT_EQ((*table)[3], pack::Value(3));
    // The nil at 2 leaves no entry in the table, so n has to carry the true count of three
    // arguments.
    EXPECT_EQ((*table)["n"], pack::Value(3));
}

TEST_F(PlayerE2e, EventToAllReachesPlayersInGameOnly)
{
    auto alice = enter("alice");
    auto bob = enter("bob");
    // carol is connected but has not sent Ready.
    GameClient carol;
    ASSERT_TRUE(carol.connect(port, 5000ms));
    ASSERT_TRUE(carol.read_greeting());
    ASSERT_TRUE(carol.send_join_request("carol"));
    // This answer shows that the server has handled the join request, so carol is already known to
    // it when the shout goes out.
    ASSERT_TRUE(carol.wait_for(wire::FileCount));

    ASSERT_TRUE(alice->send_event_table("shout", pack::Table().set("k", "v")));
    for (GameClient* client : {alice.get(), bob.get()}) {
        auto heard = client->wait_for(wire::NetworkEventTable);
        ASSERT_TRUE(heard);
        auto table = event_table(*heard, "heard");
        ASSERT_TRUE(table);
        EXPECT_EQ((*table)["k"], pack::Value("v"));
    }
    carol.pump(300ms);
    // Both kinds are counted, so an event sent to carol in the other form would fail the test too.
    EXPECT_EQ(carol.count(wire::NetworkEventTable) + carol.count(wire::NetworkEvent), 0u);
}

TEST_F(PlayerE2e, HandleOfADroppedPlayerStaysInvalidAfterItsSlotIsReused)
{
    auto alice = enter("alice");
    alice->disconnect();
    // dave may only connect after this line: until the drop is handled, slot 0 could still be
    // alice's.
    ASSERT_TRUE(server->wait_for("[game] dropped player: 0"));
    auto dave = enter("dave");  // takes slot 0 again
    server->send_line("handles");
    // Entry 1 is alice's old handle. It must not turn into dave's, although entry 2 now names the
    // same slot 0.
    ASSERT_TRUE(server->wait_for("[game] check 1 invalid player false -1"));
    ASSERT_TRUE(server->wait_for("[game] check 2 player: 0 true 0"));
}

TEST_F(PlayerE2e, KickAskedForTwiceSendsOneKick)
{
    auto bob = enter("bob");
    server->send_line("kick_twice bob");
    auto reason = bob->wait_kick();
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "");
    ASSERT_TRUE(server->wait_for("{bob} kicked from the server"));
    bob->pump(300ms);
    EXPECT_EQ(bob->count(wire::Kick), 1u);
    std::string output = server->plain_output();
    // The first and the last match are the same place only if the line was printed once.
    EXPECT_EQ(output.find("kicked from the server"), output.rfind("kicked from the server"));
}

}  // namespace
