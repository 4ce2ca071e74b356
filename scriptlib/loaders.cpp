// Script loaders; paths are relative to the working folder, and "require"
// looks in "packages/". file_register_api registers them.
//
// dofile(path) -> every result of the chunk
// loadfile(path) -> function | nil, message
// loadstring(text [, chunk_name]) -> function | nil, message
// load(reader [, chunk_name]) -> function | nil, message
// require(name [, optional]) -> the package's value | false

#include "scriptlib/loaders.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "core/server.h"
#include "scripting/runtime.h"
#include "scriptlib/sandbox.h"

extern "C" {
#include <lauxlib.h>
}

namespace {

// Turns script text from files, strings and reader functions into compiled chunks and, for dofile
// and require, runs them. Paths go through file_load_chunk, which reads the whole file by way of
// the sandbox and hands the bytes to load_chunk. The loadfile, loadstring and load forms answer a
// failure with nil and a message, while dofile and require raise it. The global _LOADED, which
// loaders_open must create before the first require, maps each package's full path to its value.
constexpr size_t PACKAGE_NAME_MAX = 100;
constexpr const char* PACKAGES_ROOT = "packages/";

bool allows_precompiled(lua_State* L)
{
    return server_from_lua(L)->flags & SERVER_SYSTEM_ACCESS;
}

bool read_whole(FILE* file, std::string* data)
{
    char buffer[8192];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) data->append(buffer, got);
    // fread gives 0 both at the end and on an error, so only ferror tells a complete file from a
    // broken one.
    return !ferror(file);
}

// Pushes nil and the message on the stack top: the soft failure form.
int push_failure(lua_State* L)
{
    lua_pushnil(L);
    // The message is on top, so nil goes in beneath it: [message] becomes [nil, message].
    lua_insert(L, -2);
    return 2;
}

}  // namespace

int file_load_chunk(lua_State* L, std::string_view path)
{
    int error = 0;
    FilePtr file = sandbox_fopen(server_from_lua(L), path, "rb", &error);
    std::string shown(path);
    std::string data;
    if (!file || !read_whole(file.get(), &data)) {
        if (error == SANDBOX_FORBIDDEN) {
            lua_pushstring(L, sandbox_strerror(error));
            return FILE_CHUNK_FORBIDDEN;
        }
        // A file that opened but failed while being read reports EIO, because error describes only
        // the opening.
        lua_pushfstring(L, "%s: %s", sandbox_strerror(file ? EIO : error), shown.c_str());
        return FILE_CHUNK_CANNOT_OPEN;
    }
    file.reset();
    // Lua takes a chunk name starting with "@" as a file name, so errors in "init.lua" are
    // reported as "init.lua:line:".
    return load_chunk(L, data.data(), data.size(), ("@" + shown).c_str(), allows_precompiled(L));
}

int loader_dofile(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    size_t length;
    const char* path = lua_tolstring(L, 1, &length);
    // With the path alone at index 1, the chunk lands at 2 and its results start there: three
    // results leave the top at 4, and 4 - 1 are returned.
    lua_settop(L, 1);
    int code = file_load_chunk(L, std::string_view(path, length));
    if (code == FILE_CHUNK_FORBIDDEN) return luaL_error(L, "forbidden file path");
    if (code != 0) return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - 1;
}

int loader_loadfile(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    size_t length;
    const char* path = lua_tolstring(L, 1, &length);
    if (file_load_chunk(L, std::string_view(path, length)) != 0) return push_failure(L);
    return 1;
}

int loader_loadstring(lua_State* L)
{
    size_t length;
    const char* text = luaL_checklstring(L, 1, &length);
    // Without a name the text itself names the chunk, and Lua quotes its start in error messages.
    const char* name = luaL_optstring(L, 2, text);
    if (load_chunk(L, text, length, name, allows_precompiled(L)) != 0) return push_failure(L);
    return 1;
}

namespace {

// The reader of "load": the function at index 1 gives the pieces; the first
// piece tells a precompiled chunk, as it does for the interpreter.
struct LoadReader {
    // Cleared by the first non-empty piece, so the signature is tested once, at the start of the
    // chunk.
    bool first = true;
    bool allow_precompiled = false;
    const char* name = nullptr;
};

// lua_load calls this until it gets a null or empty piece. Errors raised here or in the script's
// function are caught by lua_load and reach loader_load as a failure code with a message.
const char* load_reader(lua_State* L, void* data, size_t* size)
{
    auto* reader = static_cast<LoadReader*>(data);
    luaL_checkstack(L, 2, "too many nested functions");
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1)) {
        *size = 0;
        return nullptr;
    }
    if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
    lua_replace(L, 3);  // keeps the piece alive while the interpreter reads it
    const char* piece = lua_tolstring(L, 3, size);
    if (reader->first && *size > 0) {
        reader->first = false;
        if (!reader->allow_precompiled && piece[0] == LUA_SIGNATURE[0]) {
            lua_pushfstring(L, "%s: precompiled chunks are not allowed", chunk_display_name(reader->name));
            lua_error(L);
        }
    }
    return piece;
}

}  // namespace

int loader_load(lua_State* L)
{
    LoadReader reader;
    reader.name = luaL_optstring(L, 2, "=(load)");
    reader.allow_precompiled = allows_precompiled(L);
    luaL_checktype(L, 1, LUA_TFUNCTION);
    // Fixes the layout load_reader relies on: 1 the function, 2 the name, 3 the slot for the
    // current piece.
    lua_settop(L, 3);
    if (lua_load(L, load_reader, &reader, reader.name) != 0) return push_failure(L);
    return 1;
}

namespace {

bool exists(const std::string& path)
{
    struct stat info;
    // lstat does not follow links, so a folder or a dangling link also counts as existing;
    // loader_require then moves on if it cannot be opened or read.
    return lstat(path.c_str(), &info) == 0;
}

// Runs the loaded package on the stack top outside every script and stores
// its value in _LOADED (at loaded_index) under path; leaves the value.
void run_package(lua_State* L, int loaded_index, const std::string& path)
{
    lua_pushlstring(L, path.data(), path.size());
    lua_setfield(L, LUA_GLOBALSINDEX, "_REQUIREDNAME");
    ScriptRuntime* runtime = server_from_lua(L)->runtime.get();
    ScriptContext saved;
    if (runtime) runtime_enter_script(runtime, nullptr, &saved);
    // A protected call, so that the saved script context is restored before a failure is raised
    // again.
    int failed = lua_pcall(L, 0, 1, 0);
    if (runtime) runtime_leave_script(runtime, saved, L);
    if (failed) lua_error(L);
    // Storing nil would leave no entry and the next require would run the package again, so nil
    // becomes true.
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushboolean(L, 1);
    }
    lua_pushlstring(L, path.data(), path.size());
    lua_pushvalue(L, -2);
    lua_rawset(L, loaded_index);
}

}  // namespace

int loader_require(lua_State* L)
{
    bool optional = false;
    if (lua_gettop(L) >= 2) {
        luaL_checktype(L, 2, LUA_TBOOLEAN);
        optional = lua_toboolean(L, 2);
    }
    luaL_checktype(L, 1, LUA_TSTRING);
    size_t length;
    const char* name = lua_tolstring(L, 1, &length);
    if (length > PACKAGE_NAME_MAX) return luaL_argerror(L, 1, "package name is too long");
    // Drops the optional flag so that _LOADED lands at index 2, where the lookups and run_package
    // expect it.
    lua_settop(L, 1);
    lua_getfield(L, LUA_GLOBALSINDEX, "_LOADED");
    if (!lua_istable(L, 2)) return luaL_error(L, "`_LOADED' is not a table");

    std::string base = PACKAGES_ROOT + std::string(name, length);
    const std::string candidates[] = {base, base + ".lua", base + ".lur"};
    // All three paths are looked up before the disk is touched, so "packages/a.lua", once loaded,
    // wins over a file "packages/a" added later. A stored false does not count as loaded.
    for (const std::string& candidate : candidates) {
        lua_pushlstring(L, candidate.data(), candidate.size());
        lua_rawget(L, 2);
        if (lua_toboolean(L, -1)) return 1;
        lua_pop(L, 1);
    }
    for (const std::string& candidate : candidates) {
        if (!exists(candidate)) continue;
        int code = file_load_chunk(L, candidate);
        if (code == FILE_CHUNK_FORBIDDEN) return luaL_error(L, "forbidden file path");
        if (code == FILE_CHUNK_CANNOT_OPEN) {
            lua_pop(L, 1);
            continue;
        }
        // A file that opens but does not compile ends the search with its message; the remaining
        // endings are not tried.
        if (code != 0) return lua_error(L);
        run_package(L, 2, candidate);
        return 1;
    }
    if (optional) {
        lua_pushboolean(L, 0);
        return 1;
    }
    return luaL_error(L, "could not load package `%s'", name);
}

void loaders_open(lua_State* L)
{
    lua_newtable(L);
    lua_setfield(L, LUA_GLOBALSINDEX, "_LOADED");
}
