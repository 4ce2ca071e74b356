// Two game clients against the real binary with "use_sync" on: each gets its
// ped, sees the other's, receives updates and the periodic time, and a
// deletion is acknowledged.
#include <gtest/gtest.h>

#include "tests/support/game_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

std::vector<uint16_t> ids_of(const Message& message)
{
    std::vector<uint16_t> ids;
    for (size_t at = 0; at + 1 < message.payload.size(); at += 2) ids.push_back(wire::get_u16(message.payload, at));
    return ids;
}

bool contains(const std::vector<uint16_t>& ids, uint16_t id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The ids of the records of a SyncUpdate that carry a position, reading only
// what a non-owner's record holds (no counter values).
std::vector<uint16_t> positioned_ids(const std::string& p)
{
    std::vector<uint16_t> ids;
    size_t at = 0;
    auto skip_table = [&]() {
        uint32_t n = wire::get_u16(p, at) | uint32_t(wire::get_u16(p, at + 2)) << 16;
        at += 4 + n;
    };
    while (at + 3 <= p.size()) {
        uint16_t id = wire::get_u16(p, at);
        uint8_t mask = static_cast<uint8_t>(p[at + 2]);
        at += 3;
        if (mask & 0x01) at += 2;
        if (mask & 0x02) at += 1;
        if (mask & 0x04) {
            ids.push_back(id);
            at += 24;
        }
        if (mask & 0x08) skip_table();
        if (mask & 0x80) skip_table();
    }
    return ids;
}

class SyncE2e : public testing::Test {
protected:
    TempDir dir;
    int port = free_port();
    std::unique_ptr<ServerProcess> server;

    void SetUp() override
    {
        dir.write("zunconfig.ini", test_config(port, "use_sync: true\n"));
        server = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(server->wait_for("quolt's script server: version 12")) << server->output();
    }

    void TearDown() override
    {
        if (HasFailure() && server) std::cout << server->plain_output();
    }

    void join(GameClient& client, const std::string& name)
    {
        ASSERT_TRUE(client.connect(port, 5s));
        client.set_wait_for_files(false);
        ASSERT_TRUE(client.join(name)) << client.kick_reason().value_or("");
    }

    // The id of the client's own ped, from OwnPed.
    uint16_t own_ped(GameClient& client)
    {
        auto message = client.wait_for(wire::OwnPed);
        EXPECT_TRUE(message);
        return message ? wire::get_u16(message->payload, 0) : 0xFFFF;
    }
};

TEST_F(SyncE2e, TwoPlayersSeeEachOtherAndAcknowledgeADeletion)
{
    GameClient alice, bob;
    join(alice, "alice");
    ASSERT_TRUE(alice.wait_for(wire::SyncTime));
    uint16_t alice_ped = own_ped(alice);
    auto gained = alice.wait_for(wire::OwnershipGained);
    ASSERT_TRUE(gained);
    EXPECT_EQ(wire::get_u16(gained->payload, 0), alice_ped);
    ASSERT_TRUE(alice.wait_for(wire::PedOwnershipGained));
    alice.pump(100ms);
    alice.clear_inbox();

    join(bob, "bob");
    uint16_t bob_ped = own_ped(bob);
    auto announced = alice.wait_for(wire::EntityIdsPed);
    ASSERT_TRUE(announced);
    EXPECT_EQ(ids_of(*announced), std::vector<uint16_t> {bob_ped});
    auto in_dimension = alice.wait_for(wire::EntitiesInDimension);
    ASSERT_TRUE(in_dimension);
    EXPECT_TRUE(contains(ids_of(*in_dimension), bob_ped));

    // Bob's ped moves to alice in every update from now on.
    bool seen = false;
    for (int i = 0; i < 20 && !seen; i++) {
        auto update = alice.wait_for(wire::SyncUpdate);
        ASSERT_TRUE(update);
        seen = contains(positioned_ids(update->payload), bob_ped);
    }
    EXPECT_TRUE(seen);

    // The time arrives again after a second.
    alice.clear_inbox();
    EXPECT_TRUE(alice.wait_for(wire::SyncTime, 3000ms));

    bob.disconnect();
    ASSERT_TRUE(server->wait_for("{bob} disconnected from the server"));
    auto deleted = alice.wait_for(wire::EntityDeleted);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(wire::get_u16(deleted->payload, 0), bob_ped);
    std::string ack;
    wire::put_u16(ack, bob_ped);
    ASSERT_TRUE(alice.send(wire::DeleteAck, ack));
    alice.pump(300ms);
    EXPECT_TRUE(alice.is_open());
    EXPECT_EQ(server->plain_output().find("{alice} disconnected"), std::string::npos);
}

}  // namespace
