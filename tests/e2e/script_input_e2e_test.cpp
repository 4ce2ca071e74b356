// A guest's network event reaching an ordinary mod that trusts it the way
// mods commonly do: a help search that uses the guest's words as a pattern,
// and a count of the guest's list up to its table.getn. The mod gets an error
// it can handle, and the server goes on serving: a new guest gets in and is
// answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/game_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char Script[] = R"(
local topics = "spawn: back to the start\nrules: be kind to each other\n"
RegisterNetworkEventHandler("help", function(p, query)
	local ok, found = pcall(string.find, topics, query)
	SendNetworkEvent(p, "help", ok, found)
end)
RegisterNetworkEventHandler("count", function(p, list)
	local count = 0
	for i = 1, table.getn(list) do
		if list[i] then count = count + 1 end
	end
	SendNetworkEvent(p, "counted", count)
end)
RegisterNetworkEventHandler("ping", function(p) SendNetworkEvent(p, "pong") end)
)";

class ScriptInputE2e : public testing::Test {
protected:
    TempDir dir;
    int port = free_port();
    std::unique_ptr<ServerProcess> server;

    void SetUp() override
    {
        dir.write("zunconfig.ini", test_config(port));
        dir.write("scripts/game/config.ini", "main_script: main.lua\n");
        dir.write("scripts/game/main.lua", Script);
        server = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(server->wait_for("quolt's script server: version 12"));
    }

    void TearDown() override
    {
        server->send_line("quit");
        EXPECT_EQ(server->wait_exit(), 0);
        if (HasFailure()) std::cout << server->plain_output();
    }

    void enter(GameClient& client, const std::string& name)
    {
        ASSERT_TRUE(client.connect(port, 5s));
        ASSERT_TRUE(client.join(name)) << client.kick_reason().value_or("");
    }

    // The arguments of the next network event of that name (an empty table
    // when it has none), waiting up to limit.
    static std::optional<pack::Table> wait_event(GameClient& client, const std::string& name,
                                                 std::chrono::milliseconds limit = 30s)
    {
        auto deadline = Clock::now() + limit;
        while (client.is_open() && Clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto message = client.wait_for(wire::NetworkEvent, std::max(left, 1ms));
            if (!message) break;
            auto event = wire::parse_event(*message);
            if (!event || event->name != name) continue;
            return event->packed.empty() ? pack::Table{} : pack::read(event->packed);
        }
        return std::nullopt;
    }

    // A guest arriving after the hostile event gets in and is answered.
    void expect_new_guest_served(const std::string& name)
    {
        GameClient guest;
        enter(guest, name);
        ASSERT_TRUE(guest.send_event("ping"));
        EXPECT_TRUE(wait_event(guest, "pong")) << "the new guest was not answered";
    }
};

TEST_F(ScriptInputE2e, ALongSearchPatternIsAnErrorTheModCatches)
{
    GameClient mallory;
    enter(mallory, "mallory");
    ASSERT_TRUE(mallory.send_event("help", {"rules"}));
    auto honest = wait_event(mallory, "help");
    ASSERT_TRUE(honest);
    EXPECT_EQ((*honest)[1], pack::Value(true));
    EXPECT_EQ((*honest)[2], pack::Value(26));

    // 600 KB of 'x*': one nested call of the matcher per item.
    std::string query;
    for (int i = 0; i < 300000; i++) query += "x*";
    ASSERT_TRUE(mallory.send_event("help", {query}));
    auto answer = wait_event(mallory, "help", 60s);
    ASSERT_TRUE(answer) << "the long query was never answered";
    EXPECT_EQ((*answer)[1], pack::Value(false));
    EXPECT_EQ((*answer)[2], pack::Value("pattern too complex"));
    expect_new_guest_served("alice");
}

TEST_F(ScriptInputE2e, AListClaimingMoreThan2To24ItemsEndsTheCountWithAnError)
{
    GameClient mallory;
    enter(mallory, "mallory");
    ASSERT_TRUE(mallory.send_event_table("count", pack::Table{"a", "b"}));
    auto honest = wait_event(mallory, "counted");
    ASSERT_TRUE(honest);
    EXPECT_EQ((*honest)[1], pack::Value(2));

    // The count runs 2^24 times before its counter stops moving.
    pack::Table list{"a", "b"};
    list.set("n", 16777300);
    ASSERT_TRUE(mallory.send_event_table("count", list));
    ASSERT_TRUE(server->wait_for("`for' step is lost at this magnitude", 60s)) << "the count never ended";
    expect_new_guest_served("alice");
}

}  // namespace
