// Two game clients against the real binary with "use_sync" on: each gets its
// ped, sees the other's, receives updates and the periodic time, and a
// deletion is acknowledged.
#include <gtest/gtest.h>

#include "tests/e2e/sync_e2e_fixture.h"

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

// The ids of the records of a SyncUpdate that carry a position.
std::vector<uint16_t> positioned_ids(const std::string& payload)
{
    std::vector<uint16_t> ids;
    for (const PositionedRecord& record : positioned_records(payload)) ids.push_back(record.id);
    return ids;
}

using SyncE2e = SyncServerE2e;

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
