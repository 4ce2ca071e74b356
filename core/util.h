// Small helpers that every subsystem shares: interpreter arguments, the Server
// look-up, wiping, folder creation, case-insensitive text, the clock, names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <type_traits>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

static_assert(sizeof(lua_Number) == 4, "the interpreter must be built with float numbers");

struct Server;

// Owns a stdio file; closes it when it goes.
struct FileCloser {
    void operator()(FILE* file) const { if (file) fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The argument at index must be a full userdata whose metatable is the one
// registered under type_name; otherwise raises the interpreter's type error.
void* check_udata(lua_State* L, int index, const char* type_name);
// The same test without raising: the userdata's block, or null.
void* test_udata(lua_State* L, int index, const char* type_name);

// Creates the metatable of an object type (or fetches the existing one) and
// leaves it on the stack. Stores registry[name] = metatable and
// registry[metatable] = name, and sets "__metatable" to an empty table.
// Returns true when it was made now.
bool new_metatable(lua_State* L, const char* type_name);

// Creates the metatable of an object type with its metamethods (a
// null-terminated list) and leaves the stack as it was.
void register_metatable(lua_State* L, const char* type_name, const luaL_Reg* methods);

// Sets every function of a null-terminated list as a global.
void register_globals(lua_State* L, const luaL_Reg* functions);

// The Server that owns this interpreter (any of its coroutines).
Server* server_from_lua(lua_State* L);

// A script number as an integer of type T: truncated toward zero, NaN gives 0,
// values beyond T's range give the nearest limit. The one place where a float
// becomes an integer, so no conversion is ever undefined.
template <class T>
T number_to(double value) {
    static_assert(std::is_integral_v<T>);
    if (value != value) return 0;
    if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // max() of 64-bit types is not exact in double; compare against 2^bits.
    if (value >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// An integer argument of a script function: the number truncated toward zero
// through number_to.
inline int32_t check_int32(lua_State* L, int index)
{
    return number_to<int32_t>(luaL_checknumber(L, index));
}

// Little-endian fields of the wire and of stored files.
inline uint16_t get_le16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }
inline uint32_t get_le32(const uint8_t* in)
{
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}
inline void put_le16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}
inline void put_le32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Zeroes length bytes in a way the compiler cannot drop before a free.
void mem_wipe(void* buffer, size_t length);

// Creates every level of path ('/' or '\' separated) with owner-only rights;
// levels that exist are accepted. With skip_last the last component is a file
// name and is not created. False for paths over 4095 characters or on failure.
bool mkdir_p(const char* path, bool skip_last);

// Writes all size bytes to fd, retrying interrupted writes. False with errno
// set on an error or a write that makes no progress (EIO).
bool write_all(int fd, const void* data, size_t size);
// Syncs the folder that holds path (the current one for a bare name), so that a
// rename into it outlasts a crash. Best effort: a folder that cannot be opened
// is passed over.
void sync_folder_of(const char* path);

bool text_equal_nocase(const char* a, const char* b);
int text_casecmp(const char* a, const char* b);
int text_ncasecmp(const char* a, const char* b, size_t n);
// text, converted to upper case, equals upper_name exactly.
bool text_equal_upper(const char* text, const char* upper_name);

// Monotonic milliseconds modulo 2^32; callers subtract in u32 arithmetic.
uint32_t monotonic_ms();
// The same clock unwrapped, for absolute deadlines.
uint64_t monotonic_ms64();

// Loads a chunk like luaL_loadbuffer. Without allow_precompiled a chunk that
// starts with the interpreter's binary signature is refused: precompiled code
// is not verified and could reach native memory. On refusal the error message
// is pushed and LUA_ERRSYNTAX returned.
int load_chunk(lua_State* L, const char* data, size_t size, const char* name, bool allow_precompiled);
// A chunk name without the interpreter's '@' (file) or '=' (literal) mark.
const char* chunk_display_name(const char* name);

// Every character is an ASCII letter, digit or '_' (the empty text too).
bool is_identifier(const char* text);
// text is a TCP port written in decimal: 1 to 65535, digits only. Address
// resolution would take anything else as a service name and bind a port the
// owner never wrote (99999 as 34463, 0 as a random one).
bool is_port_number(const char* text);
