// The idle cost of the main loop: processor time that the server binary uses
// per second of wall time while it runs at 30 ticks per second with nothing
// to do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// utime + stime of a process in clock ticks.
long process_cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 1; i <= 15 && stat >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

void BM_IdleMainLoop(benchmark::State& state)
{
    char folder[] = "/tmp/zun-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::ofstream(std::string(folder) + "/zunconfig.ini")
        << "config_version 5\nserver_players: 4\nserver_ip: 127.0.0.1\nserver_port: 0\nconsole_no_input: true\n";
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(folder) != 0) _exit(127);
            freopen("/dev/null", "w", stdout);
            execl(ZUN_SERVER_BINARY, "zunserver", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
        long before = process_cpu_ticks(pid);
        auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(static_cast<long>(state.range(0))));
        long used = process_cpu_ticks(pid) - before;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        state.counters["cpu_percent"] = 100.0 * used / sysconf(_SC_CLK_TCK) / wall;
    }
    std::system((std::string("rm -rf ") + folder).c_str());
}
BENCHMARK(BM_IdleMainLoop)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
