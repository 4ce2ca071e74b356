// The script loaders that replace the interpreter's own: every file they read
// passes the file sandbox, and without system access no precompiled chunk
// loads (the interpreter does not verify them). file_register_api registers
// them among the file functions.
#pragma once

#include <string_view>

#include "core/util.h"

// Codes of file_load_chunk besides 0 (loaded) and the interpreter's own load
// error codes.
constexpr int FILE_CHUNK_FORBIDDEN = -1;    // the sandbox refused the path
constexpr int FILE_CHUNK_CANNOT_OPEN = -2;  // "%s: %s" (reason, path) pushed

// Loads the file at path (relative to the working folder) as the chunk
// "@path" and pushes the function; otherwise pushes the message ("forbidden
// file path" for a refused path) and returns the code.
int file_load_chunk(lua_State* L, std::string_view path);

int loader_dofile(lua_State* L);
int loader_loadfile(lua_State* L);
int loader_loadstring(lua_State* L);
int loader_load(lua_State* L);
int loader_require(lua_State* L);

// Sets the global "_LOADED", the table of the packages "require" ran, as
// the base library of the scripts' own interpreter version did.
void loaders_open(lua_State* L);
