// The per-tick paths of the script runtime, in-process: the cost of one
// resumed thread (1,000 threads that wait 0 ms) and of one event handler call
// (one event with 100 handlers), with the host's own heap allocations counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "core/server.h"
#include "scripting/events.h"
#include "scripting/mods.h"
#include "scripting/runtime.h"
#include "tests/support/temp_dir.h"

// Counts the program's own (C++) heap allocations; the interpreter allocates
// through its own allocator and is not counted.
static std::atomic<long> cxx_allocations{0};

// Replaces the global operator for the whole program. The default array form calls this one, so
// new[] is counted too. Relaxed order is enough because only the total matters.
void* operator new(std::size_t size)
{
    cxx_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, so a zero size asks for
    // one byte.
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
// Must release with free, to match the malloc above.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

// A server built in a temporary folder, with one collection "bench".
class BenchServer {
public:
    BenchServer()
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/zun-sched-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        folder_ = pattern;
        std::ofstream(folder_ + "/zunconfig.ini")
            << "config_version 5\nserver_players: 4\nserver_ip: 127.0.0.1\nserver_port: " << free_port()
            << "\nconsole_no_input: true\nauto_start: false\n";
        // The old directory is saved before the change so that the destructor can return to it.
        if (!getcwd(previous_, sizeof previous_) || chdir(folder_.c_str()) != 0) std::abort();
        server_ = server_create();
        if (!server_) std::abort();
        current_server = server_.get();
        collection_ = collection_create(server_->runtime.get(), "bench", nullptr);
    }

    ~BenchServer()
    {
        // The server goes first, while current_server still points to it and the folder still
        // exists. The pointer is then cleared so it does not dangle, and the folder is left before
        // being removed.
        server_destroy(std::move(server_));
        current_server = nullptr;
        if (chdir(previous_) != 0) std::perror("chdir");
        std::system(("rm -rf " + folder_).c_str());
    }

    // Starts scripts/<name> holding text; aborts when it fails.
    void start(const std::string& name, const std::string& text)
    {
        // The temporary stream closes at the end of this statement, so the text is fully written
        // before the file is opened for reading.
        std::ofstream(folder_ + "/scripts/" + name) << text;
        ModFilePtr file = mod_file_open(server_.get(), nullptr, name.c_str(), "rb", nullptr);
        if (!file || !script_start(collection_, false, false, file.get(), name.c_str(), server_->lua)) std::abort();
    }

    Server* server() { return server_.get(); }

private:
    std::string folder_;
    char previous_[4096] = {};
    std::unique_ptr<Server> server_;
    ScriptCollection* collection_ = nullptr;
};

void report(benchmark::State& state, std::chrono::nanoseconds spent, long allocations, long calls_per_iteration,
            const char* name)
{
    // Figures are per call, not per iteration: 50 iterations of 1,000 threads are 50,000 calls, so
    // 10 ms spent comes to 200 ns each.
    double calls = double(state.iterations()) * calls_per_iteration;
    state.counters[name] = double(spent.count()) / calls;
    state.counters["cxx_allocs_per_call"] = double(allocations) / calls;
}

void BM_ResumeWaitingThreads(benchmark::State& state)
{
    const long threads = state.range(0);
    BenchServer bench;
    // Each thread adds one to a shared global every time it runs, which lets the check at the end
    // count resumes from outside.
    bench.start("threads.lua", "for i = 1, " + std::to_string(threads) +
                                   " do CreateThread(function() while true do _G.resumes = _G.resumes + 1 Wait(0) end end) end _G.resumes = 0");
    Server* server = bench.server();
    runtime_run_category(server->runtime.get(), server->lua, THREAD_GAME);  // first resumes start the coroutines

    // Both baselines are taken after start-up and the first pass, so creating the threads is in
    // neither figure.
    long allocations_before = cxx_allocations.load();
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) runtime_run_category(server->runtime.get(), server->lua, THREAD_GAME);
    auto spent = std::chrono::steady_clock::now() - started;
    report(state, spent, cxx_allocations.load() - allocations_before, threads, "ns_per_resume");
    // One more pass proves that every thread was resumed.
    lua_pushnumber(server->lua, 0);
    // Set to zero so that exactly one pass is counted; with 1,000 threads the total must then be
    // 1,000.
    lua_setglobal(server->lua, "resumes");
    runtime_run_category(server->runtime.get(), server->lua, THREAD_GAME);
    lua_getglobal(server->lua, "resumes");
    // A skipped thread would make the time per resume look too low, so a wrong total turns the
    // result into an error.
    if (lua_tonumber(server->lua, -1) != float(threads)) state.SkipWithError("not every thread was resumed");
    lua_pop(server->lua, 1);
}
BENCHMARK(BM_ResumeWaitingThreads)->Arg(1000);

void BM_RunEventHandlers(benchmark::State& state)
{
    const long handlers = state.range(0);
    BenchServer bench;
    // The handlers do almost nothing, so the time is mostly the cost of calling them. The counter
    // is set after registration but before the first event.
    bench.start("handlers.lua", "for i = 1, " + std::to_string(handlers) +
                                    " do RegisterLocalEventHandler('Bench', function(x) calls = calls + x end) end calls = 0");
    Server* server = bench.server();
    lua_State* L = server->lua;

    long allocations_before = cxx_allocations.load();
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        lua_pushnumber(L, 1);
        // The final 1 matches the single argument pushed just above.
        event_run(server->events.get(), L, EVENT_LOCAL, "Bench", 1);
        // Keeps the stack at the same height from pass to pass; otherwise it would grow with the
        // iteration count.
        lua_pop(L, 1);
    }
    auto spent = std::chrono::steady_clock::now() - started;
    report(state, spent, cxx_allocations.load() - allocations_before, handlers, "ns_per_handler");
}
BENCHMARK(BM_RunEventHandlers)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
