// The script function library: each group registers its globals and object
// types while start-up builds the interpreter.
#pragma once

#include "core/util.h"

void cmd_register_api(lua_State* L);
void print_register_api(lua_State* L);
void event_register_api(lua_State* L);
void config_register_api(lua_State* L);
void file_register_api(lua_State* L);
void script_register_api(lua_State* L);
void matrix_register_api(lua_State* L);
void script_register_globals(lua_State* L);
// Pushes a new "accurate_timer" holding the server time ms.
void accurate_timer_push(lua_State* L, uint32_t ms);
// The persistent data table functions; script_register_globals registers them.
void persist_register_api(lua_State* L);
void server_register_api(lua_State* L);
void utf8_open(lua_State* L);
