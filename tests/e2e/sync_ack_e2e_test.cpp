// A game client that never answers EntityDeleted against the real binary:
// once it owes more DeleteAcks than the server lets one player owe, it is
// dropped and the ids it held are free again, while a well-behaved client
// beside it stays in game and gets every answer.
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

}  // namespace
