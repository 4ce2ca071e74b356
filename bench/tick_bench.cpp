// The real tick with the entity sync on: the binary on loopback with 15, 30,
// 60, 120 and 240 players, each moving its ped every tick (one
// ClientSyncUpdate of one record), as a game client does. Per count: the
// server's processor time per tick (every thread, in nanoseconds), the p99
// of the tick interval its script sees, and the bytes it sends per tick.
// Beside them, measured in the same run with the same clients, the floor:
// the least work this traffic needs, a loop in this process that every tick
// makes one receive and one send per player, the send as long as the server's
// per player. The ratio of the two is what the server costs above moving the
// bytes. Each count runs in every round (3 by default, or the first
// argument); min, median and max over the rounds are printed.
// The figures are for this machine as it is: one that others share spreads
// them, which the min and max show.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/game_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int COUNTS[] = {15, 30, 60, 120, 240};
constexpr auto TICK = std::chrono::microseconds(33333);
constexpr auto WARM_UP = 1500ms;
constexpr auto WINDOW = 5s;
constexpr float X = 632, Y = -90, Z = 8.7f;  // inside area 0

// The server's view of the window: every tick interval its script saw.
const char* const TickScript = R"(
local measuring, intervals = false, {}
RegisterNetworkEventHandler('bench:begin', function(player)
	measuring, intervals = true, {}
end)
RegisterNetworkEventHandler('bench:end', function(player)
	measuring = false
	table.sort(intervals)
	local n = table.getn(intervals)
	local p99 = 0
	if n > 0 then p99 = intervals[math.min(n, math.floor(n * 0.99) + 1)] end
	print('tick report ' .. n .. ' ' .. p99)
end)
function main()
	local last = GetTimer()
	while true do
		Wait(0)
		local now = GetTimer()
		if measuring then table.insert(intervals, now - last) end
		last = now
	end
end
)";

struct Figures {
    double cpu_ms = 0;        // processor time per tick
    double p99_ms = 0;        // tick interval
    double bytes = 0;         // sent per tick, all players
};

// One player of the driver: its socket and its ped.
struct Mover {
    int fd = -1;
    uint16_t ped = 0;
};

// The move of player i at tick t: a small walk around its own spot. The
// first second also acknowledges the server's changes to the ped.
std::string move_frame(const Mover& mover, size_t i, uint64_t tick)
{
    float step = float(tick % 8) * 0.25f;
    wire::ClientSyncRecord record {.id = mover.ped,
                                   .position = std::array<float, 6> {X + float(i % 16) * 0.5f + step,
                                                                     Y + float(i / 16) * 0.5f, Z, 0, 0, 1.5f}};
    if (tick < 30) record.ack_model = record.ack_area = record.ack_position = 100;
    return wire::encode_frame(wire::ClientSyncUpdate, wire::build_sync_record(record));
}

// Every tick each mover sends its move; in between, everything that arrives
// is read and counted. Runs for duration; the bytes received.
uint64_t drive(std::vector<Mover>& movers, Clock::duration duration, uint64_t* tick)
{
    uint64_t received = 0;
    std::vector<pollfd> polls(movers.size());
    static char scratch[1 << 16];
    auto end = Clock::now() + duration;
    for (auto next = Clock::now(); next < end; next += TICK, ++*tick) {
        for (size_t i = 0; i < movers.size(); i++) {
            std::string frame = move_frame(movers[i], i, *tick);
            ssize_t ignored = send(movers[i].fd, frame.data(), frame.size(), MSG_NOSIGNAL);
            (void)ignored;
        }
        for (auto now = Clock::now(); now < next + TICK; now = Clock::now()) {
            for (size_t i = 0; i < movers.size(); i++) polls[i] = {movers[i].fd, POLLIN, 0};
            int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(next + TICK - now).count());
            if (poll(polls.data(), polls.size(), std::max(wait, 0)) <= 0) continue;
            for (size_t i = 0; i < movers.size(); i++) {
                if (!polls[i].revents) continue;
                for (ssize_t n; (n = recv(movers[i].fd, scratch, sizeof scratch, 0)) > 0;) received += uint64_t(n);
            }
        }
    }
    return received;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p / 100.0 * double(values.size())))];
}

double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// ---- The real server

struct ServerRun {
    TempDir folder;
    int port = free_port();
    pid_t pid = -1;
    std::vector<std::unique_ptr<GameClient>> clients;
    std::vector<Mover> movers;
    uint64_t tick = 0;

    ServerRun()
    {
        folder.write("zunconfig.ini", "config_version 5\nserver_players: 240\nserver_ip: 127.0.0.1\nserver_port: " +
                                          std::to_string(port) +
                                          "\nuse_sync: true\nconsole_no_input: true\ntick_warnings: true\n"
                                          "auto_start: true\n");
        folder.write("scripts/tick/config.ini", "main_script: main.lua\n");
        folder.write("scripts/tick/main.lua", TickScript);
        pid = spawn_in(folder.path(), {ZUN_SERVER_BINARY});
    }
    ~ServerRun()
    {
        clients.clear();
        stop_process(pid);
    }

    // Joins players up to count, eight at a time, while the players in game
    // go on moving; false when one failed.
    bool join_up_to(int count)
    {
        size_t first = clients.size();
        for (size_t i = first; i < size_t(count); i++) clients.push_back(std::make_unique<GameClient>());
        std::vector<Mover> in_game = movers;
        movers.resize(size_t(count));
        std::atomic<bool> failed {false};
        std::atomic<int> running {8};
        std::vector<std::thread> threads;
        for (size_t t = 0; t < 8; t++) {
            threads.emplace_back([&, t] {
                for (size_t i = first + t; i < size_t(count); i += 8) {
                    GameClient& client = *clients[i];
                    client.set_wait_for_files(false);
                    auto own = client.connect(port, 5s) && client.join("p" + std::to_string(i))
                                   ? client.wait_for(wire::OwnPed)
                                   : std::nullopt;
                    if (!own) {
                        failed = true;
                        continue;
                    }
                    movers[i] = {client.fd(), wire::get_u16(own->payload, 0)};
                }
                running--;
            });
        }
        while (running > 0) drive(in_game, 100ms, &tick);
        for (std::thread& thread : threads) thread.join();
        return !failed;
    }

    void send_event(const char* name)
    {
        std::string frame = wire::encode_frame(wire::ClientNetworkEvent, wire::build_event(name));
        ssize_t ignored = send(movers[0].fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        (void)ignored;
    }

    // The "tick report" line that follows the last one seen so far.
    bool read_report(size_t* seen, long* ticks, long* p99)
    {
        for (int i = 0; i < 200; i++) {
            std::string output = folder.read("output.txt");
            size_t at = output.find("tick report ", *seen);
            if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
                *seen = at + 1;
                return sscanf(output.c_str() + at, "tick report %ld %ld", ticks, p99) == 2;
            }
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
};

bool measure_server(ServerRun& run, Figures* figures, size_t* reports_seen)
{
    drive(run.movers, WARM_UP, &run.tick);
    run.send_event("bench:begin");
    double cpu_before = process_run_seconds(run.pid);
    uint64_t bytes = drive(run.movers, WINDOW, &run.tick);
    double cpu = process_run_seconds(run.pid) - cpu_before;
    run.send_event("bench:end");
    long ticks = 0, p99 = 0;
    if (!run.read_report(reports_seen, &ticks, &p99) || ticks <= 0) return false;
    figures->cpu_ms = cpu * 1e3 / double(ticks);
    figures->p99_ms = double(p99);
    figures->bytes = double(bytes) / double(ticks);
    return true;
}

// ---- The floor: one receive and one send per player per tick

struct Floor {
    std::vector<int> server_side;
    std::vector<Mover> movers;
    int listener = -1;

    explicit Floor(size_t count)
    {
        int port = free_port();
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 512) != 0)
            return;
        for (size_t i = 0; i < count; i++) {
            int client = connect_loopback(port);
            int accepted = accept(listener, nullptr, nullptr);
            if (client < 0 || accepted < 0) return;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            set_nonblocking(client);
            set_nonblocking(accepted);
            movers.push_back({client, uint16_t(i)});
            server_side.push_back(accepted);
        }
    }
    ~Floor()
    {
        for (int fd : server_side) close(fd);
        for (const Mover& mover : movers) close(mover.fd);
        if (listener >= 0) close(listener);
    }
};

// The floor's loop, on its own thread for the duration: per tick and player
// one recv of what arrived and one send of per_player bytes.
void floor_loop(const std::vector<int>& fds, size_t per_player, Clock::duration duration, Figures* figures)
{
    std::vector<char> out(std::max<size_t>(per_player, 1), 'f');
    static char in[1 << 16];
    std::vector<double> intervals;
    uint64_t sent = 0;
    long ticks = 0;
    double cpu_before = thread_cpu_seconds();
    auto end = Clock::now() + duration;
    Clock::time_point last {};
    for (auto next = Clock::now(); next < end; next += TICK, ticks++) {
        std::this_thread::sleep_until(next);
        auto now = Clock::now();
        if (ticks > 0) intervals.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        for (int fd : fds) {
            ssize_t got = recv(fd, in, sizeof in, 0);
            (void)got;
            ssize_t n = send(fd, out.data(), per_player, MSG_NOSIGNAL);
            if (n > 0) sent += uint64_t(n);
        }
    }
    figures->cpu_ms = (thread_cpu_seconds() - cpu_before) * 1e3 / double(ticks);
    figures->p99_ms = percentile(intervals, 99);
    figures->bytes = double(sent) / double(ticks);
}

bool measure_floor(size_t count, double bytes_per_tick, Figures* figures)
{
    Floor floor(count);
    if (floor.movers.size() != count) return false;
    size_t per_player = size_t(bytes_per_tick / double(count));
    uint64_t tick = 0;
    std::thread loop(floor_loop, std::cref(floor.server_side), per_player, WARM_UP + WINDOW, figures);
    drive(floor.movers, WARM_UP + WINDOW, &tick);
    loop.join();
    return true;
}

// ---- Rounds and the table

struct Row {
    std::vector<Figures> server, floor;
};

double pick(const std::vector<Figures>& runs, double Figures::*field, int which)
{
    std::vector<double> values;
    for (const Figures& figures : runs) values.push_back(figures.*field);
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0;
    return which < 0 ? values.front() : which > 0 ? values.back() : values[values.size() / 2];
}

void print_spread(const char* label, const std::vector<Figures>& runs, double Figures::*field, const char* format)
{
    printf("  %-26s", label);
    for (int which : {-1, 0, 1}) printf(format, pick(runs, field, which));
    printf("\n");
}

bool run_round(std::vector<Row>& rows)
{
    ServerRun run;
    if (!wait_for_port(run.port)) return false;
    size_t reports_seen = 0;
    for (size_t c = 0; c < rows.size(); c++) {
        if (!run.join_up_to(COUNTS[c])) {
            fprintf(stderr, "joining %d players failed\n", COUNTS[c]);
            return false;
        }
        Figures server, floor;
        if (!measure_server(run, &server, &reports_seen) ||
            !measure_floor(size_t(COUNTS[c]), server.bytes, &floor)) {
            std::string output = run.folder.read("output.txt");
            fprintf(stderr, "measuring %d players failed; the server's last lines:\n%s\n", COUNTS[c],
                    output.substr(output.size() > 2000 ? output.size() - 2000 : 0).c_str());
            return false;
        }
        rows[c].server.push_back(server);
        rows[c].floor.push_back(floor);
        fprintf(stderr, "%3d players: server %.2f ms cpu, p99 %.0f ms, %.0f bytes; floor %.2f ms cpu\n", COUNTS[c],
                server.cpu_ms, server.p99_ms, server.bytes, floor.cpu_ms);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    std::vector<Row> rows(std::size(COUNTS));
    for (int round = 0; round < rounds; round++)
        if (!run_round(rows)) return 1;
    printf("The real tick at 30 Hz, every player moving its ped every tick over loopback; "
           "%d rounds, min / median / max:\n", rounds);
    for (size_t c = 0; c < rows.size(); c++) {
        const Row& row = rows[c];
        std::vector<Figures> ratio;
        for (size_t r = 0; r < row.server.size(); r++)
            ratio.push_back({row.floor[r].cpu_ms > 0 ? row.server[r].cpu_ms / row.floor[r].cpu_ms : 0, 0, 0});
        printf("%d players\n", COUNTS[c]);
        print_spread("server cpu ms per tick", row.server, &Figures::cpu_ms, " %8.3f");
        print_spread("floor cpu ms per tick", row.floor, &Figures::cpu_ms, " %8.3f");
        print_spread("server / floor cpu", ratio, &Figures::cpu_ms, " %8.2f");
        print_spread("server tick interval p99 ms", row.server, &Figures::p99_ms, " %8.1f");
        print_spread("floor tick interval p99 ms", row.floor, &Figures::p99_ms, " %8.1f");
        print_spread("bytes sent per tick", row.server, &Figures::bytes, " %8.0f");
        print_spread("floor bytes sent per tick", row.floor, &Figures::bytes, " %8.0f");
    }
    return 0;
}
