// Client file delivery over loopback from the real binary: 20 MiB of client
// files (ten files of 2 MiB) to 1, 16 and 64 clients that join at once and
// acknowledge every file message as it arrives.
// Counters: "total_MiB_s" (all clients' bytes over the whole run),
// "client_MiB_s" (20 MiB over the slowest client's time), "missed_ticks"
// (the server's own missed-tick warnings at 30 Hz), "worst_tick_gap_ms" (the
// longest time between two ticks seen by a script thread), and the server's
// peak resident memory "peak_rss_MiB" with "rss_before_MiB" before anyone joined,
// and "server_cpu_s", the processor time the server used for the delivery.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string u32(uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; i++) out[i] = char(value >> (8 * i));
    return out;
}

std::string frame(uint8_t type, const std::string& payload)
{
    return u32(uint32_t(5 + payload.size())) + char(type) + payload;
}

// One joining client: reads frames, acknowledges file messages, counts data.
struct Client {
    int fd = -1;
    std::string in, out;
    size_t data = 0;
    bool done = false;
    Clock::time_point finished;
};

int connect_to(int port)
{
    for (int attempt = 0; attempt < 500; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void handle_frames(Client& client)
{
    size_t at = 0;
    while (client.in.size() - at >= 5) {
        const auto* b = reinterpret_cast<const uint8_t*>(client.in.data() + at);
        uint32_t length = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
        if (client.in.size() - at < length) break;
        uint8_t type = b[4];
        if (type >= 3 && type <= 5) client.out += frame(2, "");  // FileAck
        if (type == 4) client.data += length - 5;
        if (type == 7 && length > 5 && b[5] == 0 && !client.done) {
            client.done = true;
            client.finished = Clock::now();
        }
        at += length;
    }
    client.in.erase(0, at);
}

// utime + stime of a process in seconds.
double process_cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 1; i <= 15 && stat >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
    return 0;
}

void BM_DeliverClientFiles(benchmark::State& state)
{
    int count = static_cast<int>(state.range(0));
    char folder[] = "/tmp/zun-bench-XXXXXX";
    if (!mkdtemp(folder)) return state.SkipWithError("mkdtemp failed");
    std::string root = folder;
    int port = free_port();
    std::ofstream(root + "/zunconfig.ini") << "config_version 5\nserver_players: 64\nserver_ip: 127.0.0.1\n"
                                           << "server_port: " << port
                                           << "\nconsole_no_input: true\ntick_warnings: true\nauto_start: true\n";
    std::string mod = root + "/scripts/big";
    std::system(("mkdir -p " + mod).c_str());
    std::ofstream config(mod + "/config.ini");
    config << "main_script: main.lua\n";
    std::string content(FILE_SIZE, '\0');
    for (size_t i = 0; i < FILE_SIZE; i++) content[i] = char(i * 31 % 251);
    for (int i = 0; i < FILES; i++) {
        config << "client_file: file" << i << ".dat\n";
        std::ofstream(mod + "/file" + std::to_string(i) + ".dat", std::ios::binary) << content;
    }
    config.close();
    std::ofstream(mod + "/main.lua") << GapScript;

    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(folder) != 0) _exit(127);
            if (!freopen("out.txt", "w", stdout)) _exit(127);
            execl(ZUN_SERVER_BINARY, "zunserver", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::vector<Client> clients(static_cast<size_t>(count));
        int probe = connect_to(port);  // waits until the server listens
        if (probe < 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            return state.SkipWithError("server did not start");
        }
        close(probe);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long rss_before = status_kib(pid, "VmRSS:");
        double cpu_before = process_cpu_seconds(pid);
        auto started = Clock::now();
        for (int i = 0; i < count; i++) {
            clients[size_t(i)].fd = connect_to(port);
            std::string hello = u32(12) + std::string("zuv12_r1\0", 9) + '\0' + "bench" + std::to_string(i);
            clients[size_t(i)].out = frame(1, hello);
        }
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
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (left > 0) state.SkipWithError("not every client got its files");

        std::ifstream out(root + "/out.txt");
        std::stringstream text;
        text << out.rdbuf();
        std::string log = text.str();
        if (getenv("ZUN_BENCH_SHOW_LOG")) fprintf(stderr, "%s\n", log.c_str());
        long missed = 0, worst = 0;
        for (size_t at = log.find("missed "); at != std::string::npos; at = log.find("missed ", at + 1))
            missed += std::atol(log.c_str() + at + 7);
        for (size_t at = log.find("worst tick gap "); at != std::string::npos; at = log.find("worst tick gap ", at + 1))
            worst = std::max(worst, std::atol(log.c_str() + at + 15));
        double mib = double(bytes) / 1048576.0;
        state.counters["total_MiB_s"] = mib / total_s;
        state.counters["client_MiB_s"] = slowest > 0 ? double(FILES * FILE_SIZE) / 1048576.0 / slowest : 0;
        state.counters["missed_ticks"] = double(missed);
        state.counters["worst_tick_gap_ms"] = double(worst);
        state.counters["server_cpu_s"] = cpu_used;
        state.counters["rss_before_MiB"] = double(rss_before) / 1024.0;
        state.counters["peak_rss_MiB"] = double(peak_rss) / 1024.0;
    }
    std::system(("rm -rf " + root).c_str());
}
BENCHMARK(BM_DeliverClientFiles)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
