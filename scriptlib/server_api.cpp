// Server control: stopping the run, its clock, object name hashes and calls
// on behalf of another script.
//
// CallFunctionFromScript(script, function, ...) -> every result of function
// GetTimer() -> milliseconds since this run's main loop began
// ObjectNameToHashID(name) -> hash (light userdata)
// QuitServer([restart])

#include <cctype>
#include <cstdint>

#include "core/server.h"
#include "scripting/runtime.h"
#include "scriptlib/scriptlib.h"

extern "C" {
#include <lauxlib.h>
}

namespace {

int server_call_function_from_script(lua_State* L)
{
    Script* script = *static_cast<Script**>(check_udata(L, 1, "script"));
    ScriptRuntime* runtime = server_from_lua(L)->runtime.get();
    if (!script || (script->flags & SCRIPT_TERMINATING) || !runtime) return luaL_argerror(L, 1, "invalid script");
    luaL_checktype(L, 2, LUA_TFUNCTION);
    ScriptContext saved;
    runtime_enter_script(runtime, script, &saved);
    int failed = lua_pcall(L, lua_gettop(L) - 2, LUA_MULTRET, 0);
    runtime_leave_script(runtime, saved, L);
    if (failed) return lua_error(L);
    return lua_gettop(L) - 1;
}

int server_get_timer(lua_State* L)
{
    Server* server = server_from_lua(L);
    double ms = static_cast<double>(server->elapsed_ms) + static_cast<double>(server->wraps) * 4294967296.0;
    lua_pushnumber(L, static_cast<lua_Number>(ms));
    return 1;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "#1A" names its hash directly: hexadecimal after optional blanks and "0x",
// up to the first other character, held at 0xFFFFFFFF.
uint32_t hash_from_hex(const char* text)
{
    while (isspace(static_cast<unsigned char>(*text))) text++;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    uint64_t value = 0;
    for (int digit; (digit = hex_digit(*text)) >= 0; text++) {
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > UINT32_MAX) value = UINT32_MAX + uint64_t(1);  // keeps it from wrapping
    }
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// h = h * 131 + the upper-case byte taken as signed, top bit cleared.
uint32_t hash_object_name(const char* name, size_t length)
{
    uint32_t h = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char byte = static_cast<unsigned char>(name[i]);
        if (byte >= 'a' && byte <= 'z') byte = static_cast<unsigned char>(byte - 'a' + 'A');
        h = h * 131u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
    }
    return h & 0x7FFFFFFFu;
}

int server_object_name_to_hash_id(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    size_t length;
    const char* name = lua_tolstring(L, 1, &length);
    uint32_t hash = name[0] == '#' ? hash_from_hex(name + 1) : hash_object_name(name, length);
    lua_pushlightuserdata(L, reinterpret_cast<void*>(static_cast<uintptr_t>(hash)));
    return 1;
}

int server_quit(lua_State* L)
{
    bool restart = false;
    if (lua_gettop(L) >= 1) {
        luaL_checktype(L, 1, LUA_TBOOLEAN);
        restart = lua_toboolean(L, 1);
    }
    Server* server = server_from_lua(L);
    server->flags &= ~SERVER_RUNNING;
    if (restart) server->flags |= SERVER_RESTART;
    else server->flags &= ~SERVER_RESTART;
    return 0;
}

const luaL_Reg server_functions[] = {
    {"CallFunctionFromScript", server_call_function_from_script},
    {"GetTimer", server_get_timer},
    {"ObjectNameToHashID", server_object_name_to_hash_id},
    {"QuitServer", server_quit},
    {nullptr, nullptr},
};

}  // namespace

void server_register_api(lua_State* L)
{
    register_globals(L, server_functions);
}
