// The scenes of sync_fanout_bench against the real binary over loopback, each
// on a fresh server beside its control: the server's share of a core over a
// 10 s window, the ticks its script saw (per 10 s of the server's clock) and
// the bytes the players read.
//
// Every player reports its ped's position every tick.
// OwnerFlips: 80 players; a mod's 4 cars of 1,200 data keys; two of the
// players take turns standing at the cars, so that the cars change hands
// every tick. Control: the two stand still.
// HeavyData: 60 players each report 12 KB of their ped's data with its
// position every tick. Control: the positions alone.
//
// Usage: sync_fanout_live_bench [server binary] (default: this build's).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/game_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pack.h"
#include "tests/support/test_wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto TICK = std::chrono::microseconds(33333);
constexpr auto WARM_UP = 2s;
constexpr auto WINDOW = 10s;
constexpr float X = 632, Y = -90, Z = 8.7f;  // inside area 0
constexpr float CARS_Y = Y + 300;            // out of the spawn's range
constexpr float AWAY = 100;

const char* const Script = R"(
local cars = {}
if FLIPS then
	for c = 1, 4 do
		local car = CreateSyncVehicle(280)
		SetSyncEntityPos(car, 632 + c, -90 + 300, 8.7)
		for i = 1, 1200 do car["k" .. i] = i end
		cars[c] = car
	end
end
local measuring, ticks, hand_overs, began = false, 0, 0, 0
RegisterNetworkEventHandler("bench:begin", function()
	measuring, ticks, hand_overs, began = true, 0, 0, GetTimer()
end)
RegisterNetworkEventHandler("bench:end", function()
	measuring = false
	print("window report " .. ticks .. " " .. hand_overs .. " " .. (GetTimer() - began))
end)
function main()
	local owner
	while true do
		Wait(0)
		if measuring then
			ticks = ticks + 1
			if cars[1] then
				local now = GetSyncEntityOwner(cars[1])
				if now ~= owner then hand_overs = hand_overs + 1 end
				owner = now
			end
		end
	end
end
)";

enum class Scene { flips, flips_control, heavy, heavy_control };

struct Player {
    int fd = -1;
    uint16_t ped = 0;
};

struct Figures {
    double core_share = 0;
    long ticks = 0;
    long hand_overs = 0;
    double read_mb = 0;
};

struct LiveRun {
    Scene scene;
    TempDir folder;
    int port = free_port();
    pid_t pid = -1;
    std::vector<std::unique_ptr<GameClient>> clients;
    std::vector<Player> players;
    std::vector<std::string> data;  // per player, HeavyData: its packed 12 KB

    LiveRun(const std::string& binary, Scene s) : scene(s)
    {
        folder.write("zunconfig.ini", "config_version 5\nserver_players: 100\nserver_ip: 127.0.0.1\nserver_port: " +
                                          std::to_string(port) +
                                          "\nuse_sync: true\nconsole_no_input: true\nauto_start: true\n");
        bool flips = scene == Scene::flips || scene == Scene::flips_control;
        folder.write("scripts/fanout/config.ini", "main_script: main.lua\n");
        folder.write("scripts/fanout/main.lua", std::string("FLIPS = ") + (flips ? "true" : "false") + "\n" + Script);
        pid = spawn_in(folder.path(), {binary});
    }
    ~LiveRun()
    {
        clients.clear();
        stop_process(pid);
    }

    bool join(int count)
    {
        clients.resize(size_t(count));
        players.resize(size_t(count));
        std::atomic<bool> failed {false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++) {
            threads.emplace_back([&, t] {
                for (int i = t; i < count; i += 8) {
                    clients[size_t(i)] = std::make_unique<GameClient>();
                    GameClient& client = *clients[size_t(i)];
                    client.set_wait_for_files(false);
                    auto own = client.connect(port, 5s) && client.join("p" + std::to_string(i))
                                   ? client.wait_for(wire::OwnPed)
                                   : std::nullopt;
                    if (!own) {
                        failed = true;
                        continue;
                    }
                    players[size_t(i)] = {client.fd(), wire::get_u16(own->payload, 0)};
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        if (scene == Scene::heavy)
            for (int i = 0; i < count; i++) {
                pack::Table table;
                for (int k = 0; k < 400; k++)
                    table.set("k" + std::to_string(k), std::string(16, char('a' + (i + k) % 26)));
                data.push_back(pack::write(table));
            }
        return !failed;
    }

    // What player i sends at tick t: its position, as a game client does,
    // and in HeavyData its data; the two players of OwnerFlips stand at the
    // cars or away from them.
    std::string frame(size_t i, uint64_t tick)
    {
        wire::ClientSyncRecord record {.id = players[i].ped, .ack_model = 100, .ack_area = 100, .ack_position = 100};
        if ((scene == Scene::flips || scene == Scene::flips_control) && i < 2) {
            bool at_cars = scene == Scene::flips ? (tick + i) % 2 == 0 : i == 0;
            record.position = std::array<float, 6> {X, at_cars ? CARS_Y : CARS_Y + AWAY, Z, 0, 0, 0};
        } else {
            record.position = std::array<float, 6> {X + float(i) / 10, Y, Z, 0, 0, 0};
            if (scene == Scene::heavy) record.data = data[i];
        }
        return wire::encode_frame(wire::ClientSyncUpdate, wire::build_sync_record(record));
    }

    // Every tick each player sends its frame; in between everything that
    // arrives is read. The bytes read.
    uint64_t drive(Clock::duration duration, uint64_t* tick)
    {
        uint64_t received = 0;
        std::vector<pollfd> polls(players.size());
        static char scratch[1 << 16];
        auto end = Clock::now() + duration;
        for (auto next = Clock::now(); next < end; next += TICK, ++*tick) {
            for (size_t i = 0; i < players.size(); i++) {
                std::string bytes = frame(i, *tick);
                ssize_t ignored = send(players[i].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                (void)ignored;
            }
            for (auto now = Clock::now(); now < next + TICK; now = Clock::now()) {
                for (size_t i = 0; i < players.size(); i++) polls[i] = {players[i].fd, POLLIN, 0};
                int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(next + TICK - now).count());
                if (poll(polls.data(), polls.size(), std::max(wait, 0)) <= 0) continue;
                for (size_t i = 0; i < players.size(); i++) {
                    if (!polls[i].revents) continue;
                    for (ssize_t n; (n = recv(players[i].fd, scratch, sizeof scratch, MSG_DONTWAIT)) > 0;)
                        received += uint64_t(n);
                }
            }
        }
        return received;
    }

    void event(const char* name)
    {
        std::string bytes = wire::encode_frame(wire::ClientNetworkEvent, wire::build_event(name));
        ssize_t ignored = send(players[0].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        (void)ignored;
    }

    bool measure(Figures* figures)
    {
        uint64_t tick = 0;
        drive(WARM_UP, &tick);
        event("bench:begin");
        double cpu_before = process_run_seconds(pid);
        uint64_t bytes = drive(WINDOW, &tick);
        double cpu = process_run_seconds(pid) - cpu_before;
        event("bench:end");
        for (int i = 0; i < 200; i++) {
            drive(25ms, &tick);
            std::string output = folder.read("output.txt");
            size_t at = output.find("window report ");
            if (at == std::string::npos || output.find('\n', at) == std::string::npos) continue;
            long ms = 0;
            if (sscanf(output.c_str() + at, "window report %ld %ld %ld", &figures->ticks, &figures->hand_overs,
                       &ms) != 3 || ms <= 0)
                return false;
            // The events come in with the players' other frames: when the
            // server reads them late, the window it saw is shorter.
            figures->ticks = figures->ticks * 10000 / ms;
            figures->hand_overs = figures->hand_overs * 10000 / ms;
            figures->core_share = cpu / std::chrono::duration<double>(WINDOW).count();
            figures->read_mb = double(bytes) / 1e6;
            return true;
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string binary = argc > 1 ? argv[1] : ZUN_SERVER_BINARY;
    const struct {
        const char* name;
        Scene scene;
        int players;
    } scenes[] = {
        {"owner flips", Scene::flips, 80},
        {"owner flips, control", Scene::flips_control, 80},
        {"heavy data", Scene::heavy, 60},
        {"heavy data, control", Scene::heavy_control, 60},
    };
    printf("%-22s %10s %12s %12s %10s\n", "scene (10 s)", "core", "ticks", "hand-overs", "read MB");
    for (const auto& each : scenes) {
        LiveRun run(binary, each.scene);
        Figures figures;
        if (!wait_for_port(run.port) || !run.join(each.players) || !run.measure(&figures)) {
            fprintf(stderr, "%s failed; the server said:\n%s\n", each.name, run.folder.read("output.txt").c_str());
            return 1;
        }
        printf("%-22s %9.1f%% %8ld/300 %12ld %10.1f\n", each.name, figures.core_share * 100, figures.ticks,
               figures.hand_overs, figures.read_mb);
        fflush(stdout);
    }
    return 0;
}
