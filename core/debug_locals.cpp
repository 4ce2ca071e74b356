#include "core/debug_locals.h"

#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

// debug.getlocal and debug.setlocal as Lua 5.0 had them: only the named
// locals of script functions. Lua 5.1 also reaches the slots of native
// functions and temporaries, which host code relies on while it calls back
// into scripts (a table it writes into next, a string it still reads).
struct DebugFrame {
    lua_State* thread;
    int arg;  // index of the level argument
    lua_Debug ar;
};

// The frame of the optional thread and level arguments; false for a native
// function or a lost tail call.
static bool script_frame(lua_State* L, DebugFrame* frame)
{
    frame->thread = lua_isthread(L, 1) ? lua_tothread(L, 1) : L;
    frame->arg = lua_isthread(L, 1) ? 2 : 1;
    int level = check_int32(L, frame->arg);
    if (!lua_getstack(frame->thread, level, &frame->ar)) luaL_argerror(L, frame->arg, "level out of range");
    lua_getinfo(frame->thread, "S", &frame->ar);
    return strcmp(frame->ar.what, "Lua") == 0 || strcmp(frame->ar.what, "main") == 0;
}

// The name of local n of a script frame, or null for none or a temporary.
static const char* script_local_name(DebugFrame* frame, int n)
{
    const char* name = lua_getlocal(frame->thread, &frame->ar, n);
    if (!name) return nullptr;
    lua_pop(frame->thread, 1);
    return strcmp(name, "(*temporary)") == 0 ? nullptr : name;
}

static int debug_getlocal(lua_State* L)
{
    DebugFrame frame;
    bool script = script_frame(L, &frame);
    int n = check_int32(L, frame.arg + 1);
    const char* name = script ? script_local_name(&frame, n) : nullptr;
    if (!name) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushstring(L, name);
    lua_getlocal(frame.thread, &frame.ar, n);
    lua_xmove(frame.thread, L, 1);
    return 2;
}

static int debug_setlocal(lua_State* L)
{
    DebugFrame frame;
    bool script = script_frame(L, &frame);
    int n = check_int32(L, frame.arg + 1);
    luaL_checkany(L, frame.arg + 2);
    const char* name = script ? script_local_name(&frame, n) : nullptr;
    // Internal locals such as a loop's control values start with '('.
    if (!name || name[0] == '(') {
        lua_pushnil(L);
        return 1;
    }
    lua_settop(L, frame.arg + 2);
    lua_xmove(L, frame.thread, 1);
    lua_pushstring(L, lua_setlocal(frame.thread, &frame.ar, n));
    return 1;
}

void debug_replace_locals(lua_State* L)
{
    lua_getglobal(L, LUA_DBLIBNAME);
    lua_pushcfunction(L, debug_getlocal);
    lua_setfield(L, -2, "getlocal");
    lua_pushcfunction(L, debug_setlocal);
    lua_setfield(L, -2, "setlocal");
    lua_pop(L, 1);
}
