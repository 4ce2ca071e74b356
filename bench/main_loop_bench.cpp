// The idle cost of the main loop: processor time that the server binary uses
// per second of wall time while it runs at 30 ticks per second with nothing
// to do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench/bench_support.h"
#include "tests/support/temp_dir.h"

namespace {

void BM_IdleMainLoop(benchmark::State& state)
{
    TempDir folder;
    folder.write("zunconfig.ini",
                 "config_version 5\nserver_players: 4\nserver_ip: 127.0.0.1\nserver_port: 0\nconsole_no_input: true\n");
    for (auto _ : state) {
        pid_t pid = spawn_in(folder.path(), {ZUN_SERVER_BINARY});
        std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
        long before = process_cpu_ticks(pid);
        auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(static_cast<long>(state.range(0))));
        long used = process_cpu_ticks(pid) - before;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        stop_process(pid);
        state.counters["cpu_percent"] = 100.0 * used / sysconf(_SC_CLK_TCK) / wall;
    }
}
BENCHMARK(BM_IdleMainLoop)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
