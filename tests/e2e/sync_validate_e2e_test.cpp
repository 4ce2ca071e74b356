// Two game clients against the real binary: one reports the moves of its own
// ped, the other sees them, and a validation handler vetoes a jump, which
// kicks the mover.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/game_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr float X = 632, Y = -90, Z = 8.7f;  // inside area 0

// The x of each record with a position in a SyncUpdate, as a non-owner reads it.
std::vector<std::pair<uint16_t, float>> positions(const std::string& p)
{
    std::vector<std::pair<uint16_t, float>> out;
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
            float x;
            memcpy(&x, p.data() + at, 4);
            out.emplace_back(id, x);
            at += 24;
        }
        if (mask & 0x08) skip_table();
        if (mask & 0x80) skip_table();
    }
    return out;
}

class SyncValidateE2e : public testing::Test {
protected:
    TempDir dir;
    int port = free_port();
    std::unique_ptr<ServerProcess> server;

    void SetUp() override
    {
        dir.write("scripts/guard/config.ini", "main_script: main.lua\n");
        dir.write("scripts/guard/main.lua",
                  "RegisterLocalEventHandler('sync:ValidatePos', function(e, x, y, z) "
                  "if x > 690 then print('vetoed jump to ' .. x) return true end end)\n");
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

    uint16_t own_ped(GameClient& client)
    {
        auto message = client.wait_for(wire::OwnPed);
        EXPECT_TRUE(message);
        return message ? wire::get_u16(message->payload, 0) : 0xFFFF;
    }

    // Waits until watcher's updates show the entity at x.
    bool sees_at(GameClient& watcher, uint16_t id, float x)
    {
        for (int i = 0; i < 60; i++) {
            auto update = watcher.wait_for(wire::SyncUpdate);
            if (!update) return false;
            for (auto [seen, seen_x] : positions(update->payload))
                if (seen == id && seen_x == x) return true;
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
