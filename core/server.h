// The record of one server run, its start-up and shutdown, the server time and
// the process-wide state that the life-cycle loop keeps.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>

#include "accounts/accounts.h"
#include "core/util.h"

struct Config;
struct Console;
struct CommandList;
struct EventRegistry;
struct ScriptRuntime;
struct ModManager;
struct Network;
struct WebServer;

enum ServerFlag : uint32_t {
    SERVER_SYSTEM_ACCESS = 0x1,
    SERVER_DEBUG_FUNCTIONS = 0x4,
    SERVER_TICK_WARNINGS = 0x200,
    SERVER_SHOW_LISTING = 0x400,
    SERVER_RUNNING = 0x800,
    SERVER_RESTART = 0x1000,
    SERVER_DUMP_GLOBAL_FUNCTIONS = 0x2000,
    SERVER_USE_SYNC = 0x4000,
    SERVER_IN_CONSOLE_PRINTED = 0x20000,
    SERVER_PERSISTENT_DATA_USED = 0x40000,
    SERVER_COMMAND_OK = 0x10000000,
};

// The main interpreter state; closed when the owner goes or close() is called.
class LuaState {
public:
    LuaState() = default;
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;
    ~LuaState() { close(); }
    void reset(lua_State* L) { close(); L_ = L; }
    void close();
    operator lua_State*() const { return L_; }

private:
    lua_State* L_ = nullptr;
};

struct Server {
    LuaState lua;
    std::unique_ptr<Config> config;  // null when the file holds no key
    AccountStorePtr accounts;
    std::unique_ptr<WebServer> web;
    std::unique_ptr<EventRegistry> events;
    std::unique_ptr<Console> console;
    std::unique_ptr<CommandList> commands;
    std::unique_ptr<ScriptRuntime> runtime;
    std::unique_ptr<ModManager> mods;
    std::unique_ptr<Network> network;
    uint32_t delta_ms = 0;    // between the main loop's two latest clock readings
    uint32_t elapsed_ms = 0;  // since this run's main loop began; 0 while building
    uint32_t wraps = 0;       // times elapsed_ms passed 2^32
    uint32_t flags = 0;       // ServerFlag bits
    int savedata_ref = -2;    // registry reference of the persistent data table

    Server();
    ~Server();
};

// Builds a server run from "zunconfig.ini"; null after the failed step's message.
std::unique_ptr<Server> server_create();
// Takes the run apart in the order its parts depend on each other.
void server_destroy(std::unique_ptr<Server> server);
int server_lua_panic(lua_State* L);
int server_console_setup(Server* server);
void server_cmd_clear(void* user_data, int argc, char** argv);
int server_dump_global_functions(lua_State* L, const char* path);
void server_tick(Server* server);
void server_cmd_quit(void* user_data, int argc, char** argv);

// Process-wide state of the life-cycle loop.
extern Server* current_server;             // null while building and between runs
extern volatile sig_atomic_t stop_requested;  // set by SIGTERM only

// The server time of the main thread: 0 while no server runs.
inline uint32_t server_now() { return current_server ? current_server->elapsed_ms : 0; }

// "server_hz": missing or <= 0 reads as 30; above 1000 is held at 1000 so the
// tick count cannot wrap early.
uint32_t server_tick_rate(const Config* config);

// The number of the tick due after elapsed ms at hz ticks per second.
constexpr uint32_t tick_for_elapsed(uint32_t hz, uint32_t elapsed_ms)
{
    return static_cast<uint32_t>(uint64_t(hz) * elapsed_ms / 1000);
}

// The elapsed ms at which the tick after last_tick becomes due, or 2^32 when
// that lies beyond the clock's wrap.
constexpr uint64_t next_tick_due_ms(uint32_t hz, uint32_t last_tick)
{
    return ((uint64_t(last_tick) + 1) * 1000 + hz - 1) / hz;
}

// How long after the tick following last_tick became due a pass that begins
// at elapsed ms begins; 0 when on time, and across the clock's wrap.
constexpr uint32_t tick_lateness_ms(uint32_t hz, uint32_t last_tick, uint32_t elapsed_ms)
{
    uint64_t due = next_tick_due_ms(hz, last_tick);
    return elapsed_ms > due ? static_cast<uint32_t>(elapsed_ms - due) : 0;
}
