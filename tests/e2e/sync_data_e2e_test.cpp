// Entity data attacks against the real binary, each beside a well-behaved
// client that must stay in game and get every answer: a flood of tiny data
// records for a ped whose data is large, data too large for anyone's update,
// and an entity of the attacker's own stored in a vehicle's data before it
// leaves.
#include <gtest/gtest.h>

#include "sync/sync.h"
#include "tests/e2e/sync_e2e_fixture.h"

using namespace std::chrono_literals;

namespace {

class SyncDataE2e : public SyncServerE2e {
protected:
    void write_mods() override
    {
        dir.write("scripts/arena/config.ini", "main_script: main.lua\n");
        dir.write("scripts/arena/main.lua", R"(
local vehicle = CreateSyncVehicle(280)
SetSyncEntityPos(vehicle, 633, -90, 8.7)
RegisterNetworkEventHandler("ping", function(p, n) SendNetworkEvent(p, "pong", n) end)
-- A mod that keeps much data on a player's ped.
RegisterNetworkEventHandler("load me", function(p)
	local ped = GetSyncPlayerPed(p)
	ped.big = string.rep("x", 900000)
	ped.k = 0
	SendNetworkEvent(p, "loaded")
end)
SetCommand("show", function(name)
	for p in AllPlayers() do
		if GetPlayerName(p) == name then print("k of " .. name .. " is " .. tostring(GetSyncPlayerPed(p).k) .. ".") end
	end
	print("vehicle holds " .. tostring(IsSyncEntityValid(vehicle.r)) .. " " .. tostring(vehicle.keep) .. ".")
end)
)");
    }

    // The well-behaved client is answered and was never kicked.
    static void answered(GameClient& client, int n)
    {
        ASSERT_TRUE(client.send_event("ping", {n}));
        std::optional<Message> reply;
        while ((reply = client.wait_for(wire::NetworkEvent)) && reply->payload.find("pong") == std::string::npos) {}
        ASSERT_TRUE(reply) << "no answer to ping " << n;
        EXPECT_TRUE(client.is_open());
        EXPECT_FALSE(client.kick_reason());
    }

    static std::string data_record(uint16_t id, const pack::Table& data,
                                   std::optional<std::string> acks = std::nullopt)
    {
        return wire::build_sync_record({.id = id, .ack_model = 100, .ack_area = 100, .ack_position = 100,
                                        .ack_keys = acks, .data = pack::write(data)});
    }
};

TEST_F(SyncDataE2e, AFloodOfTinyRecordsForALargeTableIsAppliedWithoutStallingTheOthers)
{
    GameClient mallory, alice;
    join(mallory, "mallory");
    uint16_t ped = own_ped(mallory);
    join(alice, "alice");
    own_ped(alice);
    ASSERT_TRUE(mallory.send_event("load me"));
    ASSERT_TRUE(mallory.wait_for(wire::NetworkEvent));

    // The keys the script set wait for an acknowledgement; then 20000 records
    // of one small key each, in one frame.
    std::string records = data_record(ped, pack::Table().set("k", 1),
                                      pack::write(pack::Table().set("k", 1).set("big", 1)));
    constexpr int RECORDS = 20000;
    for (int i = 2; i <= RECORDS; i++)
        records += wire::build_sync_record({.id = ped, .data = pack::write(pack::Table().set("k", i))});
    ASSERT_LT(records.size(), size_t(wire::kMaxFrame - wire::kHeaderSize));
    ASSERT_TRUE(mallory.send(wire::ClientSyncUpdate, records));
    answered(alice, 1);
    std::string shown;
    for (int i = 0; i < 100 && shown.find("k of mallory is 20000.") == std::string::npos; i++) {
        mallory.pump(20ms);
        shown = server->run_command("show mallory");
    }
    EXPECT_NE(shown.find("k of mallory is 20000."), std::string::npos) << shown;
    answered(alice, 2);
    mallory.pump(50ms);
    EXPECT_TRUE(mallory.is_open());
    EXPECT_FALSE(mallory.kick_reason());
}

TEST_F(SyncDataE2e, DataTooLargeForOthersKicksItsSenderNotTheReceivers)
{
    GameClient mallory, alice;
    join(mallory, "mallory");
    uint16_t ped = own_ped(mallory);
    join(alice, "alice");
    own_ped(alice);
    answered(alice, 1);

    // Within the limit: kept.
    ASSERT_TRUE(mallory.send(wire::ClientSyncUpdate,
                             data_record(ped, pack::Table().set("s", std::string(SYNC_CLIENT_DATA_LIMIT - 100, 'a')))));
    answered(alice, 2);
    EXPECT_TRUE(mallory.is_open());
    // Nearly a whole frame of data on its own ped.
    ASSERT_TRUE(mallory.send(wire::ClientSyncUpdate,
                             data_record(ped, pack::Table().set("s", std::string(1048400, 'b')))));
    auto reason = mallory.wait_kick();
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, SYNC_FAILED_REASON);
    for (int n = 3; n < 6; n++) answered(alice, n);
    EXPECT_EQ(server->plain_output().find("{alice} kicked"), std::string::npos);
}

TEST_F(SyncDataE2e, AnEntityGoneFromAVehiclesDataLocksNoNewPlayerOut)
{
    GameClient mallory, alice;
    join(mallory, "mallory");
    uint16_t ped = own_ped(mallory);
    auto vehicles = mallory.wait_for(wire::EntityIdsVehicle);
    ASSERT_TRUE(vehicles);
    uint16_t vehicle = wire::get_u16(vehicles->payload, 0);
    join(alice, "alice");
    own_ped(alice);

    // A free seat makes mallory the vehicle's owner.
    ASSERT_TRUE(mallory.send(wire::SeatRequest, wire::build_seat_request(ped, vehicle, 1)));
    std::optional<Message> gained;
    while ((gained = mallory.wait_for(wire::OwnershipGained)) && wire::get_u16(gained->payload, 0) != vehicle) {}
    ASSERT_TRUE(gained);
    pack::Table data;
    data.set("r", pack::Value::entity(ped)).set("keep", 1);
    // Sent again until applied, as a client sends its updates every tick: a
    // record that arrives before the seat change is acknowledged is skipped.
    std::string shown;
    for (int i = 0; i < 100 && shown.find("vehicle holds true 1.") == std::string::npos; i++) {
        ASSERT_TRUE(mallory.send(wire::ClientSyncUpdate, data_record(vehicle, data)));
        mallory.pump(20ms);
        shown = server->run_command("show mallory");
    }
    ASSERT_NE(shown.find("vehicle holds true 1."), std::string::npos) << shown;
    mallory.disconnect();
    ASSERT_TRUE(server->wait_for("{mallory} disconnected"));
    EXPECT_NE(server->run_command("show alice").find("vehicle holds false 1."), std::string::npos);

    // Every later player gets the vehicle's full record, without the gone ped.
    for (const char* name : {"bob", "carol"}) {
        GameClient late;
        join(late, name);
        own_ped(late);
        ASSERT_TRUE(late.wait_for(wire::SyncUpdate)) << name;
        answered(late, 7);
    }
    answered(alice, 8);
}

}  // namespace
