// How many honest guests get a place while connections that never send their
// hello hold the others, against the real binary on loopback, with
// server_players 32 (48 places) and an RSA 2048 certificate where TLS is on.
// In each scene a player in game watches the tick (a script sends it one
// event per tick), the flood fills every place it can, then 10 guests, each
// from an address of its own, join one a second, each given 12 s; a guest in
// game stays to the end of the scene. The flood's connections read
// the Greeting and stop: silent, after a canned ClientHello, or past the TLS
// handshake; each is opened again at once when the server closes it, and a
// connection the server turns away is tried again after a pause (1 s, or at
// once). The floods come from one address, from 50, and from 150: more than
// the places and the line of 64 together. Last, 40 guests from 40 addresses
// arrive at once on a quiet server.
// Every loop is bounded in count and time; the figures are printed.
// Run: build-rel/bench/hello_places_bench
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/address_flood.h"
#include "tests/support/game_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Stage = HelloHolders::Stage;

constexpr int kPlaces = 48;  // server_players 32 and the 16 more
constexpr int kGuests = 10;
constexpr auto kGuestGap = 1s;
constexpr auto kGuestLimit = 12s;
constexpr int kCrowd = 40;

struct ServerRun {
    TempDir folder;
    pid_t pid = -1;
    int port = free_port();
    ~ServerRun() { stop_process(pid); }
};

bool start_server(ServerRun& run, const std::optional<TestCertificate>& certificate, const std::string& extra)
{
    std::string tls = certificate ? "ssl_cert: " + certificate->cert + "\nssl_key: " + certificate->key + "\n" : "";
    run.folder.write("zunconfig.ini", "config_version 5\n" + extra + tls +
                                          "server_players: 32\nserver_ip: 127.0.0.1\nserver_port: " +
                                          std::to_string(run.port) + "\nconsole_no_input: true\nauto_start: true\n");
    run.folder.write("scripts/bench/config.ini", "main_script: main.lua\n");
    run.folder.write("scripts/bench/main.lua", kTickEveryPlayerScript);
    run.pid = spawn_in(run.folder.path(), {ZUN_SERVER_BINARY});
    return run.pid >= 0 && wait_for_port(run.port);
}

// The player's tick events over the window: events a second.
double watch_ticks(GameClient& player, Clock::duration window)
{
    size_t seen = player.log().size();
    size_t ticks = 0;
    auto started = Clock::now();
    while (Clock::now() - started < window && player.is_open()) {
        player.pump(1ms);
        for (const auto& log = player.log(); seen < log.size(); seen++) {
            auto event = wire::parse_event(log[seen]);
            ticks += event && event->name == "tick";
        }
    }
    return double(ticks) / std::chrono::duration<double>(Clock::now() - started).count();
}

// A guest from source: true when its first tick event came within the limit.
// It stays in game, keeping its place, until the scene is over.
bool guest_gets_in(int port, const std::string& source, const std::string& name, Clock::duration limit,
                   const std::atomic<bool>& over)
{
    auto deadline = Clock::now() + limit;
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    GameClient guest;
    guest.set_source(source);
    bool in_game = guest.connect(port) && guest.join(name, std::nullopt, left()) && left().count() > 0 &&
                   guest.wait_for(wire::NetworkEvent, left()).has_value();
    while (in_game && !over && guest.is_open()) guest.pump(20ms);
    tls_release_thread_cache();
    return in_game;
}

struct Scene {
    const char* label;
    bool tls;
    const char* settings;
    int addresses;
    int per_address;
    Stage stage;
};

void run_scene(const Scene& scene, const std::optional<TestCertificate>& certificate,
               std::chrono::milliseconds refused_pause)
{
    ServerRun run;
    GameClient player;
    player.set_source("127.0.0.3");
    if (!start_server(run, scene.tls ? certificate : std::nullopt, scene.settings) ||
        !player.connect(run.port, 5000ms) || !player.join("watcher"))
        return void(printf("%s: the server or its player did not start\n", scene.label));
    HelloHolders flood(loopback_sources(10, scene.addresses), scene.per_address, run.port, scene.stage,
                       refused_pause, 90s);
    auto filling = Clock::now();
    int most = std::min(kPlaces - 1, scene.addresses * scene.per_address);
    while (flood.held() < most && Clock::now() - filling < 30s) player.pump(10ms);
    int held = flood.held();
    std::atomic<int> in_game {0};
    std::atomic<bool> over {false};
    auto sources = loopback_sources(2, kGuests);
    std::vector<std::thread> guests;
    std::thread arrivals([&] {
        for (int i = 0; i < kGuests; i++) {
            guests.emplace_back([&, i] {
                in_game += guest_gets_in(run.port, sources[size_t(i)], "guest" + std::to_string(i), kGuestLimit, over);
            });
            std::this_thread::sleep_for(kGuestGap);
        }
    });
    // Every guest has had its time once the last one's has passed.
    double ticks = watch_ticks(player, (kGuests - 1) * kGuestGap + kGuestLimit);
    over = true;
    arrivals.join();
    for (std::thread& guest : guests) guest.join();
    printf("%-46s refused again %-7s: %2d of %d guests in game, %5.1f ticks/s, flood held %2d places, "
           "took %4d, refused %5d%s\n",
           scene.label, refused_pause.count() ? "after 1s" : "at once", in_game.load(), kGuests, ticks, held,
           flood.took(), flood.refused(), player.is_open() ? "" : ", player lost");
}

void run_crowd(const std::optional<TestCertificate>& certificate)
{
    ServerRun run;
    if (!start_server(run, certificate, "")) return void(printf("crowd: the server did not start\n"));
    auto sources = loopback_sources(10, kCrowd);
    std::atomic<int> in_game {0};
    std::atomic<bool> over {false};
    std::vector<std::thread> guests;
    for (int i = 0; i < kCrowd; i++)
        guests.emplace_back([&, i] {
            in_game += guest_gets_in(run.port, sources[size_t(i)], "crowd" + std::to_string(i), kGuestLimit, over);
        });
    std::this_thread::sleep_for(kGuestLimit + 1s);
    over = true;
    for (std::thread& guest : guests) guest.join();
    printf("%d guests from %d addresses at once, TLS: %2d in game (32 places in game)\n", kCrowd, kCrowd,
           in_game.load());
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    TempDir certificates;
    auto rsa2048 = make_test_rsa_certificate(certificates.path(), 2048);
    if (!rsa2048) return printf("openssl could not make the certificate\n"), 1;
    const Scene scenes[] = {
        {"1 address x 40 silent, plain", false, "", 1, 40, Stage::Greeting},
        {"1 address x 60 silent, plain", false, "", 1, 60, Stage::Greeting},
        {"1 address x 60 past the TLS handshake", true, "", 1, 60, Stage::TlsDone},
        {"50 addresses x 1 silent, TLS", true, "", 50, 1, Stage::Greeting},
        {"50 addresses x 1 after a ClientHello, TLS", true, "", 50, 1, Stage::ClientHello},
        {"50 addresses x 1 silent, plain, limit_per_ip 1", false, "limit_per_ip: 1\n", 50, 1, Stage::Greeting},
        // More than the places and the line together.
        {"150 addresses x 1 silent, TLS", true, "", 150, 1, Stage::Greeting},
    };
    for (const Scene& scene : scenes) {
        run_scene(scene, rsa2048, 1000ms);
        run_scene(scene, rsa2048, 0ms);
    }
    run_crowd(rsa2048);
    return 0;
}
