// Two game clients against the real binary: one reports the moves of its own
// ped, the other sees them, and a validation handler vetoes a jump, which
// kicks the mover.
#include <gtest/gtest.h>

#include "tests/e2e/sync_e2e_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr float X = 632, Y = -90, Z = 8.7f;  // inside area 0

class SyncValidateE2e : public SyncServerE2e {
protected:
    void write_mods() override
    {
        dir.write("scripts/guard/config.ini", "main_script: main.lua\n");
        dir.write("scripts/guard/main.lua",
                  "RegisterLocalEventHandler('sync:ValidatePos', function(e, x, y, z) "
                  "if x > 690 then print('vetoed jump to ' .. x) return true end end)\n");
    }

    // Waits until watcher's updates show the entity at x.
    bool sees_at(GameClient& watcher, uint16_t id, float x)
    {
        for (int i = 0; i < 60; i++) {
            auto update = watcher.wait_for(wire::SyncUpdate);
            if (!update) return false;
            for (const PositionedRecord& record : positioned_records(update->payload))
                if (record.id == id && record.x == x) return true;
        }
        return false;
    }
};

TEST_F(SyncValidateE2e, AnOwnersMovesReachTheOtherClientAndAVetoedJumpKicks)
{
    GameClient mover, watcher;
    join(mover, "mover");
    uint16_t ped = own_ped(mover);
    ASSERT_TRUE(mover.wait_for(wire::PedOwnershipGained));
    join(watcher, "watcher");
    own_ped(watcher);

    // The new owner acknowledges the server's changes with the same record
    // that reports its first move.
    wire::ClientSyncRecord move {.id = ped, .ack_model = 100, .ack_area = 100, .ack_position = 100,
                                 .position = std::array<float, 6> {X + 1, Y, Z, 0, 0, 1.5f}};
    ASSERT_TRUE(mover.send(wire::ClientSyncUpdate, wire::build_sync_record(move)));
    EXPECT_TRUE(sees_at(watcher, ped, X + 1));

    wire::ClientSyncRecord step {.id = ped, .position = std::array<float, 6> {X + 2, Y, Z, 0, 0, 1.5f}};
    ASSERT_TRUE(mover.send(wire::ClientSyncUpdate, wire::build_sync_record(step)));
    EXPECT_TRUE(sees_at(watcher, ped, X + 2));
    EXPECT_TRUE(mover.is_open());

    wire::ClientSyncRecord jump {.id = ped, .position = std::array<float, 6> {700, Y, Z, 0, 0, 1.5f}};
    ASSERT_TRUE(mover.send(wire::ClientSyncUpdate, wire::build_sync_record(jump)));
    auto kick = mover.wait_for(wire::Kick);
    ASSERT_TRUE(kick);
    EXPECT_EQ(kick->payload, "The server failed to sync your game.");
    EXPECT_TRUE(server->wait_for("vetoed jump to 700"));
    EXPECT_TRUE(server->wait_for("{mover} kicked from the server: The server failed to sync your game."));

    // The watcher is told that the mover's ped is gone.
    ASSERT_TRUE(watcher.send_heartbeat());
    auto deleted = watcher.wait_for(wire::EntityDeleted);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(wire::get_u16(deleted->payload, 0), ped);
    EXPECT_TRUE(watcher.is_open());
}

}  // namespace
