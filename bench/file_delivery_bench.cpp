// Client file delivery over loopback from the real binary: 20 MiB of client
// files (ten files of 2 MiB) to 1, 16, 64 and 128 clients that join at once
// and acknowledge every file message as it arrives, beside the quiet server
// (0 clients: the same server left alone for five seconds).
// Counters: "total_MiB_s" (all clients' bytes over the whole run),
// "client_MiB_s" (20 MiB over the slowest client's time), "missed_ticks"
// (the server's own missed-tick warnings at 30 Hz), "worst_tick_gap_ms" (the
// longest time between two ticks seen by a script thread), and the server's
// peak resident memory "peak_rss_MiB" with "rss_before_MiB" before anyone joined,
// and "server_cpu_s", the processor time the server used for the delivery.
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

constexpr int FILES = 10;
constexpr size_t FILE_SIZE = 2 * 1048576;

const char* const GapScript = R"(
worst = 0
function main()
	local last = GetTimer()
	local reported = last
	while true do
		Wait(0)
		local now = GetTimer()
		if now - last > worst then worst = now - last end
		if now - last > 60 then print("long gap " .. (now - last) .. " at " .. now) end
		last = now
		if now - reported >= 500 then
			print("worst tick gap " .. worst)
			reported = now
		end
	end
end
)";

// One joining client: reads frames, acknowledges file messages and
// heartbeats, counts data.
struct Client {
    int fd = -1;
    std::string in, out;
    size_t data = 0;
    bool done = false;
    Clock::time_point finished;
};

void handle_frames(Client& client)
{
    size_t at = 0;
    while (client.in.size() - at >= 5) {
        uint32_t length = wire::get_u32(client.in, at);
        if (client.in.size() - at < length) break;
        uint8_t type = uint8_t(client.in[at + 4]);
        if (type >= 3 && type <= 5) client.out += wire::encode_frame(2);  // FileAck
        if (type == 10) client.out += wire::encode_frame(5);  // Heartbeat, answered as a game client does
        if (type == 4) client.data += length - 5;
        if (type == 7 && length > 5 && client.in[at + 5] == 0 && !client.done) {
            client.done = true;
            client.finished = Clock::now();
        }
        at += length;
    }
    client.in.erase(0, at);
}

void BM_DeliverClientFiles(benchmark::State& state)
{
    int count = static_cast<int>(state.range(0));
    TempDir folder;
    int port = free_port();
    folder.write("zunconfig.ini", "config_version 5\nserver_players: 128\nserver_ip: 127.0.0.1\nserver_port: " +
                                      std::to_string(port) +
                                      "\nconsole_no_input: true\ntick_warnings: true\nauto_start: true\n");
    std::string config = "main_script: main.lua\n";
    std::string content(FILE_SIZE, '\0');
    for (size_t i = 0; i < FILE_SIZE; i++) content[i] = char(i * 31 % 251);
    for (int i = 0; i < FILES; i++) {
        config += "client_file: file" + std::to_string(i) + ".dat\n";
        folder.write("scripts/big/file" + std::to_string(i) + ".dat", content);
    }
    folder.write("scripts/big/config.ini", config);
    folder.write("scripts/big/main.lua", GapScript);

    for (auto _ : state) {
        pid_t pid = spawn_in(folder.path(), {ZUN_SERVER_BINARY}, "out.txt");
        std::vector<Client> clients(static_cast<size_t>(count));
        if (!wait_for_port(port)) {
            stop_process(pid);
            return state.SkipWithError("server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long rss_before = status_kib(pid, "VmRSS:");
        double cpu_before = process_cpu_seconds(pid);
        auto started = Clock::now();
        for (int i = 0; i < count; i++) {
            int fd = connect_loopback(port);
            set_nonblocking(fd);
            clients[size_t(i)].fd = fd;
            std::string hello = wire::build_hello({.name = "bench" + std::to_string(i), .name_nul = false});
            clients[size_t(i)].out = wire::encode_frame(1, hello);
        }
        if (count == 0) std::this_thread::sleep_for(std::chrono::seconds(5));
        int left = count;
        auto deadline = started + std::chrono::seconds(120);
        while (left > 0 && Clock::now() < deadline) {
            std::vector<pollfd> polls;
            for (Client& c : clients) polls.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            poll(polls.data(), polls.size(), 50);
            for (size_t i = 0; i < clients.size(); i++) {
                Client& c = clients[i];
                char buffer[65536];
                ssize_t n;
                while ((n = recv(c.fd, buffer, sizeof buffer, 0)) > 0) c.in.append(buffer, size_t(n));
                bool was_done = c.done;
                handle_frames(c);
                if (c.done && !was_done) left--;
                while (!c.out.empty()) {
                    ssize_t sent = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                    if (sent <= 0) break;
                    c.out.erase(0, size_t(sent));
                }
            }
        }
        double total_s = std::chrono::duration<double>(Clock::now() - started).count();
        long peak_rss = status_kib(pid, "VmHWM:");
        double cpu_used = process_cpu_seconds(pid) - cpu_before;
        double slowest = 0;
        size_t bytes = 0;
        for (Client& c : clients) {
            bytes += c.data;
            if (c.done) slowest = std::max(slowest, std::chrono::duration<double>(c.finished - started).count());
            close(c.fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // one more gap report
        stop_process(pid);
        if (left > 0) state.SkipWithError("not every client got its files");

        std::string log = folder.read("out.txt");
        if (getenv("ZUN_BENCH_SHOW_LOG")) fprintf(stderr, "%s\n", log.c_str());
        long missed = missed_ticks_in(log), worst = 0;
        for (size_t at = log.find("worst tick gap "); at != std::string::npos; at = log.find("worst tick gap ", at + 1))
            worst = std::max(worst, std::atol(log.c_str() + at + 15));
        double mib = double(bytes) / 1048576.0;
        state.counters["total_MiB_s"] = count ? mib / total_s : 0;
        state.counters["client_MiB_s"] = slowest > 0 ? double(FILES * FILE_SIZE) / 1048576.0 / slowest : 0;
        state.counters["missed_ticks"] = double(missed);
        state.counters["worst_tick_gap_ms"] = double(worst);
        state.counters["server_cpu_s"] = cpu_used;
        state.counters["rss_before_MiB"] = double(rss_before) / 1024.0;
        state.counters["peak_rss_MiB"] = double(peak_rss) / 1024.0;
    }
}
BENCHMARK(BM_DeliverClientFiles)->Arg(0)->Arg(1)->Arg(16)->Arg(64)->Arg(128)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
