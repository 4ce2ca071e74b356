// DeleteAck debts against the real binary. A game client that never answers
// EntityDeleted: once it owes more DeleteAcks than the server lets one player
// owe, it is dropped and the ids it held are free again, while a well-behaved
// client beside it stays in game and gets every answer. And at a low tick
// rate, clients that answer a burst of deletions at once stay while the
// server takes its time reading the answers.
#include <gtest/gtest.h>

#include <chrono>

#include "sync/sync.h"
#include "tests/e2e/sync_e2e_fixture.h"

using namespace std::chrono_literals;

namespace {

class SyncAckE2e : public SyncServerE2e {
protected:
    void write_mods() override
    {
        dir.write("scripts/churn/config.ini", "main_script: main.lua\n");
        dir.write("scripts/churn/main.lua", R"(
SetCommand("churn", function(n)
	for i = 1, tonumber(n) do DeleteSyncEntity(CreateSyncEntity(1)) end
	print("churned " .. n)
end)
SetCommand("next_id", function()
	local e = CreateSyncEntity(1)
	print("next id " .. GetSyncEntityId(e) .. ".")
	DeleteSyncEntity(e)
end)
RegisterNetworkEventHandler("ping", function(p, n)
	SendNetworkEvent(p, "pong", n)
end)
)");
    }

    // What a client saw of the answers it was sent.
    struct Seen {
        size_t answered = 0;  // EntityDeleted answered
        bool pong = false;
    };

    // Reads what arrived and answers every EntityDeleted in one write; the
    // other messages stay out of the way.
    static void answer_deletions(GameClient& client, Seen* seen = nullptr)
    {
        client.pump(20ms);
        std::string acks;
        while (auto message = client.next(0ms)) {
            if (seen && message->type == wire::NetworkEvent && message->payload.find("pong") != std::string::npos)
                seen->pong = true;
            if (message->type != wire::EntityDeleted) continue;
            acks += wire::encode_frame(wire::DeleteAck, message->payload);
            if (seen) seen->answered++;
        }
        if (!acks.empty()) {
            ASSERT_TRUE(client.send_bytes(acks));
        }
    }
};

// At 5 Hz the server reads 2,560 frames a second of each client: 64,000
// answers take 25 s to read, and for 19 s of it the answers not yet read
// stand for more than the debt limit.
class SyncAckSlowTickE2e : public SyncAckE2e {
protected:
    static constexpr size_t DELETIONS = 64000;
    std::string extra_config() override { return "server_hz: 5\n"; }
    // "fill": the entities, 512 to a dimension of their own, so that no
    // player is sent them; "burst": deletes them all in one call.
    void write_mods() override
    {
        SyncAckE2e::write_mods();
        dir.write("scripts/burst/config.ini", "main_script: main.lua\n");
        dir.write("scripts/burst/main.lua", R"(
local made = {}
SetCommand("fill", function(n)
	local main = GetSyncActiveDimension()
	for i = 1, tonumber(n) do
		if i % 512 == 1 then SetSyncActiveDimension(CreateSyncDimension("fill" .. i)) end
		made[i] = CreateSyncEntity(1)
	end
	SetSyncActiveDimension(main)
	print("filled " .. #made)
end)
SetCommand("burst", function()
	for i = 1, #made do DeleteSyncEntity(made[i]) end
	print("burst " .. #made)
end)
)");
    }
};

TEST_F(SyncAckE2e, ClientOwingTooManyDeleteAcksIsDroppedAndItsIdsFreed)
{
    GameClient alice, mallory;
    join(alice, "alice");
    join(mallory, "mallory");
    ASSERT_TRUE(own_ped(mallory) != 0xFFFF);

    server->send_line("churn " + std::to_string(SYNC_ACK_DEBT_LIMIT + 1));
    ASSERT_TRUE(server->wait_for("churned"));
    // Mallory reads (and answers heartbeats) but acknowledges nothing; the
    // drop comes after the grace.
    bool dropped = false;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(SYNC_ACK_DEBT_GRACE_MS) + 20s;
    while (!dropped && std::chrono::steady_clock::now() < give_up) {
        answer_deletions(alice);
        mallory.pump(20ms);
        mallory.clear_inbox();
        dropped = server->plain_output().find("{mallory} disconnected from the server (timed out)") != std::string::npos;
    }
    ASSERT_TRUE(dropped) << server->plain_output();
    EXPECT_TRUE(mallory.wait_closed(5s));
    // Mallory's ped went too: alice answers that deletion as well.
    for (int round = 0; round < 10; round++) answer_deletions(alice);

    // Alice stays in game and is answered.
    ASSERT_TRUE(alice.send_event("ping", {7}));
    auto reply = alice.wait_for(wire::NetworkEvent, 5s);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->payload.find("pong"), std::string::npos);
    EXPECT_TRUE(alice.is_open());
    EXPECT_FALSE(alice.kick_reason());
    EXPECT_EQ(server->plain_output().find("{alice} disconnected"), std::string::npos);

    // The churned ids are free again: a new entity takes one of the lowest.
    std::string printed = server->run_command("next_id");
    size_t at = printed.find("next id ");
    ASSERT_NE(at, std::string::npos) << printed;
    EXPECT_LT(std::stoul(printed.substr(at + 8)), 8u) << printed;
}

TEST_F(SyncAckSlowTickE2e, PlayersAnsweringABurstAtOnceStayWhileTheServerReadsIt)
{
    GameClient alice, bob;
    join(alice, "alice");
    join(bob, "bob");
    ASSERT_TRUE(own_ped(alice) != 0xFFFF);
    ASSERT_TRUE(own_ped(bob) != 0xFFFF);
    server->send_line("fill " + std::to_string(DELETIONS));
    ASSERT_TRUE(server->wait_for("filled " + std::to_string(DELETIONS), 60s)) << server->plain_output();
    server->send_line("burst");
    ASSERT_TRUE(server->wait_for("burst " + std::to_string(DELETIONS), 60s)) << server->plain_output();

    // Both answer every deletion as it comes, then ask for a pong, which the
    // server reads only after the last answer.
    Seen seen[2];
    GameClient* clients[2] = {&alice, &bob};
    bool asked[2] = {false, false};
    auto give_up = std::chrono::steady_clock::now() + 75s;
    while (!(seen[0].pong && seen[1].pong) && std::chrono::steady_clock::now() < give_up) {
        for (int i = 0; i < 2; i++) {
            answer_deletions(*clients[i], &seen[i]);
            if (asked[i] || seen[i].answered < DELETIONS) continue;
            ASSERT_TRUE(clients[i]->send_event("ping", {i}));
            asked[i] = true;
        }
        ASSERT_EQ(server->plain_output().find("disconnected"), std::string::npos) << server->plain_output();
    }
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(seen[i].pong) << i << ": answered " << seen[i].answered;
        EXPECT_TRUE(clients[i]->is_open()) << i;
        EXPECT_FALSE(clients[i]->kick_reason()) << i;
    }
    EXPECT_EQ(server->plain_output().find("timed out"), std::string::npos) << server->plain_output();
}

}  // namespace
