// Small globals: registered functions, argument errors, hashes, clocks,
// bitfields, vector rotation and map areas.
//
// type2(value) -> string
// OverrideAreaBox(id, x_min, x_max, y_min, y_max, z_min, z_height) -> z_height | nothing
// GetAreaFromPosition(x, y, z) -> id | nothing
// GetHash(text) -> hash
// GetHashString(hash) -> string
// GetFrameTime() -> seconds
// IsHash(hash, hex_text) -> boolean
// RotateVector(x, y, z, rx, ry, rz [, order]) -> x, y, z
// CreateBitfield([bitfield]) -> bitfield
// GetSystemTimer() -> ms
// GetAccurateTimer() -> accurate_timer
// RegisterFunction(name, function [, wrap])
// GetPersistentDataTable([name]) -> table     (persist_api.cpp)
// GetRawPersistentDataTable() -> table        (persist_api.cpp)
// SavePersistentDataTables()                  (persist_api.cpp)
// argerror(narg, message)
// typerror(narg, expected_type)
// GetRegistry() -> table                      (only with debug functions)
// bitfield[bit] -> boolean | nil, bitfield[bit] = boolean
// accurate_timer - accurate_timer -> ms

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/server.h"
#include "scripting/events.h"
#include "scripting/runtime.h"
#include "scriptlib/matrix.h"
#include "scriptlib/scriptlib.h"
#include "sync/sync.h"

extern "C" {
#include <lauxlib.h>
}

namespace {

// Gives scripts a set of small native functions and two userdata types, a 32-bit bitfield and a
// millisecond timer. script_register_globals installs them all and has to run first, because new
// bitfields and timers look up metatables that it registers. The registry table under this key
// maps each script pointer to the names and functions that script registered: RegisterFunction
// fills it, and the script-destroyed hook reads it to clear those globals and then drops the
// entry. Hashes travel as light userdata whose pointer value is the number itself, so they need no
// allocation and no metatable.
constexpr const char* GLOBALS_KEY = "_zun_globals";
constexpr const char* BITFIELD_TYPE = "bitfield";
constexpr const char* TIMER_TYPE = "accurate_timer";

// Lives inline in the userdata block as plain data, so it needs no finaliser. Bit n of bits is
// what a script reads as bitfield[n].
struct Bitfield {
    uint32_t bits;
};

// A 32-bit count of milliseconds, which wraps after about 49.7 days; timer_sub relies on unsigned
// arithmetic to stay correct across one wrap.
struct AccurateTimer {
    uint32_t ms;
};

// -- registered functions --

// Pushes registry[GLOBALS_KEY][script], making either table when missing.
void push_script_globals(lua_State* L, Script* script)
{
    lua_pushstring(L, GLOBALS_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushstring(L, GLOBALS_KEY);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    // The script's address is the key, so the entry must go when the script dies, or a later
    // script allocated at the same address would inherit its names.
    lua_pushlightuserdata(L, script);
    lua_rawget(L, -2);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushlightuserdata(L, script);
        lua_pushvalue(L, -2);
        // The stack holds the outer table, the new table, the key and the copy, so -4 is the outer
        // table. The original new table stays on top as the result.
        lua_rawset(L, -4);
    }
    // Removes the outer table from below, so the net effect is one pushed value: the script's own
    // table.
    lua_remove(L, -2);
}

// Error handler of wrapped calls: the position of an error raised inside the
// registered function becomes the position of the call of the global.
int script_error_reposition(lua_State* L)
{
    // Error values that are not strings, such as tables, pass through unchanged, since they carry
    // no position text to swap.
    if (lua_type(L, 1) != LUA_TSTRING) return 1;
    // When the registered function calls error directly, level 0 is this handler, 1 is error, 2
    // the registered function, 3 the wrapper and 4 the code that called the global. lua_pcall adds
    // no level of its own.
    luaL_where(L, 2);
    luaL_where(L, 4);
    size_t message_length = 0;
    size_t inner_length = 0;
    const char* message = lua_tolstring(L, 1, &message_length);
    const char* inner = lua_tolstring(L, 2, &inner_length);
    // Only a message that really starts with the inner position is rewritten. The length test
    // comes first so that memcmp does not read past a shorter message.
    if (inner_length > message_length || std::memcmp(message, inner, inner_length) != 0) {
        lua_settop(L, 1);
        return 1;
    }
    // Joins the outer position, already on the stack, to the rest of the message: "a.lua:5: bad"
    // with inner "a.lua:5: " and outer "b.lua:9: " becomes "b.lua:9: bad".
    lua_pushlstring(L, message + inner_length, message_length - inner_length);
    lua_concat(L, 2);
    return 1;
}

// Stands in for a function registered with wrap set; the real function is upvalue 1. It forwards
// all arguments and results and only alters how errors are reported.
int script_registered_wrapper(lua_State* L)
{
    int nargs = lua_gettop(L);
    lua_pushcfunction(L, script_error_reposition);
    // The handler must sit below the function and its arguments, so that its index, 1, stays valid
    // during the call.
    lua_insert(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 2);
    // On failure the handler's result is on top, and lua_error raises that value again in the
    // caller.
    if (lua_pcall(L, nargs, LUA_MULTRET, 1) != 0) lua_error(L);
    // The handler still occupies slot 1, so everything above it is a result; with three results
    // the top is 4 and 3 is returned.
    return lua_gettop(L) - 1;
}

// Sets the global in any case, but records it for cleanup only while a script is current. A
// function registered outside a script therefore stays until something else replaces it.
int script_register_function(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    bool wrap = false;
    // The test is on the argument count, so an explicit nil as third argument raises a type error
    // instead of meaning false.
    if (lua_gettop(L) > 2) {
        luaL_checktype(L, 3, LUA_TBOOLEAN);
        wrap = lua_toboolean(L, 3);
    }
    lua_pushvalue(L, 2);
    if (wrap) lua_pushcclosure(L, script_registered_wrapper, 1);
    // Index of the value to install: the plain function or the wrapper closure. The record and the
    // global must get this same object, because cleanup compares them by identity.
    int value = lua_gettop(L);
    ScriptRuntime* runtime = runtime_from_lua(L);
    if (Script* script = runtime ? runtime->current_script : nullptr) {
        push_script_globals(L, script);
        lua_pushvalue(L, 1);
        lua_pushvalue(L, value);
        lua_rawset(L, -3);
        lua_pop(L, 1);
    }
    lua_pushvalue(L, 1);
    lua_pushvalue(L, value);
    // A raw write goes past any metatable on the globals table, matching the raw read and write
    // made at cleanup.
    lua_rawset(L, LUA_GLOBALSINDEX);
    return 0;
}

// Clears the globals a destroyed script registered, where they still hold
// the function it installed.
int script_globals_on_destroyed(lua_State* L, void*, uintptr_t argument)
{
    auto* script = reinterpret_cast<Script*>(argument);
    lua_pushstring(L, GLOBALS_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return 0;
    }
    lua_pushlightuserdata(L, script);
    lua_rawget(L, -2);
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            // Above the script's table the stack now has the recorded name, the recorded function
            // and, after the next call, the current global of that name.
            lua_pushvalue(L, -2);
            lua_rawget(L, LUA_GLOBALSINDEX);
            // If another script has since registered the same name, the values differ and the
            // newer global is kept.
            if (lua_rawequal(L, -1, -2)) {
                lua_pushvalue(L, -3);
                lua_pushnil(L);
                // This changes the globals table, not the table being walked, so the lua_next
                // traversal stays valid.
                lua_rawset(L, LUA_GLOBALSINDEX);
            }
            // Drops the two functions but leaves the name, which lua_next needs to find the next
            // entry.
            lua_pop(L, 2);
        }
        lua_pushlightuserdata(L, script);
        lua_pushnil(L);
        // Index -4 is the outer table; storing nil there removes the script's whole record.
        lua_rawset(L, -4);
    }
    lua_pop(L, 2);
    return 0;
}

// -- argument errors in the interpreter's style --

// The name of the script function that called the caller, or null. A
// function reached through a computed key comes back as "?", which names
// nothing a script author could look for.
const char* caller_name(lua_State* L, lua_Debug* ar)
{
    // Level 1 is the function that called argerror or typerror, as level 0 is the native function
    // itself. ar stays tied to that call, which lets script_typerror read its locals afterwards.
    if (!lua_getstack(L, 1, ar)) return nullptr;
    lua_getinfo(L, "n", ar);
    if (!ar->name || !ar->name[0] || std::strcmp(ar->name, "?") == 0) return nullptr;
    return ar->name;
}

// Called from inside a script function to reject one of that function's own arguments. In
// Foo("x"), typerror(1, "number") gives "bad argument #1 to `Foo' (number expected, got string)".
int script_typerror(lua_State* L)
{
    int32_t narg = check_int32(L, 1);
    const char* expected = luaL_checkstring(L, 2);
    // Level 2 is whoever called the function that is complaining, so the message points at the
    // call with the bad argument. The position stays on the stack for the concat at the end.
    luaL_where(L, 2);
    lua_Debug ar;
    const char* name = caller_name(L, &ar);
    if (!name) {
        lua_pushfstring(L, "bad argument #%d (%s expected)", static_cast<int>(narg), expected);
    } else {
        // Stack slots past the active locals are reported as temporaries; they are no argument.
        const char* local = lua_getlocal(L, &ar, narg);
        // lua_getlocal pushes a value only when it returns a name, so each non-null result is
        // matched by one pop to keep the position directly under the message.
        if (local && std::strcmp(local, "(*temporary)") == 0) {
            lua_pop(L, 1);
            local = nullptr;
        }
        const char* got = "none";
        if (local) {
            // The type name is a static string of the interpreter, so it remains valid after the
            // value is popped.
            got = luaL_typename(L, -1);
            lua_pop(L, 1);
        }
        lua_pushfstring(L, "bad argument #%d to `%s' (%s expected, got %s)", static_cast<int>(narg), name, expected,
                        got);
    }
    lua_concat(L, 2);
    return lua_error(L);
}

int script_argerror(lua_State* L)
{
    int32_t narg = check_int32(L, 1);
    const char* message = luaL_checkstring(L, 2);
    luaL_where(L, 2);
    lua_Debug ar;
    if (const char* name = caller_name(L, &ar))
        lua_pushfstring(L, "bad argument #%d to `%s' (%s)", static_cast<int>(narg), name, message);
    else
        lua_pushfstring(L, "bad argument #%d (%s)", static_cast<int>(narg), message);
    lua_concat(L, 2);
    return lua_error(L);
}

// Uses the metatable as a key into the registry and returns the string stored there, if there is
// one. Values without such an entry get their basic Lua type name.
int script_type2(lua_State* L)
{
    luaL_checkany(L, 1);
    // lua_getmetatable pushes nothing when there is no metatable, so the lookup inside runs only
    // with a key on the stack.
    if (lua_type(L, 1) == LUA_TUSERDATA && lua_getmetatable(L, 1)) {
        lua_rawget(L, LUA_REGISTRYINDEX);
        if (lua_type(L, -1) == LUA_TSTRING) return 1;
        lua_pop(L, 1);
    }
    lua_pushstring(L, luaL_typename(L, 1));
    return 1;
}

int script_get_registry(lua_State* L)
{
    lua_pushvalue(L, LUA_REGISTRYINDEX);
    return 1;
}

// -- hashes --

const char* check_exact_string(lua_State* L, int index)
{
    luaL_checktype(L, index, LUA_TSTRING);
    return lua_tostring(L, index);
}

// Takes the number back out of the pointer. Zero is a valid hash: it is a null light userdata,
// which still has the light userdata type.
uint32_t check_hash(lua_State* L, int index)
{
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA) luaL_typerror(L, index, "hash");
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lua_touserdata(L, index)));
}

// Multiplies by 131 and adds each byte, modulo 2^32, then clears the top bit. "ab" gives 97 * 131
// + 98 = 12805, or 0x3205, and an empty text gives 0. Bytes from 0x80 up count as negative on
// every platform because of the int8_t cast. Hashing stops at the first NUL.
uint32_t text_hash(const char* text)
{
    uint32_t h = 0;
    for (const char* p = text; *p; p++) h = h * 131u + static_cast<uint32_t>(static_cast<int8_t>(*p));
    return h & 0x7FFFFFFF;
}

// Reads text as a 32-bit strtoul does with base 16: a value beyond 32 bits
// gives 0xFFFFFFFF and a minus sign negates modulo 2^32.
uint32_t read_hex(const char* text)
{
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    // strtoull would itself accept more spaces and a second sign, so "--5" and "- 5" are turned
    // away here and read as 0.
    if (*p == '-' || *p == '+' || isspace(static_cast<unsigned char>(*p))) return 0;
    // strtoull sets errno on overflow but never clears it, so an old ERANGE would otherwise look
    // like a new one.
    errno = 0;
    unsigned long long magnitude = strtoull(p, nullptr, 16);
    // The conversion is 64 bits wide, so the 32-bit limit needs its own test. It returns before
    // the sign is applied: "-1FFFFFFFF" gives 0xFFFFFFFF, and so does "-1", by negation.
    if (errno == ERANGE || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFF;
    uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

int script_get_hash(lua_State* L)
{
    uint32_t hash = text_hash(check_exact_string(L, 1));
    lua_pushlightuserdata(L, reinterpret_cast<void*>(static_cast<uintptr_t>(hash)));
    return 1;
}

// True when the hex text reads as the same number, so the hash of "ab" matches "3205" and also
// "0x3205", whose prefix base 16 allows.
int script_is_hash(lua_State* L)
{
    uint32_t hash = check_hash(L, 1);
    lua_pushboolean(L, read_hex(check_exact_string(L, 2)) == hash);
    return 1;
}

int script_get_hash_string(lua_State* L)
{
    char text[16];
    // Always eight upper-case digits padded with zeros, such as "#00003205"; with the terminator
    // that is 10 characters of the 16.
    snprintf(text, sizeof text, "#%.8X", check_hash(L, 1));
    lua_pushstring(L, text);
    return 1;
}

// -- clocks --

int script_get_accurate_timer(lua_State* L)
{
    Server* server = server_from_lua(L);
    accurate_timer_push(L, server ? server->elapsed_ms : 0);
    return 1;
}

int script_get_system_timer(lua_State* L)
{
    lua_pushnumber(L, static_cast<lua_Number>(monotonic_ms()));
    return 1;
}

int script_get_frame_time(lua_State* L)
{
    Server* server = server_from_lua(L);
    uint32_t delta_ms = server ? server->delta_ms : 0;
    lua_pushnumber(L, static_cast<lua_Number>(delta_ms / 1000.0));
    return 1;
}

// Lua calls __sub when either operand has it, so timer - 5 also arrives here; both sides are
// tested before use.
int timer_sub(lua_State* L)
{
    auto* a = static_cast<AccurateTimer*>(test_udata(L, 1, TIMER_TYPE));
    auto* b = static_cast<AccurateTimer*>(test_udata(L, 2, TIMER_TYPE));
    if (!a || !b) return luaL_error(L, "attempt to subtract incompatible types");
    // Unsigned subtraction handles a wrap between the two readings: 5 - 0xFFFFFFFB is 10. The
    // later timer must come first, since 5 - 10 gives 4294967291 and not a negative number.
    uint32_t difference = a->ms - b->ms;
    lua_pushnumber(L, static_cast<lua_Number>(difference));
    return 1;
}

int timer_tostring(lua_State* L)
{
    auto* timer = static_cast<AccurateTimer*>(check_udata(L, 1, TIMER_TYPE));
    char text[40];
    snprintf(text, sizeof text, "accurate_timer: %u ms", timer->ms);
    lua_pushstring(L, text);
    return 1;
}

// -- bitfields --

Bitfield* push_bitfield(lua_State* L, uint32_t bits)
{
    auto* field = static_cast<Bitfield*>(lua_newuserdata(L, sizeof(Bitfield)));
    field->bits = bits;
    luaL_getmetatable(L, BITFIELD_TYPE);
    lua_setmetatable(L, -2);
    return field;
}

// Passing a bitfield makes an independent copy of its bits; nil or no argument starts with all
// bits clear.
int script_create_bitfield(lua_State* L)
{
    uint32_t bits = 0;
    if (!lua_isnoneornil(L, 1)) bits = static_cast<Bitfield*>(check_udata(L, 1, BITFIELD_TYPE))->bits;
    push_bitfield(L, bits);
    return 1;
}

// The bit that the key at index names, or -1. The key's low 32 bits count;
// 0 names bit 0 only for a number key. Finite values beyond 2^63 are whole
// multiples of 2^32, so like NaN and infinities their low bits are 0.
int bit_of_key(lua_State* L, int index)
{
    double value = lua_tonumber(L, index);
    uint32_t n = std::fabs(value) < 9223372036854775808.0 ? static_cast<uint32_t>(number_to<int64_t>(value)) : 0;
    // A string key such as "5" is converted and names bit 5. Text that is no number converts to 0,
    // which is why 0 needs the type test below.
    if (n >= 1 && n <= 31) return static_cast<int>(n);
    if (n == 0 && lua_type(L, index) == LUA_TNUMBER) return 0;
    return -1;
}

int bitfield_index(lua_State* L)
{
    auto* field = static_cast<Bitfield*>(check_udata(L, 1, BITFIELD_TYPE));
    int bit = bit_of_key(L, 2);
    // Returning no value makes the index expression nil, so reading a bad key such as 32 is quiet,
    // while bitfield_newindex raises an error for it.
    if (bit < 0) return 0;
    lua_pushboolean(L, (field->bits >> bit) & 1u);
    return 1;
}

int bitfield_newindex(lua_State* L)
{
    auto* field = static_cast<Bitfield*>(check_udata(L, 1, BITFIELD_TYPE));
    luaL_checktype(L, 3, LUA_TBOOLEAN);
    int bit = bit_of_key(L, 2);
    if (bit < 0) return luaL_error(L, "invalid bit");
    if (lua_toboolean(L, 3))
        field->bits |= 1u << bit;
    else
        field->bits &= ~(1u << bit);
    return 0;
}

// Compares contents, so two separate bitfields with equal bits are equal under ==, although as
// table keys they remain distinct.
int bitfield_eq(lua_State* L)
{
    auto* a = static_cast<Bitfield*>(test_udata(L, 1, BITFIELD_TYPE));
    auto* b = static_cast<Bitfield*>(test_udata(L, 2, BITFIELD_TYPE));
    lua_pushboolean(L, a && b && a->bits == b->bits);
    return 1;
}

int bitfield_tostring(lua_State* L)
{
    auto* field = static_cast<Bitfield*>(check_udata(L, 1, BITFIELD_TYPE));
    char text[] = "bitfield: 00000000000000000000000000000000";
    char* digits = text + std::strlen("bitfield: ");
    // Bit 31 is written first and bit 0 last, as in ordinary binary notation: with only bits 1 and
    // 3 set the text ends in 1010.
    for (int bit = 31; bit >= 0; bit--) digits[31 - bit] = (field->bits >> bit) & 1u ? '1' : '0';
    lua_pushstring(L, text);
    return 1;
}

// -- rotation and map areas --

int script_rotate_vector(lua_State* L)
{
    float v[3];
    float angles[3];
    for (int i = 0; i < 3; i++) v[i] = luaL_checknumber(L, i + 1);
    for (int i = 0; i < 3; i++) angles[i] = luaL_checknumber(L, i + 4);
    // The default applies only when the seventh argument is left out; an explicit nil still goes
    // to check_rotation_order.
    int order = lua_gettop(L) > 6 ? check_rotation_order(L, 7) : DEFAULT_ROTATION_ORDER;
    float m[16] = {};
    matrix_from_euler(m, angles[0], angles[1], angles[2], order);
    for (int row = 0; row < 3; row++) {
        // Multiplies the matrix by the vector, one row per result. Rows are four floats apart and
        // the fourth column is not used. Sums are kept in double and rounded to float once, when
        // pushed.
        double sum = static_cast<double>(v[0]) * m[row * 4];
        sum += static_cast<double>(v[1]) * m[row * 4 + 1];
        sum += static_cast<double>(v[2]) * m[row * 4 + 2];
        lua_pushnumber(L, static_cast<float>(sum));
    }
    return 3;
}

int script_get_area_from_position(lua_State* L)
{
    float x = luaL_checknumber(L, 1);
    float y = luaL_checknumber(L, 2);
    float z = luaL_checknumber(L, 3);
    int32_t id = 0;
    // No match returns no values, so an id of 0 can be told apart from not found.
    if (!area_find(x, y, z, &id)) return 0;
    lua_pushnumber(L, static_cast<lua_Number>(id));
    return 1;
}

int script_override_area_box(lua_State* L)
{
    MapArea box;
    box.id = check_int32(L, 1);
    box.x_min = luaL_checknumber(L, 2);
    box.x_max = luaL_checknumber(L, 3);
    box.y_min = luaL_checknumber(L, 4);
    box.y_max = luaL_checknumber(L, 5);
    box.z_min = luaL_checknumber(L, 6);
    // The vertical extent is passed on as a base and a height, unlike x and y, which are given as
    // minimum and maximum.
    box.z_height = luaL_checknumber(L, 7);
    if (!area_set(box)) return 0;
    lua_pushvalue(L, lua_gettop(L));
    return 1;
}

}  // namespace

// The metatable must already be registered: without it luaL_getmetatable yields nil, and the new
// timer would support neither subtraction nor its own tostring.
void accurate_timer_push(lua_State* L, uint32_t ms)
{
    auto* timer = static_cast<AccurateTimer*>(lua_newuserdata(L, sizeof(AccurateTimer)));
    timer->ms = ms;
    luaL_getmetatable(L, TIMER_TYPE);
    lua_setmetatable(L, -2);
}

void script_register_globals(lua_State* L)
{
    static const luaL_Reg timer_methods[] = {
        {"__sub", timer_sub},
        {"__tostring", timer_tostring},
        {nullptr, nullptr},
    };
    static const luaL_Reg bitfield_methods[] = {
        {"__index", bitfield_index},
        {"__newindex", bitfield_newindex},
        {"__eq", bitfield_eq},
        {"__tostring", bitfield_tostring},
        {nullptr, nullptr},
    };
    static const luaL_Reg functions[] = {
        {"type2", script_type2},
        {"OverrideAreaBox", script_override_area_box},
        {"GetAreaFromPosition", script_get_area_from_position},
        {"GetHash", script_get_hash},
        {"GetHashString", script_get_hash_string},
        {"GetFrameTime", script_get_frame_time},
        {"IsHash", script_is_hash},
        {"RotateVector", script_rotate_vector},
        {"CreateBitfield", script_create_bitfield},
        {"GetSystemTimer", script_get_system_timer},
        {"GetAccurateTimer", script_get_accurate_timer},
        {"RegisterFunction", script_register_function},
        {"argerror", script_argerror},
        {"typerror", script_typerror},
        {nullptr, nullptr},
    };
    Server* server = server_from_lua(L);
    // Without a server or its event list the hook is not added, and globals registered by scripts
    // are then not cleared when those scripts are destroyed.
    if (server && server->events) event_add_hook(server->events.get(), HOOK_SCRIPT_DESTROYED, script_globals_on_destroyed, nullptr);
    register_metatable(L, TIMER_TYPE, timer_methods);
    register_metatable(L, BITFIELD_TYPE, bitfield_methods);
    register_globals(L, functions);
    persist_register_api(L);
    // The registry holds the metatables and the per-script function records, so scripts can reach
    // it only when the server runs with the debug flag.
    if (server && (server->flags & SERVER_DEBUG_FUNCTIONS)) lua_register(L, "GetRegistry", script_get_registry);
}
