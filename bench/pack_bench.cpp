// Pack and unpack throughput of the pack format in MB of packed bytes per
// second (the "MB" counter), for a table of 10,000 mixed entries and for a
// table holding one 1 MB string.
#include <benchmark/benchmark.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "scripting/pack.h"

namespace {

// Four loops of 2,500 entries each: array numbers, string keys with string values, negative keys
// holding small nested tables, and string keys with booleans.
const char* const MixedTable = R"(
    local t = {}
    for i = 1, 2500 do t[i] = i * 0.25 end
    for i = 1, 2500 do t["key" .. i] = "value number " .. i end
    for i = 1, 2500 do t[-i] = {i, "x", i % 2 == 0} end
    for i = 1, 2500 do t["flag" .. i] = i % 3 == 0 end
    return t
)";

// 16 characters repeated 65,536 times make 1,048,576 bytes.
const char* const BigString = "return {string.rep('0123456789abcdef', 65536)}";

// An interpreter holding the table the code returns on its stack top.
struct Fixture {
    lua_State* L = luaL_newstate();

    explicit Fixture(const char* code)
    {
        luaL_openlibs(L);
        // The single result stays on the stack top, where pack() expects it, so users of the
        // fixture must leave the stack as they found it.
        if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 1, 0) != 0) abort();
    }
    ~Fixture() { lua_close(L); }

    PackedBytes pack()
    {
        // Pushes a second reference to the same table, not a copy of its contents, so the timed
        // work includes no table duplication.
        lua_pushvalue(L, -1);
        PackedBytes packed;
        if (!pack_table(L, &packed)) abort();
        return packed;
    }
};

void report(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    // Takes the bytes of one iteration; the flag makes the library multiply by the iterations and
    // divide by the time. MB here is 1,000,000 bytes.
    state.counters["MB"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["packed_bytes"] = double(bytes);
}

void pack_benchmark(benchmark::State& state, const char* code)
{
    Fixture fixture(code);
    size_t size = 0;
    for (auto _ : state) {
        PackedBytes packed = fixture.pack();
        size = packed.size;
        // Keeps the compiler from treating the packed result as unneeded.
        benchmark::DoNotOptimize(packed.data.get());
    }
    report(state, size);
}

void unpack_benchmark(benchmark::State& state, const char* code)
{
    Fixture fixture(code);
    PackedBytes packed = fixture.pack();
    for (auto _ : state) {
        if (!pack_unpack(fixture.L, packed.data.get(), packed.size)) abort();
        // Without the pop, every pass would leave a table on the stack, which would grow and keep
        // them all from being collected.
        lua_pop(fixture.L, 1);
    }
    report(state, packed.size);
}

void BM_PackMixedTable(benchmark::State& state) { pack_benchmark(state, MixedTable); }
void BM_UnpackMixedTable(benchmark::State& state) { unpack_benchmark(state, MixedTable); }
void BM_PackOneMegabyteString(benchmark::State& state) { pack_benchmark(state, BigString); }
void BM_UnpackOneMegabyteString(benchmark::State& state) { unpack_benchmark(state, BigString); }

BENCHMARK(BM_PackMixedTable);
BENCHMARK(BM_UnpackMixedTable);
BENCHMARK(BM_PackOneMegabyteString);
BENCHMARK(BM_UnpackOneMegabyteString);

}  // namespace

BENCHMARK_MAIN();
