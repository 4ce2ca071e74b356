// Argument and object-type helpers shared by the script API files.
#pragma once

#include "core/util.h"

extern "C" {
#include <lauxlib.h>
}

// An integer argument: a checked script number truncated toward zero.
inline int32_t check_int32(lua_State* L, int index)
{
    return number_to<int32_t>(luaL_checknumber(L, index));
}

// The object at index when it is of type_name, else null; raises nothing
// (operands of metamethods may be anything).
inline void* test_udata(lua_State* L, int index, const char* type_name)
{
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
    luaL_getmetatable(L, type_name);
    bool own = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return own ? lua_touserdata(L, index) : nullptr;
}
