#include "scripting/pack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <lauxlib.h>
}

#include "sync/sync.h"

namespace {

enum PackTag : uint8_t {
    TAG_BOOLEAN = LUA_TBOOLEAN,
    TAG_LIGHT_USERDATA = LUA_TLIGHTUSERDATA,
    TAG_NUMBER = LUA_TNUMBER,
    TAG_STRING = LUA_TSTRING,
    TAG_TABLE = LUA_TTABLE,
    TAG_BITFIELD = 9,
    TAG_ENTITY = 10,
    TAG_ACCURATE_TIMER = 11,
};
static_assert(LUA_TBOOLEAN == 1 && LUA_TLIGHTUSERDATA == 2 && LUA_TNUMBER == 3 && LUA_TSTRING == 4 &&
              LUA_TTABLE == 5);

// Slots a nested table may use; checked before every descent.
constexpr int STACK_RESERVE = 20;

const char* const MSG_UNSUPPORTED = "cannot pack unsupported type \"%s\"";
const char* const MSG_TOO_DEEP = "cannot pack table because it is too big (or is self-referencing)";
const char* const MSG_TOO_BIG = "cannot pack table because it is too big";
const char* const MSG_NO_MEMORY = "couldn't allocate memory for packing";
const char* const MSG_WRITE_FAILED = "failed to pack table";
const char* const MSG_CORRUPT = "cannot unpack corrupted data";

inline uint32_t float_bits(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

inline float bits_float(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// ---- Writing ----

enum class PackError { none, unsupported, too_deep, too_big, mismatch };

// One walk over a table: the size pass (out null, counting up to the limit)
// or the write pass (into out, never past the counted size).
struct PackWalk {
    explicit PackWalk(lua_State* state, uint8_t* buffer = nullptr, size_t size = PACK_MAX_SIZE)
        : L(state), out(buffer), limit(size) {}

    lua_State* L;
    uint8_t* out;
    size_t limit;
    size_t pos = 0;
    PackError error = PackError::none;
    const char* bad_type = nullptr;

    // Room for n more bytes: where to write them in the write pass, a dummy
    // non-null pointer in the size pass, null when they don't fit.
    uint8_t* reserve(size_t n)
    {
        if (limit - pos < n) {
            error = out ? PackError::mismatch : PackError::too_big;
            return nullptr;
        }
        uint8_t* at = out ? out + pos : scratch;
        pos += n;
        return at;
    }

    bool fail(PackError e, const char* type = nullptr)
    {
        error = e;
        bad_type = type;
        return false;
    }

    uint8_t scratch[8] = {};
};

bool walk_table(PackWalk& w, int budget);

// The type name that the metatable of the full userdata at index was
// registered under, or null.
const char* registered_type_name(lua_State* L, int index)
{
    if (!lua_getmetatable(L, index)) return nullptr;
    lua_rawget(L, LUA_REGISTRYINDEX);
    // The registry keeps the name alive after the pop.
    const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    lua_pop(L, 1);
    return name;
}

// A 32-bit value object ("bitfield", "accurate_timer").
bool word_of(lua_State* L, int index, uint32_t* word)
{
    if (lua_objlen(L, index) < sizeof(uint32_t)) return false;
    memcpy(word, lua_touserdata(L, index), sizeof *word);
    return true;
}

bool write_userdata(PackWalk& w, uint8_t* tag)
{
    lua_State* L = w.L;
    const char* name = registered_type_name(L, -1);
    uint32_t word = 0;
    uint16_t id = 0;
    if (name && strcmp(name, "bitfield") == 0 && word_of(L, -1, &word)) {
        *tag = TAG_BITFIELD;
    } else if (name && strcmp(name, "accurate_timer") == 0 && word_of(L, -1, &word)) {
        *tag = TAG_ACCURATE_TIMER;
    } else if (name && strcmp(name, "entity") == 0 && sync_entity_id(L, -1, &id)) {
        *tag = TAG_ENTITY;
        uint8_t* p = w.reserve(2);
        if (!p) return false;
        put_le16(p, id);
        return true;
    } else {
        return w.fail(PackError::unsupported, "userdata");
    }
    uint8_t* p = w.reserve(4);
    if (!p) return false;
    put_le32(p, word);
    return true;
}

// Writes the value on the stack top, a value of a table with this budget.
bool write_value(PackWalk& w, int budget)
{
    lua_State* L = w.L;
    int type = lua_type(L, -1);
    uint8_t* tag = w.reserve(1);
    if (!tag) return false;
    *tag = static_cast<uint8_t>(type);
    uint8_t* p;
    switch (type) {
    case LUA_TBOOLEAN:
        if (!(p = w.reserve(1))) return false;
        *p = lua_toboolean(L, -1) ? 1 : 0;
        return true;
    case LUA_TLIGHTUSERDATA:
        // Only the low 32 bits travel; a light userdata is a plain number here.
        if (!(p = w.reserve(4))) return false;
        put_le32(p, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1))));
        return true;
    case LUA_TNUMBER:
        if (!(p = w.reserve(4))) return false;
        put_le32(p, float_bits(lua_tonumber(L, -1)));
        return true;
    case LUA_TSTRING: {
        size_t length;
        const char* text = lua_tolstring(L, -1, &length);
        if (length > UINT32_MAX) return w.fail(PackError::too_big);
        if (!(p = w.reserve(4))) return false;
        put_le32(p, static_cast<uint32_t>(length));
        if (!(p = w.reserve(length))) return false;
        if (w.out) memcpy(p, text, length);
        return true;
    }
    case LUA_TTABLE:
        if (budget <= 0 || !lua_checkstack(L, STACK_RESERVE)) return w.fail(PackError::too_deep);
        return walk_table(w, budget - 1);
    case LUA_TUSERDATA:
        return write_userdata(w, tag);
    default:
        return w.fail(PackError::unsupported, lua_typename(L, type));
    }
}

// A number key that names a value of the array part already written.
bool is_array_key(lua_State* L, int index, int array_length)
{
    if (lua_type(L, index) != LUA_TNUMBER) return false;
    double key = lua_tonumber(L, index);
    return key >= 1 && key <= array_length && std::floor(key) == key;
}

// Walks the table on the stack top with this budget; the stack is left as
// it was found, also on failure.
bool walk_table(PackWalk& w, int budget)
{
    lua_State* L = w.L;
    int table = lua_gettop(L);
    if (!w.reserve(8)) return false;
    size_t counts_pos = w.pos - 8;
    int array_length = table_array_for_each(L, table, [&](int) { return write_value(w, budget); });
    if (array_length < 0) return false;

    uint32_t pairs = 0;
    lua_pushnil(L);
    while (lua_next(L, table)) {
        if (!is_array_key(L, -2, array_length)) {
            lua_pushvalue(L, -2);
            bool ok = write_value(w, budget);
            lua_pop(L, 1);
            if (!ok || !write_value(w, budget)) {
                lua_settop(L, table);
                return false;
            }
            pairs++;
        }
        lua_pop(L, 1);
    }
    if (w.out) {
        put_le32(w.out + counts_pos, static_cast<uint32_t>(array_length));
        put_le32(w.out + counts_pos + 4, pairs);
    }
    return true;
}

const char* walk_error_text(const PackWalk& w)
{
    switch (w.error) {
    case PackError::unsupported: return MSG_UNSUPPORTED;
    case PackError::too_deep: return MSG_TOO_DEEP;
    case PackError::too_big: return MSG_TOO_BIG;
    default: return MSG_WRITE_FAILED;
    }
}

// Drops everything from index up and pushes the one failure message.
bool pack_failed(lua_State* L, int index, const char* format, const char* type = nullptr)
{
    lua_settop(L, index - 1);
    lua_pushfstring(L, format, type);
    return false;
}

// ---- Reading ----

// The bytes still to read. Tag bytes are paid for in advance per table body,
// so `left` counts only the bytes that nothing has claimed yet.
struct Reader {
    lua_State* L;
    const uint8_t* at;
    uint64_t left;

    const uint8_t* take(uint64_t n)
    {
        if (left < n) return nullptr;
        const uint8_t* p = at;
        at += n;
        left -= n;
        return p;
    }
    // Claims n tag bytes that are read later, one at a time.
    bool prepay(uint64_t n)
    {
        if (left < n) return false;
        left -= n;
        return true;
    }
    uint8_t take_prepaid_tag() { return *at++; }
};

enum class Role { value, key };

// A table is pre-sized from its counts only up to this many slots: the counts
// come from the input, and a lying header should not cost much memory.
constexpr uint64_t PRESIZE_LIMIT = 1 << 16;

bool read_body(Reader& r, int budget);

void push_word_object(lua_State* L, const char* type_name, uint32_t word)
{
    void* block = lua_newuserdata(L, sizeof word);
    memcpy(block, &word, sizeof word);
    luaL_getmetatable(L, type_name);
    lua_setmetatable(L, -2);
}

// Pushes one value; false when the bytes are corrupt (pack_unpack then
// clears the stack).
bool read_value(Reader& r, int budget, Role role)
{
    lua_State* L = r.L;
    const uint8_t* p;
    uint8_t tag = r.take_prepaid_tag();
    switch (tag) {
    case TAG_BOOLEAN:
        if (!(p = r.take(1))) return false;
        lua_pushboolean(L, *p != 0);
        return true;
    case TAG_LIGHT_USERDATA:
        if (!(p = r.take(4))) return false;
        lua_pushlightuserdata(L, reinterpret_cast<void*>(static_cast<uintptr_t>(get_le32(p))));
        return true;
    case TAG_NUMBER: {
        if (!(p = r.take(4))) return false;
        float number = bits_float(get_le32(p));
        if (role == Role::key && std::isnan(number)) return false;
        lua_pushnumber(L, number);
        return true;
    }
    case TAG_STRING: {
        if (!(p = r.take(4))) return false;
        uint32_t length = get_le32(p);
        if (!(p = r.take(length))) return false;
        lua_pushlstring(L, reinterpret_cast<const char*>(p), length);
        return true;
    }
    case TAG_TABLE:
        if (budget <= 0 || !lua_checkstack(L, STACK_RESERVE)) return false;
        return read_body(r, budget - 1);
    case TAG_BITFIELD:
    case TAG_ACCURATE_TIMER:
        if (!(p = r.take(4))) return false;
        push_word_object(L, tag == TAG_BITFIELD ? "bitfield" : "accurate_timer", get_le32(p));
        return true;
    case TAG_ENTITY:
        if (!(p = r.take(2))) return false;
        sync_push_entity_id(L, get_le16(p));
        return role == Role::value || !lua_isnil(L, -1);
    default:
        return false;
    }
}

bool read_body(Reader& r, int budget)
{
    lua_State* L = r.L;
    const uint8_t* p = r.take(8);
    if (!p) return false;
    uint64_t array_length = get_le32(p);
    uint64_t pairs = get_le32(p + 4);
    // One tag byte for every array value, key and pair value, paid at once.
    if (!r.prepay(array_length + 2 * pairs) || array_length > INT_MAX) return false;
    lua_createtable(L, static_cast<int>(std::min(array_length, PRESIZE_LIMIT)),
                    static_cast<int>(std::min(pairs, PRESIZE_LIMIT)));
    int table = lua_gettop(L);
    for (int i = 1; i <= static_cast<int>(array_length); i++) {
        if (!read_value(r, budget, Role::value)) return false;
        lua_rawseti(L, table, i);
    }
    for (uint64_t i = 0; i < pairs; i++) {
        if (!read_value(r, budget, Role::key) || !read_value(r, budget, Role::value)) return false;
        lua_rawset(L, table);
    }
    return true;
}

}  // namespace

bool pack_table(lua_State* L, PackedBytes* packed, bool as_userdata)
{
    int table = lua_gettop(L);
    if (!lua_istable(L, table)) return pack_failed(L, table, MSG_UNSUPPORTED, luaL_typename(L, table));
    PackWalk count(L);
    if (!walk_table(count, PACK_DEPTH_BUDGET)) return pack_failed(L, table, walk_error_text(count), count.bad_type);
    size_t size = count.pos;

    uint8_t* out;
    int base = table;  // where the result goes
    if (as_userdata) {
        out = static_cast<uint8_t*>(lua_newuserdata(L, size));
        lua_insert(L, table);
        table++;
    } else {
        try {
            packed->data = std::make_unique_for_overwrite<uint8_t[]>(size);
        } catch (const std::bad_alloc&) {
            return pack_failed(L, table, MSG_NO_MEMORY);
        }
        out = packed->data.get();
    }

    // A collection step during the walk may clear entries of a weak table, so
    // the write pass can find another table than the size pass counted; it
    // never writes past the counted size and a mismatch fails.
    PackWalk write(L, out, size);
    if (!walk_table(write, PACK_DEPTH_BUDGET) || write.pos != size) {
        packed->data.reset();
        return pack_failed(L, base, MSG_WRITE_FAILED);
    }
    lua_settop(L, table - 1);
    packed->size = size;
    return true;
}

bool pack_unpack(lua_State* L, const uint8_t* bytes, size_t size)
{
    int top = lua_gettop(L);
    Reader reader{L, bytes, size};
    if (!lua_checkstack(L, STACK_RESERVE) || !read_body(reader, PACK_DEPTH_BUDGET) || reader.left != 0) {
        lua_settop(L, top);
        lua_pushstring(L, MSG_CORRUPT);
        return false;
    }
    return true;
}

bool pack_is_packable(lua_State* L, int depth)
{
    if (depth >= 100 || depth < 0) return false;
    int top = lua_gettop(L);
    PackWalk count(L);
    bool ok = write_value(count, PACK_DEPTH_BUDGET - depth);
    lua_settop(L, top);
    // A value that only runs past the size limit is packable as far as its
    // types and nesting go; packing it reports the size.
    return ok || count.error == PackError::too_big;
}
