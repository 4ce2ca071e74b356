// The binary pack format of script tables: the one form in which tables are
// stored in files and sent to clients. Every byte of it is hostile input when
// it comes back.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/util.h"

// The largest packed result the writer produces.
constexpr size_t PACK_MAX_SIZE = 4194304;
// Depth budget of the outermost table; each nested table has one less.
constexpr int PACK_DEPTH_BUDGET = 99;

// Bytes made by pack_table in the heap form.
struct PackedBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

// With a table on the stack top: packs it and pops it. On failure returns
// false with the table replaced by one message. With as_userdata the bytes
// live in a new full userdata left on the stack top (packed->data stays null;
// read them with lua_touserdata); otherwise in packed->data.
bool pack_table(lua_State* L, PackedBytes* packed, bool as_userdata = false);

// Reads one packed table from bytes, which must hold nothing after it. True
// with the table pushed; false with "cannot unpack corrupted data" pushed and
// nothing else left.
bool pack_unpack(lua_State* L, const uint8_t* bytes, size_t size);

// Whether the value on the stack top (left there) could be packed as a value
// of a table whose depth budget is PACK_DEPTH_BUDGET - depth.
bool pack_is_packable(lua_State* L, int depth);

// Calls visit(i) with t[i] on the stack top for i = 1, 2, ... by raw reads,
// stopping at the first nil: the length of a table's array part everywhere a
// table is stored or sent (never the # operator, which a hole can fool). visit
// leaves the stack as it found it and returns false to stop. Returns the
// number of values visited; -1 when visit stopped the walk.
template <class Visit>
int table_array_for_each(lua_State* L, int index, Visit&& visit)
{
    if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
    int count = 0;
    while (count < INT_MAX) {
        lua_rawgeti(L, index, count + 1);
        if (lua_isnil(L, -1)) break;
        bool go_on = visit(count + 1);
        lua_pop(L, 1);
        if (!go_on) return -1;
        count++;
    }
    if (count < INT_MAX) lua_pop(L, 1);
    return count;
}

// The number of values t[1], t[2], ... before the first nil, by raw reads.
inline int table_array_length(lua_State* L, int index)
{
    return table_array_for_each(L, index, [](int) { return true; });
}

void pack_register_api(lua_State* L);
