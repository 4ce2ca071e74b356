// Script functions on the pack format:
//   PackTable(table) -> string
//   UnpackTable(string) -> table
//   PackData(...) -> string
//   UnpackData(string) -> ...
#include <climits>

extern "C" {
#include <lauxlib.h>
}

#include "scripting/pack.h"

namespace {

// Packs the table on the stack top and replaces it with the packed string;
// raises the packer's message.
void push_packed(lua_State* L)
{
    PackedBytes packed;
    if (!pack_table(L, &packed)) luaL_error(L, "%s", lua_tostring(L, -1));
    lua_pushlstring(L, reinterpret_cast<const char*>(packed.data.get()), packed.size);
}

// Pushes the table unpacked from the string argument 1; raises the
// unpacker's message.
void unpack_argument(lua_State* L)
{
    size_t size;
    const char* bytes = luaL_checklstring(L, 1, &size);
    if (!pack_unpack(L, reinterpret_cast<const uint8_t*>(bytes), size)) luaL_error(L, "%s", lua_tostring(L, -1));
}

int script_pack_table(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    push_packed(L);
    return 1;
}

int script_unpack_table(lua_State* L)
{
    unpack_argument(L);
    return 1;
}

int script_pack_data(lua_State* L)
{
    int count = lua_gettop(L);
    lua_createtable(L, count, 1);
    for (int i = 1; i <= count; i++) {
        lua_pushvalue(L, i);
        lua_rawseti(L, -2, i);
    }
    lua_pushstring(L, "n");
    lua_pushnumber(L, static_cast<lua_Number>(count));
    lua_rawset(L, -3);
    push_packed(L);
    return 1;
}

int script_unpack_data(lua_State* L)
{
    unpack_argument(L);
    int table = lua_gettop(L);
    lua_pushstring(L, "n");
    lua_rawget(L, table);
    if (!lua_isnumber(L, -1)) luaL_argerror(L, 1, "data table missing \"n\"");
    int64_t count = number_to<int64_t>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    if (count < 0 || count > INT_MAX - 20 || !lua_checkstack(L, static_cast<int>(count) + 20))
        luaL_error(L, "failed to unpack data table");
    for (int i = 1; i <= count; i++) lua_rawgeti(L, table, i);
    return static_cast<int>(count);
}

const luaL_Reg pack_functions[] = {
    {"PackTable", script_pack_table},
    {"UnpackTable", script_unpack_table},
    {"PackData", script_pack_data},
    {"UnpackData", script_unpack_data},
    {nullptr, nullptr},
};

}  // namespace

void pack_register_api(lua_State* L)
{
    register_globals(L, pack_functions);
}
