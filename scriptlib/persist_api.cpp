// Persistent data tables, kept in "savedata.bin":
//   GetPersistentDataTable([name]) -> table      root["local"][name], made on first use
//   GetRawPersistentDataTable() -> table         the whole root
//   SavePersistentDataTables()                   writes "savedata.bin" now
#include <string>

extern "C" {
#include <lauxlib.h>
}

#include "core/savedata.h"
#include "core/server.h"
#include "scripting/runtime.h"
#include "scriptlib/guard.h"
#include "scriptlib/scriptlib.h"

namespace {

// Pushes the persistent data table, making it when there is none, and marks
// it used so that a save writes the file.
void push_root(lua_State* L, Server* server)
{
    server->flags |= SERVER_PERSISTENT_DATA_USED;
    lua_rawgeti(L, LUA_REGISTRYINDEX, server->savedata_ref);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    luaL_unref(L, LUA_REGISTRYINDEX, server->savedata_ref);
    server->savedata_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

// Pushes table[key] (key on the stack top, replaced), storing a new empty
// table there first when it holds anything else.
void push_subtable(lua_State* L, int table)
{
    lua_pushvalue(L, -1);
    lua_rawget(L, table);
    if (lua_istable(L, -1)) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -2);
    lua_pushvalue(L, -2);
    lua_rawset(L, table);
    lua_remove(L, -2);
}

int script_get_persistent_data_table(lua_State* L)
{
    Server* server = server_from_lua(L);
    if (lua_gettop(L) >= 1) {
        luaL_checktype(L, 1, LUA_TSTRING);
        lua_settop(L, 1);
    } else {
        ScriptRuntime* runtime = server->runtime.get();
        ScriptCollection* collection = runtime ? runtime->current_collection : nullptr;
        if (!collection) luaL_error(L, "no ZUN script running");
        lua_pushlstring(L, collection->name.data(), collection->name.size());
    }
    push_root(L, server);
    int root = lua_gettop(L);
    lua_pushstring(L, "local");
    push_subtable(L, root);
    int local = lua_gettop(L);
    lua_pushvalue(L, 1);
    push_subtable(L, local);
    return 1;
}

int script_get_raw_persistent_data_table(lua_State* L)
{
    push_root(L, server_from_lua(L));
    return 1;
}

int script_save_persistent_data_tables(lua_State* L)
{
    savedata_save(server_from_lua(L), L);
    return 0;
}

const luaL_Reg persist_functions[] = {
    {"GetPersistentDataTable", lua_guarded<script_get_persistent_data_table>},
    {"GetRawPersistentDataTable", lua_guarded<script_get_raw_persistent_data_table>},
    {"SavePersistentDataTables", lua_guarded<script_save_persistent_data_tables>},
    {nullptr, nullptr},
};

}  // namespace

void persist_register_api(lua_State* L)
{
    register_globals(L, persist_functions);
}
