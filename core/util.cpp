/*
 * Stateless helpers for the interpreter, files, text and time. The type checks meet in the
 * interpreter's registry: new_metatable files a metatable under its type name, and test_udata
 * compares an argument's metatable with that entry, so a type has to be registered before its
 * userdata can pass. Folder creation and writing report failure through their result, while
 * sync_folder_of swallows it.
 */
#include "core/util.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
}

void* test_udata(lua_State* L, int index, const char* type_name)
{
    // Light userdata is turned away by the type test. lua_getmetatable pushes nothing when it
    // returns 0, so this early return leaves the stack balanced.
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, type_name);
    // Raw equality compares identity and runs no metamethod. An unregistered type_name yields nil,
    // which equals no metatable.
    bool own = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return own ? lua_touserdata(L, index) : nullptr;
}

void* check_udata(lua_State* L, int index, const char* type_name)
{
    void* block = test_udata(L, index, type_name);
    // luaL_typerror does not return, so callers never receive null.
    if (!block) luaL_typerror(L, index, type_name);
    return block;
}

bool new_metatable(lua_State* L, const char* type_name)
{
    // The existing metatable is on the stack here too, so both results leave exactly one value.
    if (!luaL_newmetatable(L, type_name)) return false;
    // lua_rawset consumes this copy as its key; the original stays for the caller.
    lua_pushvalue(L, -1);
    lua_pushstring(L, type_name);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_newtable(L);
    // A script's getmetatable now returns the empty table instead of the real metatable.
    lua_setfield(L, -2, "__metatable");
    return true;
}

Server* server_from_lua(lua_State* L)
{
    // Coroutines share one registry, so L may be any of them.
    lua_getfield(L, LUA_REGISTRYINDEX, "_zun");
    auto* server = static_cast<Server*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return server;
}

void mem_wipe(void* buffer, size_t length)
{
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(buffer);
    for (size_t i = 0; i < length; i++) bytes[i] = 0;
}

static bool make_folder(const std::string& path)
{
    return mkdir(path.c_str(), S_IRWXU) == 0 || errno == EEXIST;
}

bool mkdir_p(const char* path, bool skip_last)
{
    std::string p(path);
    if (p.size() > 4095) return false;
    for (char& c : p)
        if (c == '\\') c = '/';
    while (!p.empty() && p.back() == '/') p.pop_back();
    // An empty path names no folder, so there is nothing that could be made.
    if (p.empty()) return skip_last;
    // Starting at 1 skips the root slash. "a/b/c" makes "a", then "a/b"; the last level is left to
    // the return below.
    for (size_t i = 1; i < p.size(); i++)
        if (p[i] == '/' && !make_folder(p.substr(0, i))) return false;
    return skip_last || make_folder(p);
}

bool write_all(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // callers report errno
        if (n <= 0) return false;
        // A write may be partial: if 4 of 10 bytes went out, the next pass sends the other 6.
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void sync_folder_of(const char* path)
{
    std::string folder(path);
    size_t slash = folder.rfind('/');
    // "a/b.txt" gives "a", "/b.txt" gives "/" and "b.txt" gives ".".
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool text_equal_nocase(const char* a, const char* b)
{
    for (; *a && *b; a++, b++)
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b))) return false;
    // At least one text has ended here, so "ab" against "abc" compares 0 with 'c' and fails.
    return *a == *b;
}

int text_casecmp(const char* a, const char* b) { return strcasecmp(a, b); }

int text_ncasecmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

bool text_equal_upper(const char* text, const char* upper_name)
{
    // Going on while either text has characters makes the shorter one's terminator a mismatch, so
    // neither is read past its end.
    for (; *text || *upper_name; text++, upper_name++)
        if (toupper(static_cast<unsigned char>(*text)) != static_cast<unsigned char>(*upper_name)) return false;
    return true;
}

uint64_t monotonic_ms64()
{
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return static_cast<uint64_t>(clock()) * 1000 / CLOCKS_PER_SEC;
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Unsigned subtraction survives the wrap: 5 - 4294967290 gives 11.
uint32_t monotonic_ms() { return static_cast<uint32_t>(monotonic_ms64()); }

bool is_port_number(const char* text)
{
    unsigned long value = 0;
    size_t digits = 0;
    // Stopping above 65535 keeps long digit runs from overflowing value.
    for (; isdigit(static_cast<unsigned char>(*text)) && value <= 65535; text++, digits++)
        value = value * 10 + static_cast<unsigned long>(*text - '0');
    return digits > 0 && *text == 0 && value >= 1 && value <= 65535;
}

bool is_identifier(const char* text)
{
    for (; *text; text++) {
        unsigned char c = static_cast<unsigned char>(*text);
        // The 0x80 test refuses letters that isalnum may accept in some locales.
        if (!(isalnum(c) || c == '_') || c >= 0x80) return false;
    }
    return true;
}

int load_chunk(lua_State* L, const char* data, size_t size, const char* name, bool allow_precompiled)
{
    // The size test comes first so that an empty buffer is not read.
    if (!allow_precompiled && size > 0 && data[0] == LUA_SIGNATURE[0]) {
        lua_pushfstring(L, "%s: precompiled chunks are not allowed", chunk_display_name(name));
        return LUA_ERRSYNTAX;
    }
    return luaL_loadbuffer(L, data, size, name);
}

const char* chunk_display_name(const char* name)
{
    return name + (*name == '@' || *name == '=' ? 1 : 0);
}

void register_metatable(lua_State* L, const char* type_name, const luaL_Reg* methods)
{
    new_metatable(L, type_name);
    // With a null library name luaL_register fills the table on top of the stack, which
    // new_metatable leaves there whether or not it is new.
    luaL_register(L, nullptr, methods);
    lua_pop(L, 1);
}

void register_globals(lua_State* L, const luaL_Reg* functions)
{
    for (const luaL_Reg* function = functions; function->name; function++)
        lua_register(L, function->name, function->func);
}
