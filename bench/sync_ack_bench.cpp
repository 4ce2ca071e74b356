// The real binary with sync on while one client in game never answers
// EntityDeleted and other connections join and leave in a loop (every leave
// deletes a ped whose id then waits for the holder): first a quiet phase with
// the holder and a well-behaved watcher alone, then the churn, in one run.
// Counters: "quiet_worst_gap_ms" and "churn_worst_gap_ms" (the longest time
// between two ticks seen by a script thread in each phase), "quiet_missed"
// and "churn_missed" (the server's missed-tick warnings at 30 Hz),
// "joins_per_s" (joins completed during the churn), "holder_dropped_s" (when
// the server dropped the holder, from the start of the churn; 0: never) and
// "watcher_stayed" (1 while the watcher's connection is open at the end).
// Then, at a low tick rate, one honest client answering a burst of deletions
// at once while the server reads its answers at its own pace.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto QUIET = std::chrono::seconds(3);
constexpr auto CHURN = std::chrono::seconds(35);  // past the time-out of one unanswered id
constexpr int CHURNERS = 32;                      // connections joining at once

// Prints the worst gap of every half second and starts the next window.
const char* const GapScript = R"(
function main()
	local last = GetTimer()
	local reported, worst = last, 0
	while true do
		Wait(0)
		local now = GetTimer()
		if now - last > worst then worst = now - last end
		last = now
		if now - reported >= 500 then
			print("worst tick gap " .. worst)
			reported, worst = now, 0
		end
	end
end
)";

struct Conn {
    int fd = -1;
    std::string in, out;
    bool acks = true;    // answers EntityDeleted
    bool leaves = false;  // closes once it has its ped
    bool in_game = false;
    bool closed = false;
    size_t answered = 0;  // EntityDeleted answered
    bool ponged = false;
};

Conn open_conn(int port, const std::string& name, bool acks, bool leaves)
{
    Conn conn;
    conn.fd = connect_loopback(port);
    if (conn.fd >= 0) set_nonblocking(conn.fd);
    conn.closed = conn.fd < 0;
    conn.acks = acks;
    conn.leaves = leaves;
    conn.out = wire::encode_frame(wire::JoinRequest, wire::build_hello({.name = name}));
    return conn;
}

void handle_frames(Conn& conn)
{
    size_t at = 0;
    while (conn.in.size() - at >= wire::kHeaderSize) {
        uint32_t length = wire::get_u32(conn.in, at);
        if (conn.in.size() - at < length) break;
        uint8_t type = uint8_t(conn.in[at + 4]);
        std::string_view payload(conn.in.data() + at + wire::kHeaderSize, length - wire::kHeaderSize);
        if (type == wire::Heartbeat) conn.out += wire::encode_frame(wire::ClientHeartbeat);
        if (type == wire::FileCount) conn.out += wire::encode_frame(wire::Ready, wire::build_ready(wire::default_script_records()));
        if (type == wire::OwnPed) conn.in_game = true;
        if (type == wire::EntityDeleted && conn.acks) {
            conn.out += wire::encode_frame(wire::DeleteAck, payload);
            conn.answered++;
        }
        if (type == wire::NetworkEvent && payload.find("pong") != std::string_view::npos) conn.ponged = true;
        at += length;
    }
    conn.in.erase(0, at);
}

// Reads, answers and writes what it can without waiting.
void service(Conn& conn)
{
    if (conn.closed) return;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(conn.fd, buffer, sizeof buffer, 0)) > 0) conn.in.append(buffer, size_t(n));
    if (n == 0) conn.closed = true;
    handle_frames(conn);
    while (!conn.out.empty() && !conn.closed) {
        ssize_t sent = send(conn.fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        conn.out.erase(0, size_t(sent));
    }
}

void wait_readable(std::vector<Conn*> conns)
{
    std::vector<pollfd> polls;
    for (Conn* c : conns)
        if (!c->closed) polls.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    poll(polls.data(), polls.size(), 10);
}

struct Gaps {
    long worst = 0;
    long missed = 0;
};

Gaps gaps_in(const std::string& log)
{
    Gaps gaps;
    gaps.missed = missed_ticks_in(log);
    for (size_t at = log.find("worst tick gap "); at != std::string::npos; at = log.find("worst tick gap ", at + 1))
        gaps.worst = std::max(gaps.worst, std::atol(log.c_str() + at + 15));
    return gaps;
}

void BM_WithheldDeleteAcksWhileOthersChurn(benchmark::State& state)
{
    TempDir folder;
    int port = free_port();
    folder.write("zunconfig.ini", "config_version 5\nserver_players: 64\nserver_ip: 127.0.0.1\nserver_port: " +
                                      std::to_string(port) +
                                      "\nconsole_no_input: true\ntick_warnings: true\nauto_start: true\nuse_sync: true\n");
    folder.write("scripts/gaps/config.ini", "main_script: main.lua\n");
    folder.write("scripts/gaps/main.lua", GapScript);

    for (auto _ : state) {
        pid_t pid = spawn_in(folder.path(), {ZUN_SERVER_BINARY}, "out.txt");
        if (!wait_for_port(port)) {
            stop_process(pid);
            return state.SkipWithError("server did not start");
        }
        Conn holder = open_conn(port, "holder", false, false);
        Conn watcher = open_conn(port, "watcher", true, false);
        auto quiet_end = Clock::now() + QUIET;
        while (Clock::now() < quiet_end) {
            wait_readable({&holder, &watcher});
            service(holder);
            service(watcher);
        }
        size_t quiet_log = folder.read("out.txt").size();

        std::vector<Conn> churners;
        long joins = 0, serial = 0;
        double holder_dropped = 0;
        auto started = Clock::now();
        while (Clock::now() < started + CHURN) {
            while (churners.size() < CHURNERS)
                churners.push_back(open_conn(port, "churn" + std::to_string(serial++ % 1000), true, true));
            std::vector<Conn*> all {&holder, &watcher};
            for (Conn& c : churners) all.push_back(&c);
            wait_readable(all);
            for (Conn* c : all) service(*c);
            if (holder.closed && holder_dropped == 0)
                holder_dropped = std::chrono::duration<double>(Clock::now() - started).count();
            for (Conn& c : churners) {
                if (c.in_game) joins++;
                if (c.in_game || c.closed) {
                    close(c.fd);
                    c.fd = -1;
                }
            }
            std::erase_if(churners, [](const Conn& c) { return c.fd < 0; });
        }
        double churn_s = std::chrono::duration<double>(Clock::now() - started).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // one more gap report
        service(watcher);
        bool watcher_stayed = !watcher.closed;
        for (Conn* c : {&holder, &watcher})
            if (c->fd >= 0) close(c->fd);
        for (Conn& c : churners) close(c.fd);
        stop_process(pid);

        std::string log = folder.read("out.txt");
        if (getenv("ZUN_BENCH_SHOW_LOG")) fprintf(stderr, "%s\n", log.c_str());
        Gaps quiet = gaps_in(log.substr(0, quiet_log));
        Gaps churn = gaps_in(log.substr(std::min(quiet_log, log.size())));
        state.counters["quiet_worst_gap_ms"] = double(quiet.worst);
        state.counters["quiet_missed"] = double(quiet.missed);
        state.counters["churn_worst_gap_ms"] = double(churn.worst);
        state.counters["churn_missed"] = double(churn.missed);
        state.counters["joins_per_s"] = double(joins) / churn_s;
        state.counters["holder_dropped_s"] = holder_dropped;
        state.counters["watcher_stayed"] = watcher_stayed ? 1 : 0;
    }
}
BENCHMARK(BM_WithheldDeleteAcksWhileOthersChurn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Once a player is in game, the entities (512 to a dimension of their own, so
// that the player is not sent them) and then their deletion in one call; a
// "ping" is answered with a "pong".
std::string burst_script(long deletions)
{
    return "local n = " + std::to_string(deletions) + R"(
local players = 0
RegisterLocalEventHandler("sync:CreatePlayer", function() players = players + 1 end)
RegisterNetworkEventHandler("ping", function(p) SendNetworkEvent(p, "pong") end)
function main()
	while players == 0 do Wait(100) end
	local home, made = GetSyncActiveDimension(), {}
	for i = 1, n do
		if i % 512 == 1 then SetSyncActiveDimension(CreateSyncDimension()) end
		made[i] = CreateSyncEntity(1)
	end
	SetSyncActiveDimension(home)
	Wait(1000)
	for i = 1, n do DeleteSyncEntity(made[i]) end
	print("burst " .. n)
end
)";
}

// At a low tick rate one player answers a burst of deletions at once; the
// server reads 512 of its messages a second per tick. Counters:
// "answers_read_s" (from the first EntityDeleted to the pong the server sends
// once it has read the last answer; 0: never), "dropped_s" (when the server
// dropped the player; 0: never).
void BM_BurstAnsweredAtOnceAtLowTickRate(benchmark::State& state)
{
    const long hz = state.range(0), deletions = state.range(1);
    TempDir folder;
    int port = free_port();
    folder.write("zunconfig.ini", "config_version 5\nserver_players: 8\nserver_ip: 127.0.0.1\nserver_port: " +
                                      std::to_string(port) +
                                      "\nconsole_no_input: true\nauto_start: true\nuse_sync: true\nserver_hz: " +
                                      std::to_string(hz) + "\n");
    folder.write("scripts/burst/config.ini", "main_script: main.lua\n");
    folder.write("scripts/burst/main.lua", burst_script(deletions));

    for (auto _ : state) {
        pid_t pid = spawn_in(folder.path(), {ZUN_SERVER_BINARY}, "out.txt");
        if (!wait_for_port(port)) {
            stop_process(pid);
            return state.SkipWithError("server did not start");
        }
        Conn player = open_conn(port, "player", true, false);
        Clock::time_point first {}, give_up = Clock::now() + std::chrono::seconds(60);
        double read_s = 0, dropped_s = 0;
        bool asked = false;
        while (!player.ponged && !player.closed && Clock::now() < give_up) {
            wait_readable({&player});
            service(player);
            if (player.answered > 0 && first == Clock::time_point {}) {
                first = Clock::now();
                give_up = first + std::chrono::seconds(deletions / (512 * hz) + 60);
            }
            if (!asked && player.answered >= size_t(deletions)) {
                player.out += wire::encode_frame(wire::ClientNetworkEvent, wire::build_event("ping"));
                asked = true;
            }
        }
        double since_first =
            first == Clock::time_point {} ? 0 : std::chrono::duration<double>(Clock::now() - first).count();
        if (player.ponged) read_s = since_first;
        if (player.closed) dropped_s = since_first;
        if (player.fd >= 0) close(player.fd);
        stop_process(pid);
        if (getenv("ZUN_BENCH_SHOW_LOG")) fprintf(stderr, "%s\n", folder.read("out.txt").c_str());
        state.counters["answers_read_s"] = read_s;
        state.counters["dropped_s"] = dropped_s;
    }
}
BENCHMARK(BM_BurstAnsweredAtOnceAtLowTickRate)
    ->ArgNames({"hz", "deletions"})
    ->Args({1, 16000})
    ->Args({5, 64000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
