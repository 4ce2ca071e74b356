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
        if (type == wire::EntityDeleted && conn.acks) conn.out += wire::encode_frame(wire::DeleteAck, payload);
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

}  // namespace

BENCHMARK_MAIN();
