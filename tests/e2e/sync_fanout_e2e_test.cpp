// One entity's changed tables going to many players of the real binary: each
// table is packed once per update however many players receive it, and every
// player that is not the owner gets the same bytes.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/sync_e2e_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr int PLAYERS = 5;

// The record for id in a SyncUpdate, as a player that does not own the
// entity reads it (no counter values); none when the update has none.
std::optional<std::string> record_of(const std::string& p, uint16_t id)
{
    size_t at = 0;
    auto table_field = [&]() {
        if (at + 4 > p.size()) return false;
        at += 4 + wire::get_u32(p, at);
        return true;
    };
    while (at + 3 <= p.size()) {
        size_t start = at;
        uint8_t mask = static_cast<uint8_t>(p[at + 2]);
        at += 3 + (mask & 0x01 ? 2 : 0) + (mask & 0x02 ? 1 : 0) + (mask & 0x04 ? 24 : 0);
        if ((mask & 0x08 && !table_field()) || (mask & 0x80 && !table_field()) || at > p.size()) return std::nullopt;
        if (wire::get_u16(p, start) == id) return p.substr(start, at - start);
    }
    return std::nullopt;
}

// The data table a non-owner's record carries, or none.
std::optional<pack::Table> data_of(const std::string& record)
{
    uint8_t mask = static_cast<uint8_t>(record[2]);
    if (!(mask & 0x08)) return std::nullopt;
    size_t at = 3 + (mask & 0x01 ? 2 : 0) + (mask & 0x02 ? 1 : 0) + (mask & 0x04 ? 24 : 0);
    return pack::read(record.substr(at + 4, wire::get_u32(record, at)));
}

class SyncFanoutE2e : public SyncServerE2e {
protected:
    std::string extra_config() override { return "dev_add_debug_functions: true\n"; }

    void write_mods() override
    {
        dir.write("scripts/depot/config.ini", "main_script: main.lua\n");
        // A car out of everyone's range, with data of 300 keys.
        dir.write("scripts/depot/main.lua", R"(
local car = CreateSyncVehicle(280)
SetSyncEntityPos(car, 1200, 1200, 8.7)
for i = 1, 300 do car["key" .. i] = i end
SetCommand("give", function(name)
	for p in AllPlayers() do
		if GetPlayerName(p) == name then LockSyncEntityOwner(car, p) end
	end
end)
SetCommand("touch", function(n) car.k = tonumber(n) end)
SetCommand("packs", function() print("packed " .. GetSyncTablesPacked() .. " tables.") end)
)");
    }

    long tables_packed()
    {
        std::smatch match;
        std::string shown = server->run_command("packs");
        EXPECT_TRUE(std::regex_search(shown, match, std::regex("packed (\\d+) tables\\.")));
        return match.empty() ? -1 : std::stol(match[1]);
    }

    // The first SyncUpdate from now on whose record for the car satisfies pick.
    static std::optional<std::string> next_record(GameClient& client, uint16_t car, bool (*pick)(const std::string&))
    {
        while (auto update = client.wait_for(wire::SyncUpdate)) {
            auto record = record_of(update->payload, car);
            if (record && pick(*record)) return record;
        }
        return std::nullopt;
    }
};

TEST_F(SyncFanoutE2e, AChangedTableIsPackedOnceForEveryPlayerAndTheOthersGetTheSameBytes)
{
    std::vector<std::unique_ptr<GameClient>> clients;
    uint16_t car = 0xFFFF;
    for (int i = 0; i < PLAYERS; i++) {
        clients.push_back(std::make_unique<GameClient>());
        join(*clients.back(), "p" + std::to_string(i));
        own_ped(*clients.back());
        auto vehicles = clients.back()->wait_for(wire::EntityIdsVehicle);
        ASSERT_TRUE(vehicles);
        car = wire::get_u16(vehicles->payload, 0);
    }
    // Every player has had the car's full record: the updates are quiet.
    for (auto& client : clients)
        ASSERT_TRUE(next_record(*client, car, [](const std::string& r) { return bool(r[2] & 0x08); }));
    long before = tables_packed();

    // A hand-over counts every key for everyone: one table.
    server->run_command("give p0");
    long handed = tables_packed();
    EXPECT_EQ(handed - before, 1);
    // A script's change reaches the others and the owner: the changed keys,
    // the owner's own view of them, the counts.
    server->run_command("touch 7");
    EXPECT_EQ(tables_packed() - handed, 3);

    auto with_data = [](const std::string& r) { return bool(r[2] & 0x08); };
    std::optional<std::string> first;
    for (int i = 1; i < PLAYERS; i++) {
        auto record = next_record(*clients[i], car, with_data);
        ASSERT_TRUE(record) << "p" << i;
        auto data = data_of(*record);
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, pack::Table().set("k", 7));
        if (!first) first = record;
        EXPECT_EQ(*record, *first) << "p" << i;
    }
}

}  // namespace
