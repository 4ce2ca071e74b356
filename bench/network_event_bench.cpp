// "SendNetworkEvent" to every player in game (-1) with a table of about 1 KiB,
// in-process on an otherwise idle server: time per call for 1, 16 and 240
// players in game, and the bytes packed per call (the "packed_bytes" counter).
// The table is packed once per call, so the cost beyond it is one copy of
// the frame per player.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
}

#include "core/server.h"
#include "net/network.h"
#include "tests/support/sent_frames.h"
#include "tests/support/temp_dir.h"

namespace {

const char* const Setup = R"(
    bench_table = {}
    for i = 1, 32 do bench_table[i] = string.rep(string.char(64 + i), 26) end
    function bench_send() SendNetworkEvent(-1, "bench:event", bench_table) end
)";

void BM_SendNetworkEventToAll(benchmark::State& state)
{
    char folder[] = "/tmp/zun-bench-XXXXXX";
    if (!mkdtemp(folder)) return state.SkipWithError("mkdtemp failed");
    std::ofstream(std::string(folder) + "/zunconfig.ini")
        << "config_version 5\nserver_players: 240\nserver_ip: 127.0.0.1\nserver_port: " << free_port()
        << "\nconsole_no_input: true\n";
    char previous[4096];
    if (!getcwd(previous, sizeof previous)) return state.SkipWithError("getcwd failed");
    if (chdir(folder) != 0) return state.SkipWithError("chdir failed");
    {
        std::unique_ptr<Server> server = server_create();
        if (!server) return state.SkipWithError("server_create failed");
        current_server = server.get();
        Network* network = server->network.get();
        int players = static_cast<int>(state.range(0));
        for (int slot = 0; slot < players; slot++)
            fake_player(network, slot, PLAYER_CONNECTED | PLAYER_IN_GAME, ("p" + std::to_string(slot)).c_str());
        lua_State* L = server->lua;
        if (luaL_dostring(L, Setup) != 0) return state.SkipWithError(lua_tostring(L, -1));
        size_t frame = 0;
        for (auto _ : state) {
            lua_getglobal(L, "bench_send");
            if (lua_pcall(L, 0, 0, 0) != 0) return state.SkipWithError(lua_tostring(L, -1));
            frame = size_t(network->slots[0].send_len);
            for (int slot = 0; slot < players; slot++) network->slots[slot].send_len = 0;
        }
        state.counters["frame_bytes"] = double(frame);
        server_destroy(std::move(server));
        current_server = nullptr;
    }
    if (chdir(previous) != 0) return;
    std::system((std::string("rm -rf ") + folder).c_str());
}
BENCHMARK(BM_SendNetworkEventToAll)->Arg(1)->Arg(16)->Arg(240)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
