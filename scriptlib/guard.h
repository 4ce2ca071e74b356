// Registered functions run inside the interpreter, which takes every C++
// exception for one of its own errors; a failed allocation or another
// library exception becomes a script error here instead.
#pragma once

#include <new>
#include <stdexcept>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

template <lua_CFunction F>
int lua_guarded(lua_State* L)
{
    const char* failure;
    try {
        return F(L);
    } catch (const std::bad_alloc&) {
        failure = "not enough memory";
    } catch (const std::exception&) {
        failure = "internal error";
    }
    // Raised outside the handler, once the exception object is gone.
    return luaL_error(L, "%s", failure);
}
