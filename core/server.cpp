#include "core/server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "accounts/accounts.h"
#include "accounts/web.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/console.h"
#include "core/debug_locals.h"
#include "core/savedata.h"
#include "net/network.h"
#include "scripting/events.h"
#include "scripting/mods.h"
#include "scripting/pack.h"
#include "scripting/runtime.h"
#include "scriptlib/scriptlib.h"
#include "sync/sync.h"

Server* current_server = nullptr;
volatile sig_atomic_t stop_requested = 0;

void LuaState::close()
{
    if (L_) lua_close(L_);
    L_ = nullptr;
}

Server::Server() = default;
Server::~Server() = default;

uint32_t server_tick_rate(const Config* config)
{
    int32_t hz = config_get_int(config, "server_hz", 0);
    if (hz <= 0) return 30;
    return hz > 1000 ? 1000 : static_cast<uint32_t>(hz);
}

// Failure messages of the start-up itself: red, on standard output only.
static void start_failed(const char* message)
{
    console_printf(nullptr, CONSOLE_ERROR, "\r%s\n", message);
}

// Moves the old content of a config file that is about to be replaced to a
// name that no earlier backup has taken.
static bool backup_config(const char* path)
{
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return true;
    for (int counter = 1; counter < 1000; counter++) {
        std::string backup = std::string(path) + ".old" + (counter == 1 ? "" : std::to_string(counter));
        // link refuses an existing name, so an earlier backup is never overwritten.
        if (link(path, backup.c_str()) == 0) {
            if (unlink(path) == 0) return true;
            unlink(backup.c_str());
            break;
        }
        if (errno != EEXIST) break;
    }
    console_printf(nullptr, CONSOLE_ERROR, "failed to back up %s (%s)", path, strerror(errno));
    return false;
}

static bool write_default_config(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < DefaultConfigTextSize) {
        ssize_t n = write(fd, DefaultConfigText + written, DefaultConfigTextSize - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    return close(fd) == 0 && written == DefaultConfigTextSize;
}

// Replaces "zunconfig.ini" with the default text; the start always ends after.
static void replace_config(const char* path, const char* failure)
{
    if (!backup_config(path) || !write_default_config(path)) {
        start_failed(failure);
        return;
    }
    int code = 0;
    auto fresh = config_parse(nullptr, nullptr, path, &code);
    if (fresh || code == CONFIG_NO_PAIR)
        console_print(nullptr, CONSOLE_OUTPUT,
                      "A new config file has been generated, please configure your server before restarting.\n");
    else
        start_failed("failed to load config");
}

static bool load_main_config(Server* server)
{
    const char* path = "zunconfig.ini";
    int code = 0;
    server->config = config_parse(nullptr, nullptr, path, &code);
    if (server->config) {
        if (config_get_int(server->config.get(), "config_version", 0) == 5) return true;
        replace_config(path, "failed to update config file");
        return false;
    }
    if (code == CONFIG_NO_PAIR) return true;
    if (code == CONFIG_UNREADABLE)
        replace_config(path, "failed to generate default config");
    else
        start_failed("failed to load config");
    return false;
}

void server_cmd_clear(void*, int, char**)
{
    console_clear();
}

int server_console_setup(Server* server)
{
    server->console = console_create(server);
    Config* config = server->config.get();
    if (config_get_bool(config, "console_logging", 0)) {
        std::string name = console_log_name();
        if (!mkdir_p("logs/", false) || !console_open_log(server->console.get(), name.c_str())) {
            start_failed("failed to setup console log");
            return 1;
        }
    }
    console_print(server->console.get(), CONSOLE_OUTPUT, "quolt's script server: version 12");
    if (server->flags & SERVER_DEBUG_FUNCTIONS)
        console_print(server->console.get(), CONSOLE_OUTPUT, " + debug functions");
    if (config_get_bool(config, "tick_warnings", 0)) server->flags |= SERVER_TICK_WARNINGS;
    if (config_get_bool(config, "show_listing", 0)) server->flags |= SERVER_SHOW_LISTING;
    fputs("\n", stdout);
    fflush(stdout);
    return 0;
}

// Opens one standard library through the interpreter, as its openers expect.
static void open_library(lua_State* L, lua_CFunction opener, const char* name)
{
    lua_pushcfunction(L, opener);
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
}

static void remove_fields(lua_State* L, const char* table, std::initializer_list<const char*> names)
{
    lua_getglobal(L, table);
    for (const char* name : names) {
        lua_pushnil(L);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
}

static void set_globals_nil(lua_State* L, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        lua_pushnil(L);
        lua_setglobal(L, name);
    }
}

static void open_standard_libraries(Server* server, lua_State* L)
{
    int top = lua_gettop(L);
    struct Library {
        lua_CFunction opener;
        const char* name;
    };
    static const Library always[] = {
        {luaopen_base, ""}, {luaopen_table, LUA_TABLIBNAME}, {luaopen_string, LUA_STRLIBNAME},
        {luaopen_math, LUA_MATHLIBNAME}, {luaopen_debug, LUA_DBLIBNAME},
    };
    static const Library system[] = {
        {luaopen_io, LUA_IOLIBNAME}, {luaopen_os, LUA_OSLIBNAME}, {luaopen_package, LUA_LOADLIBNAME},
    };
    for (const Library& library : always) {
        open_library(L, library.opener, library.name);
        lua_settop(L, top);
    }
    // Lua 5.0's debug library had none of these; with them a script could give
    // a light userdata another type's metatable.
    remove_fields(L, LUA_DBLIBNAME, {"getfenv", "setfenv", "getmetatable", "setmetatable", "getregistry"});
    debug_replace_locals(L);
    if (!(server->flags & SERVER_SYSTEM_ACCESS)) return;
    for (const Library& library : system) {
        open_library(L, library.opener, library.name);
        lua_settop(L, top);
    }
    // The package library stays only for its global loadlib.
    set_globals_nil(L, {"require", "module", "package"});
}

static void fill_interpreter(Server* server, lua_State* L)
{
    lua_pushstring(L, "_zun");
    lua_pushlightuserdata(L, server);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushnumber(L, 12);
    lua_setglobal(L, "gQuoltScriptLoader");
    lua_pushboolean(L, 1);
    lua_setglobal(L, "gQuoltScriptServer");

    open_standard_libraries(server, L);
    event_register_metatable(L);
    script_register_metatable(L);
    player_register_metatable(L);

    bool dump = server->flags & SERVER_DUMP_GLOBAL_FUNCTIONS;
    int before = dump ? server_dump_global_functions(L, nullptr) : 0;
    using Registration = void (*)(lua_State*);
    static const Registration registrations[] = {
        cmd_register_api, config_register_api, print_register_api, event_register_api, file_register_api,
        script_register_api, matrix_register_api, script_register_globals, pack_register_api,
        player_register_api, server_register_api, sync_register_api, utf8_open,
    };
    for (Registration registration : registrations) registration(L);
    if (dump) {
        int after = server_dump_global_functions(L, "logs/functions.log");
        console_printf(server->console.get(), CONSOLE_OUTPUT, "%d global functions (not counting ImportScript)",
                       after - before);
    }
}

static void run_command_files(Server* server)
{
    for (unsigned i = 0;; i++) {
        const char* value = config_get_string(server->config.get(), "cmd_file", i);
        if (!value) break;
        std::string path = value;  // the next config read reuses value's buffer
        FilePtr file(fopen(path.c_str(), "rb"));
        if (!file) {
            console_printf(server->console.get(), CONSOLE_ERROR, "failed to run cmd_file (%s: %s)", strerror(errno),
                           path.c_str());
            continue;
        }
        cmd_file_run(server, path.c_str(), file.get());
    }
}

// The steps that can fail the start, in order; each prints its own message.
static bool build_components(Server* server)
{
    Config* config = server->config.get();
    if (config_get_bool(config, "allow_system_access", 0)) server->flags |= SERVER_SYSTEM_ACCESS;
    if (config_get_bool(config, "dev_add_debug_functions", 0)) server->flags |= SERVER_DEBUG_FUNCTIONS;
    if (config_get_bool(config, "dev_dump_global_functions", 0)) server->flags |= SERVER_DUMP_GLOBAL_FUNCTIONS;

    if (!(server->events = event_registry_create())) return start_failed("failed to setup event handler"), false;
    if (server_console_setup(server) != 0) return false;
    if (!(server->commands = cmd_create(server))) return start_failed("failed to setup command parser"), false;
    cmd_set(server->commands.get(), "clear", "Usage: clear\nClears the console.", server_cmd_clear,
            server->console.get(), true);
    if (!(server->network = net_create(server))) return start_failed("failed to setup networking"), false;
    if (!(server->accounts = account_store_create(server)))
        return start_failed("failed to setup account manager"), false;
    if (!(server->web = web_create(server))) return start_failed("failed to setup web server"), false;

    fill_interpreter(server, server->lua);
    savedata_load(server);
    if (!(server->runtime = runtime_create(server))) return start_failed("failed to setup script manager"), false;
    if (!(server->mods = mod_manager_create(server))) return start_failed("failed to start scripts"), false;
    mod_auto_start(server, server->mods.get());
    run_command_files(server);
    runtime_run_gamemain(server->runtime.get(), server->lua);
    return true;
}

std::unique_ptr<Server> server_create()
{
    auto server = std::make_unique<Server>();
    // Marked running from the start, so a stop asked for while the server is
    // being built (a script at auto start, a command file) is not lost.
    server->flags |= SERVER_RUNNING;
    server->lua.reset(luaL_newstate());
    if (!server->lua) {
        start_failed("failed to allocate zun state");
        return nullptr;
    }
    lua_atpanic(server->lua, server_lua_panic);
    if (!load_main_config(server.get()) || !build_components(server.get())) {
        server_destroy(std::move(server));
        return nullptr;
    }
    return server;
}

void server_destroy(std::unique_ptr<Server> server)
{
    if (!server) return;
    if (server->lua && server->events) {
        event_run(server->events.get(), server->lua, EVENT_LOCAL, "ServerShutdown", 0);
        lua_settop(server->lua, 0);
    }
    // Finalisers run while the state closes; no "ConsolePrinted" handler may
    // run on a state that is going away.
    server->flags |= SERVER_IN_CONSOLE_PRINTED;
    server->lua.close();
    server->flags &= ~SERVER_IN_CONSOLE_PRINTED;
    server->mods.reset();
    server->runtime.reset();
    // The web thread shares the TLS context and the account store: it is
    // joined before either goes.
    web_destroy(server.get(), std::move(server->web));
    server->accounts.reset();
    net_destroy(server.get(), std::move(server->network));
    server->commands.reset();
    server->console.reset();
    server->events.reset();
    server->config.reset();
}

int server_lua_panic(lua_State*)
{
    Server* server = current_server;
    // No script handler runs on a state that has just failed.
    if (server) server->flags |= SERVER_IN_CONSOLE_PRINTED;
    console_print(server ? server->console.get() : nullptr, CONSOLE_ERROR, "A severe Lua error has occurred.");
    if (server && server->accounts) account_store_wipe_for_exit(server->accounts.get());
    fflush(nullptr);
    // Static destructors must not run while the web server thread lives.
    _exit(1);
}

// Records function under container in the seen-table at seen_index; true when
// that container did not hold this very function under this name before.
static bool server_dump_mark_function(lua_State* L, int seen_index, const char* container, const char* name,
                                      int function_index)
{
    lua_getfield(L, seen_index, container);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, seen_index, container);
    }
    lua_getfield(L, -1, name);
    bool is_new = !lua_rawequal(L, -1, function_index);
    lua_pop(L, 1);
    lua_pushvalue(L, function_index);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
    return is_new;
}

// Reads a key as text without changing it (lua_tostring would turn a number
// key into a string and confuse lua_next).
static bool key_text(lua_State* L, int index, std::string* text)
{
    if (lua_type(L, index) == LUA_TSTRING) {
        *text = lua_tostring(L, index);
        return true;
    }
    if (lua_type(L, index) != LUA_TNUMBER) return false;
    lua_pushvalue(L, index);
    *text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return true;
}

static const char* const global_container = "\x01globals";
static const char* const LUA50_BASE_LOADERS[] = {"require"};

int server_dump_global_functions(lua_State* L, const char* path)
{
    if (!path) {
        lua_newtable(L);
        // the seen-table stays on the stack until the second pass
    }
    int seen = lua_gettop(L);
    std::vector<std::string> lines;  // sorted before writing: table order differs from run to run
    int count = 0;
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX)) {
        std::string name;
        int value = lua_gettop(L);
        if (key_text(L, -2, &name)) {
            if (lua_isfunction(L, value)) {
                count++;
                if (server_dump_mark_function(L, seen, global_container, name.c_str(), value) && path)
                    lines.push_back(name);
            } else if (lua_istable(L, value) && !lua_rawequal(L, value, LUA_GLOBALSINDEX)) {
                lua_pushnil(L);
                while (lua_next(L, value)) {
                    std::string field;
                    int type = lua_type(L, -2);
                    if ((type == LUA_TSTRING || type == LUA_TNUMBER) && lua_isfunction(L, -1) &&
                        key_text(L, -2, &field)) {
                        count++;
                        if (server_dump_mark_function(L, seen, name.c_str(), field.c_str(), lua_gettop(L)) && path)
                            lines.push_back(name + "." + field);
                    }
                    lua_pop(L, 1);
                }
            }
        }
        lua_pop(L, 1);
    }
    if (path) {
        lua_remove(L, seen);
        std::sort(lines.begin(), lines.end());
        FilePtr file(fopen(path, "w"));
        for (const std::string& line : lines)
            if (file) fprintf(file.get(), "%s\n", line.c_str());
    } else {
        // Lua 5.0's base library had these loaders; 5.1 moved them out, so
        // without this the server's own would count as new functions.
        for (const char* name : LUA50_BASE_LOADERS) {
            lua_getglobal(L, name);
            count += !lua_isfunction(L, -1);
            lua_pop(L, 1);
        }
    }
    return count;
}
