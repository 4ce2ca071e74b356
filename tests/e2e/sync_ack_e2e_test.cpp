// DeleteAck debts against the real binary. A game client that never answers
// EntityDeleted: once it owes more DeleteAcks than the server lets one player
// owe, it is dropped and the ids it held are free again, while a well-behaved
// client beside it stays in game and gets every answer. And at a low tick
// rate, clients that answer a burst of deletions at once stay while the
// server takes its time reading the answers.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>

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

    // Reads what arrived and answers every EntityDeleted in one write; the
    // other messages stay out of the way.
    static void answer_deletions(GameClient& client)
    {
        client.pump(20ms);
        std::string acks;
        while (auto message = client.next(0ms)) {
            if (message->type != wire::EntityDeleted) continue;
            acks += wire::encode_frame(wire::DeleteAck, message->payload);
        }
        if (!acks.empty()) {
            ASSERT_TRUE(client.send_bytes(acks));
        }
    }
};

// At 1 Hz the server reads 512 frames a second of each client: 16,300
// answers take 32 s to read, longer than the time-out of one id. Fewer than
// the debt limit, so that the time a loaded machine takes before the first
// answer is read weighs against the 30 s time-out, not the 15 s grace.
class SyncAckSlowTickE2e : public SyncAckE2e {
protected:
    static constexpr size_t DELETIONS = 16300;
    static_assert(DELETIONS < SYNC_ACK_DEBT_LIMIT && DELETIONS / 512.0 > SYNC_ACK_TIMEOUT_MS / 1000.0 + 1);

    // One client's side: what it answered and what it has yet to write.
    struct Answering {
        GameClient client;
        size_t answered = 0;  // EntityDeleted answered
        bool pong = false;
        std::string unsent;
    };

    // Reads what arrived, answers every EntityDeleted and Heartbeat and
    // writes what the socket takes now. The server reads a burst of answers
    // far slower than they come: a client blocked in a write (the harness's
    // own Heartbeat answer too) would leave the other silent meanwhile.
    static void answer(Answering& a)
    {
        a.client.pump(20ms);
        while (auto message = a.client.next(0ms)) {
            if (message->type == wire::Heartbeat) a.unsent += wire::encode_frame(wire::ClientHeartbeat);
            if (message->type == wire::NetworkEvent && message->payload.find("pong") != std::string::npos)
                a.pong = true;
            if (message->type != wire::EntityDeleted) continue;
            a.unsent += wire::encode_frame(wire::DeleteAck, message->payload);
            a.answered++;
        }
        while (!a.unsent.empty()) {
            ssize_t sent = send(a.client.fd(), a.unsent.data(), a.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent <= 0) break;
            a.unsent.erase(0, size_t(sent));
        }
    }

    std::string extra_config() override { return "server_hz: 1\n"; }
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
    Answering players[2];
    for (int i = 0; i < 2; i++) {
        players[i].client.set_auto_heartbeat(false);
        join(players[i].client, i ? "bob" : "alice");
        ASSERT_TRUE(own_ped(players[i].client) != 0xFFFF);
    }
    // A client in game sends something every frame, so that a script holding
    // the tick for seconds (these two on a loaded machine) finds messages
    // from it once it is done, not a silence past the 8 s time-out.
    auto run_answering = [&](const std::string& line, const std::string& printed) {
        server->send_line(line);
        for (auto give_up = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < give_up;) {
            if (server->wait_for(printed, 200ms)) return true;
            for (Answering& a : players) {
                a.unsent += wire::encode_frame(wire::ClientHeartbeat);
                answer(a);
            }
        }
        return false;
    };
    ASSERT_TRUE(run_answering("fill " + std::to_string(DELETIONS), "filled")) << server->plain_output();
    ASSERT_TRUE(run_answering("burst", "burst " + std::to_string(DELETIONS))) << server->plain_output();

    // Both answer every deletion as it comes, then ask for a pong, which the
    // server reads only after the last answer.
    bool asked[2] = {false, false};
    auto give_up = std::chrono::steady_clock::now() + 75s;
    while (!(players[0].pong && players[1].pong) && std::chrono::steady_clock::now() < give_up) {
        for (int i = 0; i < 2; i++) {
            answer(players[i]);
            if (asked[i] || players[i].answered < DELETIONS) continue;
            players[i].unsent += wire::encode_frame(wire::ClientNetworkEvent, wire::build_event("ping"));
            asked[i] = true;
        }
        ASSERT_EQ(server->plain_output().find("disconnected"), std::string::npos) << server->plain_output();
    }
    for (Answering& a : players) {
        EXPECT_TRUE(a.pong) << "answered " << a.answered << ", unsent " << a.unsent.size();
        EXPECT_TRUE(a.client.is_open());
        EXPECT_FALSE(a.client.kick_reason());
    }
    EXPECT_EQ(server->plain_output().find("timed out"), std::string::npos) << server->plain_output();
}

}  // namespace
