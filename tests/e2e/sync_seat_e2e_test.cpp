// Seat changes against the real binary, as a watching player sees them: a
// client that acknowledges seat changes before it could have received them
// changes seats no faster for it, and a client that acknowledges each change
// it receives gets every one of its requests.
#include <gtest/gtest.h>

#include "tests/e2e/sync_e2e_fixture.h"

using namespace std::chrono_literals;

namespace {

class SyncSeatE2e : public SyncServerE2e {
protected:
    void write_mods() override
    {
        dir.write("scripts/garage/config.ini", "main_script: main.lua\n");
        dir.write("scripts/garage/main.lua", R"(
local vehicle = CreateSyncVehicle(280)
SetSyncEntityPos(vehicle, 633, -90, 8.7)
RegisterNetworkEventHandler("ping", function(p, n) SendNetworkEvent(p, "pong", n) end)
)");
    }

    // The client's ping is answered: everything it sent before has been read,
    // and everything queued to it before the answer has arrived.
    static void answered(GameClient& client, int n)
    {
        ASSERT_TRUE(client.send_event("ping", {n}));
        std::optional<Message> reply;
        while ((reply = client.wait_for(wire::NetworkEvent)) && reply->payload.find("pong") == std::string::npos) {}
        ASSERT_TRUE(reply) << "no answer to ping " << n;
    }

    static uint16_t vehicle_of(GameClient& client)
    {
        auto vehicles = client.wait_for(wire::EntityIdsVehicle);
        EXPECT_TRUE(vehicles);
        return vehicles ? wire::get_u16(vehicles->payload, 0) : 0xFFFF;
    }

    // The PedSeat messages about this ped that the client received.
    static int seat_changes_seen(const GameClient& client, uint16_t ped)
    {
        int count = 0;
        for (const Message& message : client.log())
            count += message.type == wire::PedSeat && wire::get_u16(message.payload, 0) == ped;
        return count;
    }

    static std::string enter(uint16_t ped, uint16_t vehicle)
    {
        return wire::encode_frame(wire::SeatRequest, wire::build_seat_request(ped, vehicle, 0));
    }
    static std::string leave(uint16_t ped) { return wire::encode_frame(wire::SeatRequest, wire::build_seat_request(ped)); }
    static std::string ack(uint16_t ped) { return wire::encode_frame(wire::SeatAck, wire::build_seat_ack(ped)); }
};

TEST_F(SyncSeatE2e, AcknowledgementsAheadOfTheirChangesDoNotSpeedSeatChangesUp)
{
    GameClient mallory, alice;
    join(mallory, "mallory");
    uint16_t ped = own_ped(mallory);
    uint16_t vehicle = vehicle_of(mallory);
    join(alice, "alice");
    own_ped(alice);
    answered(alice, 0);

    // Each burst: 64 rounds of enter, acknowledge, leave, acknowledge, in
    // one write, read in one receive pass.
    constexpr int BURSTS = 5, ROUNDS = 64;
    std::string burst;
    for (int i = 0; i < ROUNDS; i++) burst += enter(ped, vehicle) + ack(ped) + leave(ped) + ack(ped);
    for (int n = 1; n <= BURSTS; n++) {
        ASSERT_TRUE(mallory.send_bytes(burst));
        answered(mallory, n);
    }
    answered(alice, BURSTS + 1);

    // One change per burst goes through, two when a burst is read in two
    // passes with an update between them; the rest are refused.
    int seen = seat_changes_seen(alice, ped);
    EXPECT_GE(seen, 1);
    EXPECT_LE(seen, 2 * BURSTS);
    EXPECT_GE(mallory.count(wire::SeatRefused), size_t(BURSTS * (2 * ROUNDS - 2)));
    EXPECT_TRUE(mallory.is_open());
    EXPECT_TRUE(alice.is_open());
}

TEST_F(SyncSeatE2e, AClientAcknowledgingEachChangeItReceivesGetsEveryRequest)
{
    GameClient bob, alice;
    join(bob, "bob");
    uint16_t ped = own_ped(bob);
    uint16_t vehicle = vehicle_of(bob);
    join(alice, "alice");
    own_ped(alice);
    answered(alice, 0);

    constexpr int CHANGES = 20;
    for (int i = 0; i < CHANGES; i++) {
        ASSERT_TRUE(bob.send_bytes(i % 2 ? leave(ped) : enter(ped, vehicle)));
        std::optional<Message> change;
        while ((change = bob.wait_for(wire::PedSeat)) && wire::get_u16(change->payload, 0) != ped) {}
        ASSERT_TRUE(change) << "change " << i;
        EXPECT_EQ(change->payload.size(), i % 2 ? 2u : 5u);
        ASSERT_TRUE(bob.send_bytes(ack(ped)));
    }
    answered(alice, 1);
    EXPECT_EQ(bob.count(wire::SeatRefused), 0u);
    EXPECT_EQ(seat_changes_seen(alice, ped), CHANGES);
}

}  // namespace
