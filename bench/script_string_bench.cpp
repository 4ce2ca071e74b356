// The string-heavy paths of the script runtime: every new string is hashed
// once by the interpreter, so these show what its string hash costs scripts.
// Each case runs one script chunk in a fresh interpreter with the standard
// libraries; the figure is the time per run.
#include <benchmark/benchmark.h>

#include <cstdlib>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

// Short strings made and looked up: names built from numbers, used as keys.
const char* const TableKeys = R"lua(
    local t = {}
    for i = 1, 2000 do t["player_" .. i] = i end
    local sum = 0
    for i = 1, 2000 do sum = sum + t["player_" .. i] end
)lua";

const char* const Format = R"lua(
    for i = 1, 2000 do local s = string.format("%s joined at %d (%5.2f)", "someone", i, i / 3) end
)lua";

// A chat line built a piece at a time: each step makes a longer string.
const char* const GrowByConcat = R"lua(
    local s = ""
    for i = 1, 1000 do s = s .. "word " end
)lua";

const char* const ConcatTable = R"lua(
    local parts = {}
    for i = 1, 2000 do parts[i] = tostring(i) end
    for i = 1, 20 do local s = table.concat(parts, ",") end
)lua";

// A 4 KB text cut into pieces and rewritten.
const char* const SubAndGsub = R"lua(
    local text = string.rep("the quick brown fox jumps ", 160)
    for i = 1, string.len(text), 5 do local w = string.sub(text, i, i + 11) end
    for i = 1, 5 do local s = string.gsub(text, "%w+", string.upper) end
)lua";

// Strings of 64 KB and 1 MB, as a file read or a packed blob would make.
const char* const LongStrings = R"lua(
    for i = 1, 16 do local s = string.rep("0123456789abcdef", 4096) .. i end
    local big = string.rep("0123456789abcdef", 65536) .. "!"
)lua";

void run_chunk(benchmark::State& state, const char* code)
{
    for (auto _ : state) {
        state.PauseTiming();
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        if (luaL_loadstring(L, code) != 0) abort();
        state.ResumeTiming();
        if (lua_pcall(L, 0, 0, 0) != 0) abort();
        state.PauseTiming();
        lua_close(L);
        state.ResumeTiming();
    }
}

void BM_TableKeys(benchmark::State& state) { run_chunk(state, TableKeys); }
void BM_Format(benchmark::State& state) { run_chunk(state, Format); }
void BM_GrowByConcat(benchmark::State& state) { run_chunk(state, GrowByConcat); }
void BM_ConcatTable(benchmark::State& state) { run_chunk(state, ConcatTable); }
void BM_SubAndGsub(benchmark::State& state) { run_chunk(state, SubAndGsub); }
void BM_LongStrings(benchmark::State& state) { run_chunk(state, LongStrings); }

BENCHMARK(BM_TableKeys)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Format)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrowByConcat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConcatTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubAndGsub)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LongStrings)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
