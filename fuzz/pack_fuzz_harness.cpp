/*
 * Feeds one input to three readers in a single Lua state: a direct unpack followed by repacking,
 * unpacking and comparing; the script function UnpackData; and the savedata loader. Each step must
 * leave the stack empty, because the next one relies on absolute indices and exact stack counts.
 * The loader goes last since its Server takes over the state. Table comparison is recursive and
 * uses raw access throughout, so no metamethod can influence the verdict.
 */
#include "fuzz/pack_fuzz_harness.h"

#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "core/savedata.h"
#include "core/server.h"
#include "fuzz/fuzz_support.h"
#include "scripting/pack.h"

namespace {

void check(bool condition, const char* what)
{
    fuzz_check(condition, "pack", what);
}

// Declared ahead because the comparison recurses: values_equal calls tables_equal, which calls
// entries_found_in, which comes back here for each plain-keyed value.
bool values_equal(lua_State* L, int a, int b, int depth);

// Keys that are tables or objects can only be counted, not looked up.
bool is_identity_key(lua_State* L, int index)
{
    int type = lua_type(L, index);
    return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

// Counts the entries with identity keys; false when an entry with a plain
// key has no equal value in other (compared deeply only with deep, so each
// pair of tables is compared once).
bool entries_found_in(lua_State* L, int table, int other, int depth, bool deep, int* identity_keys)
{
    lua_pushnil(L);
    while (lua_next(L, table)) {
        if (is_identity_key(L, -2)) {
            (*identity_keys)++;
        } else {
            // The lookup replaces its key on the stack, so it gets a copy; lua_next needs the
            // original key to go on.
            lua_pushvalue(L, -2);
            lua_rawget(L, other);
            bool equal = deep ? values_equal(L, -2, -1, depth + 1) : !lua_isnil(L, -1);
            lua_pop(L, 1);
            if (!equal) {
                // An early exit drops the value and the key itself; a finished walk has its last
                // key popped by lua_next.
                lua_pop(L, 2);
                return false;
            }
        }
        lua_pop(L, 1);
    }
    return true;
}

bool tables_equal(lua_State* L, int a, int b, int depth)
{
    // Each level keeps a key, its value and the looked-up value on the stack while deeper levels
    // run.
    check(depth < 200 && lua_checkstack(L, 10), "nesting beyond the unpacker's limit");
    int keys_a = 0, keys_b = 0;
    // The second pass catches extra keys: for {1, 2} against {1, 2, 3} the first pass succeeds,
    // but the second finds no key 3.
    return entries_found_in(L, a, b, depth, true, &keys_a) && entries_found_in(L, b, a, depth, false, &keys_b) &&
           keys_a == keys_b;
}

bool values_equal(lua_State* L, int a, int b, int depth)
{
    // Relative indices would shift with later pushes; with five values on the stack, -2 becomes 4
    // and -1 becomes 5.
    a = a < 0 ? lua_gettop(L) + a + 1 : a;
    b = b < 0 ? lua_gettop(L) + b + 1 : b;
    if (lua_type(L, a) != lua_type(L, b)) return false;
    switch (lua_type(L, a)) {
    case LUA_TNUMBER: {
        lua_Number x = lua_tonumber(L, a), y = lua_tonumber(L, b);
        // Comparing bytes tells 0 from -0; the second test accepts two NaNs whose bits differ.
        return memcmp(&x, &y, sizeof x) == 0 || (x != x && y != y);
    }
    case LUA_TTABLE:
        return tables_equal(L, a, b, depth);
    case LUA_TUSERDATA: {
        if (lua_objlen(L, a) != 4 || lua_objlen(L, b) != 4) return false;
        bool same_type = lua_getmetatable(L, a) && lua_getmetatable(L, b) && lua_rawequal(L, -1, -2);
        // Zero, one or two metatables may have been pushed, so the stack is cut back to the higher
        // operand, which must be its top on entry.
        lua_settop(L, b > a ? b : a);
        return same_type && memcmp(lua_touserdata(L, a), lua_touserdata(L, b), 4) == 0;
    }
    default:
        return lua_rawequal(L, a, b);
    }
}

lua_State* new_state()
{
    lua_State* L = luaL_newstate();
    check(L, "no interpreter");
    luaL_openlibs(L);
    for (const char* type : {"bitfield", "accurate_timer"}) {
        new_metatable(L, type);
        lua_pop(L, 1);
    }
    pack_register_api(L);
    return L;
}

int unpack_round_trip(lua_State* L)
{
    auto* input = static_cast<const std::pair<const uint8_t*, size_t>*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    bool ok = pack_unpack(L, input->first, input->second);
    check(lua_gettop(L) == 1, "unpack leaves one value");
    if (!ok) {
        check(lua_isstring(L, 1) && strcmp(lua_tostring(L, 1), "cannot unpack corrupted data") == 0,
              "unpack failure message");
        return 0;
    }
    check(lua_istable(L, 1), "unpack result is a table");
    // Packing consumes this copy; the original stays at index 1 for the final comparison.
    lua_pushvalue(L, 1);
    PackedBytes packed;
    bool repacked = pack_table(L, &packed);
    check(lua_gettop(L) == (repacked ? 1 : 2), "pack pops the table");
    // A table that came from at most 1 MiB repacks within the 4 MiB limit.
    if (!repacked) {
        check(input->second > PACK_MAX_SIZE / 4, lua_tostring(L, -1));
        return 0;
    }
    check(pack_unpack(L, packed.data.get(), packed.size), "packed bytes unpack again");
    check(values_equal(L, 1, 2, 0), "unpack-pack-unpack gives an equal table");
    return 0;
}

void fuzz_unpack(lua_State* L, const uint8_t* data, size_t size)
{
    std::pair<const uint8_t*, size_t> input(data, size);
    // Only an interpreter error (out of memory) may end the protected call.
    int status = lua_cpcall(L, unpack_round_trip, &input);
    check(status == 0 || status == LUA_ERRMEM, "unpack raised an error");
    lua_settop(L, 0);
}

void fuzz_unpack_data(lua_State* L, const uint8_t* data, size_t size)
{
    lua_getglobal(L, "UnpackData");
    lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
    int status = lua_pcall(L, 1, LUA_MULTRET, 0);
    check(status == 0 || (status == LUA_ERRRUN && lua_gettop(L) == 1 && lua_isstring(L, 1)) || status == LUA_ERRMEM,
          "UnpackData ends in results or one message");
    lua_settop(L, 0);
}

void fuzz_savedata(lua_State* L, const uint8_t* data, size_t size)
{
    Server server;
    // The Server owns the state from here, so the caller must not touch it after this function
    // returns.
    server.lua.reset(L);
    bool loaded = savedata_load_image(&server, data, size);
    check(lua_gettop(L) == 0, "savedata load keeps the stack");
    if (loaded) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, server.savedata_ref);
        check(lua_istable(L, -1), "savedata load keeps a table");
        lua_pop(L, 1);
    } else {
        check(server.savedata_ref == LUA_NOREF, "failed load keeps no table");
    }
}

}  // namespace

void pack_fuzz_one(const uint8_t* data, size_t size)
{
    lua_State* L = new_state();
    fuzz_unpack(L, data, size);
    fuzz_unpack_data(L, data, size);
    fuzz_savedata(L, data, size);  // closes L with the Server
}
