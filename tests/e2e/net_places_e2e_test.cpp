// Places before the hello, against the real binary: connections that take a
// place and never send their hello, from one address or one from each of
// many, while honest guests, each from an address of its own, join one a
// second. A guest counts as in when the script's welcome reached it; it
// stays in game, holding its place, until every guest has had its time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/address_flood.h"
#include "tests/support/game_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Stage = HelloHolders::Stage;

const char Script[] = R"(
RegisterLocalEventHandler("PlayerConnected", function(p) SendNetworkEvent(p, "welcome") end)
)";

// 16 players: 32 places, fewer than any flood below holds.
constexpr int Places = 32;
constexpr int Guests = 10;

class NetPlacesE2e : public testing::Test {
protected:
    TempDir dir;
    int port = free_port();
    std::unique_ptr<ServerProcess> server;

    void start(bool tls, const std::string& extra = "")
    {
        std::string settings = extra;
        if (tls) {
            auto certificate = make_test_certificate(dir.path());
            ASSERT_TRUE(certificate) << "openssl could not make a certificate";
            settings += "ssl_cert: " + certificate->cert + "\nssl_key: " + certificate->key + "\n";
        }
        dir.write("zunconfig.ini", test_config(port, settings));
        dir.write("scripts/game/config.ini", "main_script: main.lua\n");
        dir.write("scripts/game/main.lua", Script);
        server = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(server->wait_for("quolt's script server: version 12"));
    }

    // Waits until the flood holds every place it can get.
    static void wait_until_full(const HelloHolders& flood, int places)
    {
        auto deadline = Clock::now() + 60s;
        while (flood.held() < places && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_GE(flood.held(), places) << "the flood never held every place";
    }

    void TearDown() override
    {
        server->send_line("quit");
        EXPECT_EQ(server->wait_exit(), 0);
        if (HasFailure()) std::cout << server->plain_output();
    }
};

// Guests joining together, each from its own source and given generous time
// on a busy machine, started a gap apart; the number that got in game.
int guests_in_game(int port, const std::vector<std::string>& sources, std::chrono::milliseconds gap)
{
    constexpr auto Limit = 20s;
    std::atomic<int> in_game {0};
    std::atomic<int> finished {0};
    std::vector<std::thread> guests;
    for (size_t i = 0; i < sources.size(); i++) {
        guests.emplace_back([&, i] {
            auto deadline = Clock::now() + Limit;
            auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
            GameClient guest;
            guest.set_source(sources[i]);
            bool in = guest.connect(port, 5s) && guest.join("guest" + std::to_string(i), std::nullopt, left()) &&
                      left().count() > 0 && guest.wait_for(wire::NetworkEvent, left()).has_value();
            in_game += in;
            finished++;
            while (in && finished < int(sources.size()) && guest.is_open()) guest.pump(20ms);
            tls_release_thread_cache();
        });
        std::this_thread::sleep_for(gap);
    }
    for (std::thread& guest : guests) guest.join();
    return in_game;
}

struct Flood {
    const char* name;
    bool tls;
    const char* settings;
    int addresses;
    int per_address;
    Stage stage;
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

class GuestsBesidePlacesHeldBeforeTheHello : public NetPlacesE2e, public testing::WithParamInterface<Flood> {};

TEST_P(GuestsBesidePlacesHeldBeforeTheHello, GuestsFromAnotherAddressGetInGame)
{
    const Flood& scene = GetParam();
    start(scene.tls, scene.settings);
    // A visitor told the server is full comes back a second later; one
    // whose place was taken comes back at once.
    HelloHolders flood(loopback_sources(10, scene.addresses), scene.per_address, port, scene.stage, 1s, 110s);
    wait_until_full(flood, Places);
    int took_before = flood.took();
    int in_game = guests_in_game(port, loopback_sources(2, Guests), 1s);
    EXPECT_GE(in_game, Guests - 2) << "of " << Guests << " guests";
    // The flood kept at it: it came back for the places it lost.
    EXPECT_GT(flood.took(), took_before);
}

const Flood Floods[] = {
    {"OneAddressSilentPlain", false, "", 1, 40, Stage::Greeting},
    {"OneAddressPastTheTlsHandshake", true, "", 1, 40, Stage::TlsDone},
    {"ManyAddressesOneSilentEachTls", true, "", 40, 1, Stage::Greeting},
    {"ManyAddressesOneAfterAClientHelloEach", true, "", 40, 1, Stage::ClientHello},
    {"ManyAddressesOneSilentEachPlainLimitPerIp", false, "limit_per_ip: 1\n", 40, 1, Stage::Greeting},
};

INSTANTIATE_TEST_SUITE_P(NetPlacesE2e, GuestsBesidePlacesHeldBeforeTheHello, testing::ValuesIn(Floods),
                         [](const testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

// Guests arriving together keep the places they took while they say hello:
// none is pushed out by another guest.
TEST_F(NetPlacesE2e, AnHonestCrowdArrivingAtOnceGetsInGame)
{
    start(true, "server_players: 32\n");
    constexpr int Crowd = 40;
    int in_game = guests_in_game(port, loopback_sources(2, Crowd), 0ms);
    EXPECT_GE(in_game, 30) << "of " << Crowd << " guests, 32 places in game";
}

}  // namespace
