// What one hostile frame costs the server's tick, against the real binary on
// loopback: a player in game gets one event per tick and records the longest
// gap between two while another client sends ClientNetworkEventTable frames
// of just under 1 MiB, one at a time, each answered before the next. Crafted
// frames (strings, number keys or light userdata keys that all share one hash
// chain under the old unkeyed hash) against random frames of the same size
// and shape; for each,
// the worst tick gap per frame (min / median / max over the frames) and the
// ticks the server reported missed. Every loop is bounded in count and time.
// Run: build-rel/bench/hash_flood_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/collision_tables.h"
#include "tests/support/game_client.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFrames = 5;
constexpr auto kFrameLimit = 120s;   // the longest wait for one frame's answer
constexpr auto kKeepAlive = 200ms;   // both clients send something this often

const char Script[] = R"(
RegisterNetworkEventHandler("watch", function(p)
	CreateThread(function()
		while IsPlayerValid(p) do
			SendNetworkEvent(p, "tick")
			Wait(0)
		end
	end)
end)
RegisterNetworkEventHandler("still", function(p) end)
RegisterNetworkEventHandler("flood", function(p, t) SendNetworkEvent(p, "took") end)
)";

size_t count_events(const GameClient& client, const char* name, size_t from = 0)
{
    size_t count = 0;
    for (size_t i = from; i < client.log().size(); i++) {
        auto event = wire::parse_event(client.log()[i]);
        count += event && event->name == name;
    }
    return count;
}

// The watching player: reads tick events and keeps the longest gap since reset.
struct Watcher {
    GameClient client;
    size_t seen = 0;
    Clock::time_point last = Clock::now();
    Clock::time_point last_sent = Clock::now();
    double worst_ms = 0;

    void reset()
    {
        worst_ms = 0;
        last = Clock::now();
    }
    void pump()
    {
        client.pump(1ms);
        for (; seen < client.log().size(); seen++) {
            auto event = wire::parse_event(client.log()[seen]);
            if (!event || event->name != "tick") continue;
            auto now = Clock::now();
            worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        }
        // A player that says nothing while the server is stuck in one pass
        // would be timed out: this one keeps talking, to go on measuring.
        if (Clock::now() - last_sent > kKeepAlive) {
            client.send_event("still");
            last_sent = Clock::now();
        }
    }
};

struct ServerRun {
    TempDir folder;
    pid_t pid = -1;
    int port = free_port();
    ~ServerRun() { stop_process(pid); }
};

// Sends the frame from its own thread, keeping the connection alive until
// the answer comes; false when it never came.
bool send_and_wait(GameClient& attacker, const std::string& frame_payload, Watcher& watcher)
{
    std::atomic<bool> finished {false};
    bool answered = false;
    std::thread sender([&] {
        size_t before = count_events(attacker, "took");
        attacker.send(wire::ClientNetworkEventTable, frame_payload);
        auto deadline = Clock::now() + kFrameLimit;
        while (attacker.is_open() && Clock::now() < deadline) {
            attacker.pump(kKeepAlive);
            if (count_events(attacker, "took") > before) break;
            attacker.send_event("still");
        }
        answered = count_events(attacker, "took") > before;
        finished = true;
    });
    while (!finished) watcher.pump();
    sender.join();
    // The ticks right after the answer belong to this frame too.
    auto settle = Clock::now() + 300ms;
    while (Clock::now() < settle && watcher.client.is_open()) watcher.pump();
    return answered;
}

void run_case(ServerRun& run, Watcher& watcher, GameClient& attacker, const char* label, const pack::Table& table)
{
    std::string payload = wire::build_event("flood", pack::write(table));
    std::vector<double> gaps;
    long missed_before = missed_ticks_in(read_file(run.folder.path() + "/output.txt"));
    for (int i = 0; i < kFrames && watcher.client.is_open() && attacker.is_open(); i++) {
        watcher.reset();
        if (!send_and_wait(attacker, payload, watcher)) break;
        gaps.push_back(watcher.worst_ms);
    }
    long missed = missed_ticks_in(read_file(run.folder.path() + "/output.txt")) - missed_before;
    if (gaps.empty()) return void(printf("%-28s no frame was answered\n", label));
    std::sort(gaps.begin(), gaps.end());
    printf("%-28s %7zu bytes: worst tick gap per frame min %7.1f  median %7.1f  max %7.1f ms, "
           "%ld ticks missed over %zu frames%s\n",
           label, payload.size(), gaps.front(), gaps[gaps.size() / 2], gaps.back(), missed, gaps.size(),
           watcher.client.is_open() && attacker.is_open() ? "" : " (a client was lost)");
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    ServerRun run;
    run.folder.write("zunconfig.ini", "config_version 5\nserver_players: 16\nserver_ip: 127.0.0.1\nserver_port: " +
                                          std::to_string(run.port) +
                                          "\nconsole_no_input: true\nauto_start: true\ntick_warnings: true\n");
    run.folder.write("scripts/bench/config.ini", "main_script: main.lua\n");
    run.folder.write("scripts/bench/main.lua", Script);
    run.pid = spawn_in(run.folder.path(), {ZUN_SERVER_BINARY});
    if (run.pid < 0 || !wait_for_port(run.port)) return printf("the server did not start\n"), 1;
    Watcher watcher;
    GameClient attacker;
    if (!watcher.client.connect(run.port, 5000ms) || !watcher.client.join("watcher") ||
        !attacker.connect(run.port, 5000ms) || !attacker.join("sender"))
        return printf("the clients could not join\n"), 1;
    watcher.client.send_event("watch");
    auto warm = Clock::now() + 1s;
    while (Clock::now() < warm) watcher.pump();

    constexpr int kTables = 4, kKeys = 37000;
    run_case(run, watcher, attacker, "random 32-byte strings", collision::random_strings(collision::kFramePackBytes, 1));
    run_case(run, watcher, attacker, "crafted 32-byte strings", collision::skipped_byte_strings(collision::kFramePackBytes));
    run_case(run, watcher, attacker, "random number keys 4x37000", collision::random_numbers(kTables, kKeys, 1));
    run_case(run, watcher, attacker, "crafted number keys 4x37000", collision::same_bucket_numbers(kTables, kKeys));
    constexpr int kPointerTables = 2, kPointerKeys = 65536;
    run_case(run, watcher, attacker, "random pointer keys 2x65536",
             collision::random_pointers(kPointerTables, kPointerKeys, 1));
    run_case(run, watcher, attacker, "crafted pointer keys 2x65536",
             collision::same_bucket_pointers(kPointerTables, kPointerKeys));
    return 0;
}
