// The main loop's cost while nothing happens and the regularity of its ticks,
// each beside a plain loop that sleeps to absolute tick deadlines
// (clock_nanosleep with TIMER_ABSTIME, the same tick schedule) run at the same
// time on the same machine.
//
// Idle window: the server without mods and the plain loop run side by side;
// their processor time (every thread, in nanoseconds from the scheduler's
// statistics) per second of wall time is *_cpu_percent.
// Tick window: a mod prints GetFrameTime at every tick and the plain loop
// writes a line at every tick; the gaps between lines, timed on arrival by
// this process, give *_tick_p50_ms, *_tick_p99_ms and *_tick_max_ms, and
// server_frame_time_0_or_1 is the share of ticks at which GetFrameTime read
// 0 or 1 ms.
//
// The argument is the length of each window in seconds. ZUN_BENCH_SERVER may
// name another server binary to measure, such as an older build.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "core/server.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t Hz = 30;

using Clock = std::chrono::steady_clock;

const char TickScript[] = R"(
CreateThread(function()
	while true do
		Wait(0)
		print("tick " .. GetFrameTime() * 1000)
	end
end)
)";

std::string server_binary()
{
    const char* other = getenv("ZUN_BENCH_SERVER");
    return other && *other ? other : ZUN_SERVER_BINARY;
}

// A child process whose standard output is a pipe that this process reads.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child spawn_server(const std::string& folder)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    std::string binary = server_binary();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

timespec add_ms(timespec base, uint64_t ms)
{
    uint64_t ns = uint64_t(base.tv_nsec) + ms % 1000 * 1000000;
    base.tv_sec += time_t(ms / 1000 + ns / 1000000000);
    base.tv_nsec = long(ns % 1000000000);
    return base;
}

// The reference: sleeps to each tick's absolute deadline and does nothing
// else, writing a line at every tick when marking.
[[noreturn]] void plain_loop(int marker)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (uint32_t tick = 0;; tick++) {
        timespec deadline = add_ms(start, next_tick_due_ms(Hz, tick));
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        if (marker >= 0 && write(marker, "tick\n", 5) < 0) _exit(1);
    }
}

Child spawn_plain_loop(bool marking)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        plain_loop(marking ? pipe_fds[1] : -1);
    }
    close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

void stop_child(Child& child)
{
    stop_process(child.pid);
    if (child.output >= 0) close(child.output);
    child = {};
}

// Run time of every thread of the process, in nanoseconds.
uint64_t process_cpu_ns(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    uint64_t total = 0;
    DIR* folder = opendir(tasks.c_str());
    if (!folder) return 0;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        uint64_t ns = 0;
        if (stat >> ns) total += ns;
    }
    closedir(folder);
    return total;
}

// Reads every line each child writes during the window, each stamped with
// the time it arrived.
struct Lines {
    std::vector<std::string> text;
    std::vector<Clock::time_point> when;
};

std::vector<Lines> collect_lines(std::vector<Child*> children, std::chrono::seconds window)
{
    std::vector<Lines> lines(children.size());
    std::vector<std::string> partial(children.size());
    auto end = Clock::now() + window;
    while (Clock::now() < end) {
        std::vector<pollfd> fds;
        for (Child* child : children) fds.push_back({child->output, POLLIN, 0});
        int wait_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()) + 1;
        if (poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
        auto now = Clock::now();
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) return lines;
            partial[i].append(buffer, size_t(got));
            for (size_t cut; (cut = partial[i].find('\n')) != std::string::npos;) {
                lines[i].text.push_back(partial[i].substr(0, cut));
                lines[i].when.push_back(now);
                partial[i].erase(0, cut + 1);
            }
        }
    }
    return lines;
}

// Drains what a child wrote so far, without waiting.
void drain(Child& child)
{
    int flags = fcntl(child.output, F_GETFL);
    fcntl(child.output, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    while (read(child.output, buffer, sizeof buffer) > 0) {
    }
    fcntl(child.output, F_SETFL, flags);
}

// Keeps a child's pipe from filling while the idle window runs.
void drain_for(std::vector<Child*> children, std::chrono::seconds window)
{
    collect_lines(std::move(children), window);
}

struct TickFigures {
    double p50 = 0, p99 = 0, max = 0;
    size_t count = 0;
};

// Gaps between the lines that contain "tick", in milliseconds.
TickFigures tick_gaps(const Lines& lines)
{
    std::vector<double> gaps;
    std::optional<Clock::time_point> last;
    for (size_t i = 0; i < lines.text.size(); i++) {
        if (lines.text[i].find("tick") == std::string::npos) continue;
        if (last) gaps.push_back(std::chrono::duration<double, std::milli>(lines.when[i] - *last).count());
        last = lines.when[i];
    }
    TickFigures figures;
    figures.count = gaps.size();
    if (gaps.empty()) return figures;
    std::sort(gaps.begin(), gaps.end());
    auto at = [&](double share) { return gaps[std::min(gaps.size() - 1, size_t(share * double(gaps.size())))]; };
    figures.p50 = at(0.50);
    figures.p99 = at(0.99);
    figures.max = gaps.back();
    return figures;
}

// The share of "tick <ms>" lines whose frame time is 0 or 1 ms.
double frame_time_share(const Lines& lines)
{
    size_t ticks = 0, small = 0;
    for (const std::string& line : lines.text) {
        size_t at = line.find("tick ");
        if (at == std::string::npos) continue;
        ticks++;
        double ms = atof(line.c_str() + at + 5);
        if (ms <= 1.0) small++;
    }
    return ticks ? double(small) / double(ticks) : 0.0;
}

void write_config(TempDir& folder)
{
    folder.write("zunconfig.ini", "config_version 5\nserver_players: 4\nserver_ip: 127.0.0.1\nserver_port: " +
                                      std::to_string(free_port()) +
                                      "\nconsole_no_input: true\nconsole_logging: false\nauto_start: true\n");
}

void BM_MainLoopBesidePlainLoop(benchmark::State& state)
{
    auto window = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        // Idle: nothing to do for either loop.
        TempDir idle_folder;
        write_config(idle_folder);
        Child server = spawn_server(idle_folder.path());
        Child plain = spawn_plain_loop(false);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
        drain(server);
        uint64_t server_before = process_cpu_ns(server.pid);
        uint64_t plain_before = process_cpu_ns(plain.pid);
        auto started = Clock::now();
        drain_for({&server}, window);
        uint64_t server_used = process_cpu_ns(server.pid) - server_before;
        uint64_t plain_used = process_cpu_ns(plain.pid) - plain_before;
        double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - started).count();
        stop_child(server);
        stop_child(plain);

        // Ticks: both mark every tick.
        TempDir tick_folder;
        write_config(tick_folder);
        tick_folder.write("scripts/ticks.lua", TickScript);
        server = spawn_server(tick_folder.path());
        plain = spawn_plain_loop(true);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        drain(server);
        drain(plain);
        std::vector<Lines> lines = collect_lines({&server, &plain}, window);
        stop_child(server);
        stop_child(plain);

        TickFigures server_ticks = tick_gaps(lines[0]);
        TickFigures plain_ticks = tick_gaps(lines[1]);
        state.counters["server_cpu_percent"] = 100.0 * double(server_used) / wall_ns;
        state.counters["plain_cpu_percent"] = 100.0 * double(plain_used) / wall_ns;
        state.counters["server_tick_p50_ms"] = server_ticks.p50;
        state.counters["server_tick_p99_ms"] = server_ticks.p99;
        state.counters["server_tick_max_ms"] = server_ticks.max;
        state.counters["plain_tick_p50_ms"] = plain_ticks.p50;
        state.counters["plain_tick_p99_ms"] = plain_ticks.p99;
        state.counters["plain_tick_max_ms"] = plain_ticks.max;
        state.counters["server_ticks"] = double(server_ticks.count);
        state.counters["plain_ticks"] = double(plain_ticks.count);
        state.counters["server_frame_time_0_or_1"] = frame_time_share(lines[0]);
    }
}
BENCHMARK(BM_MainLoopBesidePlainLoop)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
