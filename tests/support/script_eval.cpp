/*
 * Loads an expression as a chunk that returns its values, runs it protected and turns whatever
 * lies above the saved stack top into text. Success and failure both restore that top, so the
 * caller's stack values stay as they were.
 */
#include "tests/support/script_eval.h"

#include <cstdio>

extern "C" {
#include <lauxlib.h>
}

namespace {

std::string value_text(lua_State* L, int index)
{
    // Switching on the actual type keeps the string "12" from being formatted as a number.
    switch (lua_type(L, index)) {
    case LUA_TNUMBER: {
        char text[32];
        snprintf(text, sizeof text, "%.9g", static_cast<double>(lua_tonumber(L, index)));
        return text;
    }
    case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        return std::string(text, length);
    }
    case LUA_TBOOLEAN: return lua_toboolean(L, index) ? "true" : "false";
    default: return luaL_typename(L, index);
    }
}

}  // namespace

std::string script_eval(lua_State* L, const std::string& expression)
{
    int base = lua_gettop(L);
    std::string chunk = "return " + expression;
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=eval") != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
        std::string message = "error: " + value_text(L, -1);
        lua_settop(L, base);
        return message;
    }
    std::string results;
    // With base 2 and two results, slots 3 and 4 are read.
    for (int i = base + 1; i <= lua_gettop(L); i++) {
        if (i > base + 1) results += ", ";
        results += value_text(L, i);
    }
    lua_settop(L, base);
    return results;
}
