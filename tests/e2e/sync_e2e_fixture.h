// What the entity sync end-to-end tests share: the real binary with
// "use_sync" on, game clients joined to it, and a reader of the records a
// non-owner receives in a SyncUpdate.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

// A record of a SyncUpdate that carries a position: its id and its x.
struct PositionedRecord {
    uint16_t id;
    float x;
};

// The records of a SyncUpdate that carry a position, reading only what a
// non-owner's record holds (no counter values).
inline std::vector<PositionedRecord> positioned_records(const std::string& p)
{
    std::vector<PositionedRecord> records;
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
            records.push_back({id, x});
            at += 24;
        }
        if (mask & 0x08) skip_table();
        if (mask & 0x80) skip_table();
    }
    return records;
}

// Starts the server in a temporary folder with "use_sync" on, after
// write_mods() has put a test's mods there.
class SyncServerE2e : public testing::Test {
protected:
    TempDir dir;
    int port = free_port();
    std::unique_ptr<ServerProcess> server;

    virtual void write_mods() {}
    // Configuration lines beside "use_sync".
    virtual std::string extra_config() { return ""; }

    void SetUp() override
    {
        write_mods();
        dir.write("zunconfig.ini", test_config(port, "use_sync: true\n" + extra_config()));
        server = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(server->wait_for("quolt's script server: version 12")) << server->output();
    }

    void TearDown() override
    {
        if (HasFailure() && server) std::cout << server->plain_output();
    }

    void join(GameClient& client, const std::string& name)
    {
        using namespace std::chrono_literals;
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
