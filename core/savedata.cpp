/*
 * Moves the scripts' persistent table between a length-prefixed file and the Lua registry, where
 * server->savedata_ref points to it. Loading checks the stated length, unpacks the table in a
 * protected call, prunes empty tables and only then stores the reference. Saving first strips from
 * the live table whatever cannot be stored, prints the warnings, packs the rest and replaces the
 * file through a temporary one. The file is touched only if SERVER_PERSISTENT_DATA_USED is set,
 * though the packed image is returned either way.
 */
#include "core/savedata.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
}

#include "core/console.h"
#include "core/server.h"
#include "core/util.h"
#include "scripting/pack.h"

namespace {

const char* const LOAD_FAILED = "failed to load savedata.bin";
const char* const STRIPPED_FROM = "persistent data table";
// The depth of the entries of "local" and "network": values of tables one
// level below the root.
constexpr int SECTION_ENTRY_DEPTH = 1;

// The index must be absolute, since the pushed nil would shift a relative one. On an empty table
// lua_next pops that nil and pushes nothing, so both exits leave the stack balanced.
bool table_is_empty(lua_State* L, int index)
{
    lua_pushnil(L);
    if (!lua_next(L, index)) return true;
    lua_pop(L, 2);
    return false;
}

struct LoadJob {
    Server* server;
    const uint8_t* bytes;
    size_t size;
};

// Runs protected: the unpacked table is hostile input and may be large.
int load_table(lua_State* L)
{
    auto* job = static_cast<LoadJob*>(lua_touserdata(L, 1));
    if (!pack_unpack(L, job->bytes, job->size)) return lua_error(L);
    int root = lua_gettop(L);
    // Prunes the root first, then each table in it. A root of {local = {a = {}}} therefore keeps
    // "local", now empty, because it still held "a" when the root was walked.
    savedata_prune_empty(L);
    lua_pushnil(L);
    while (lua_next(L, root)) {
        if (lua_istable(L, -1)) savedata_prune_empty(L);
        lua_pop(L, 1);
    }
    // Comes last, so an error raised earlier leaves savedata_ref as it was.
    job->server->savedata_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

// Call only with a string key: lua_tolstring would turn a number into a string in place and upset
// the caller's lua_next. Comparing lengths first keeps a key with an embedded zero, such as
// "local\0x" (7 bytes against 5), from matching.
bool key_is(lua_State* L, int index, const char* name)
{
    size_t length;
    const char* key = lua_tolstring(L, index, &length);
    return length == strlen(name) && memcmp(key, name, length) == 0;
}

// Keeps only "local" and "network" holding tables.
void clean_root(lua_State* L, int root)
{
    lua_pushnil(L);
    while (lua_next(L, root)) {
        bool keep = lua_type(L, -2) == LUA_TSTRING && lua_istable(L, -1) &&
                    (key_is(L, -2, "local") || key_is(L, -2, "network"));
        lua_pop(L, 1);
        if (!keep) {
            // Works on a copy of the key, as the next lua_next needs the original. Clearing an
            // existing field during a walk is allowed in Lua; adding one is not.
            lua_pushvalue(L, -1);
            lua_pushnil(L);
            lua_rawset(L, root);
        }
    }
}

// Removes the entries of root[name] that cannot be stored; adds the warnings,
// sorted, to be printed once the walk is over so no script runs during it.
void clean_section(lua_State* L, int root, const char* name, std::vector<std::string>* warnings)
{
    lua_pushstring(L, name);
    lua_rawget(L, root);
    int section = lua_gettop(L);
    if (!lua_istable(L, section)) {
        lua_pop(L, 1);
        return;
    }
    // Marks where this section's warnings begin, so the sort leaves those of an earlier section in
    // place.
    size_t first = warnings->size();
    lua_pushnil(L);
    while (lua_next(L, section)) {
        bool string_key = lua_type(L, -2) == LUA_TSTRING;
        bool keep = string_key && pack_is_packable(L, SECTION_ENTRY_DEPTH);
        lua_pop(L, 1);
        if (keep) continue;
        warnings->push_back(string_key ? std::string("stripped invalid data from ") + STRIPPED_FROM + ": `" +
                                             lua_tostring(L, -1) + "'"
                                       : std::string("stripped invalid data from ") + STRIPPED_FROM + ": ?");
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, section);
    }
    lua_pop(L, 1);
    // In a fixed order: the walk's order differs from run to run.
    std::sort(warnings->begin() + ptrdiff_t(first), warnings->end());
}

// A temporary file beside path, synced, then renamed over it: a crash or a
// full disk leaves either the old file or the new one, never a torn one.
// 0 when written, else the errno of the step that failed.
int write_file_atomically(const char* path, const std::vector<uint8_t>& image)
{
    std::string temp = std::string(path) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    // Each errno is saved at once, because the later close and unlink may overwrite it; the first
    // failure is the one returned.
    int error = (write_all(fd, image.data(), image.size()) && fsync(fd) == 0) ? 0 : errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temp.c_str(), path) != 0) error = errno;
    if (error == 0) {
        sync_folder_of(path);
        return 0;
    }
    unlink(temp.c_str());
    return error;
}

}  // namespace

void savedata_prune_empty(lua_State* L)
{
    int table = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, table)) {
        if (lua_istable(L, -1) && table_is_empty(L, lua_gettop(L))) {
            lua_pushvalue(L, -2);
            lua_pushnil(L);
            lua_rawset(L, table);
        }
        lua_pop(L, 1);
    }
}

bool savedata_load_image(Server* server, const uint8_t* image, size_t size)
{
    Console* console = server->console.get();
    // With fewer than 4 bytes the length becomes 0, and the next test stops before size - 4 can
    // wrap round. For a size of 10, lengths 1 to 6 pass.
    uint32_t length = size >= 4 ? get_le32(image) : 0;
    if (length == 0 || length > size - 4) {
        console_print(console, CONSOLE_ERROR, LOAD_FAILED);
        return false;
    }
    lua_State* L = server->lua;
    LoadJob job{server, image + 4, length};
    if (lua_cpcall(L, load_table, &job) != 0) {
        const char* reason = lua_tostring(L, -1);
        console_printf(console, CONSOLE_ERROR, "%s: %s", LOAD_FAILED, reason ? reason : "?");
        lua_pop(L, 1);
        return false;
    }
    return true;
}

void savedata_load(Server* server)
{
    Console* console = server->console.get();
    FilePtr file(fopen(SAVEDATA_FILE, "rb"));
    if (!file) {
        if (errno != ENOENT && errno != ENOTDIR) console_print(console, CONSOLE_ERROR, LOAD_FAILED);
        return;
    }
    uint8_t header[4];
    struct stat info;
    if (fread(header, 1, sizeof header, file.get()) != sizeof header || fstat(fileno(file.get()), &info) != 0 ||
        info.st_size < 4) {
        console_print(console, CONSOLE_ERROR, LOAD_FAILED);
        return;
    }
    // The stated length is checked against the file before anything is allocated.
    uint32_t length = get_le32(header);
    if (length == 0 || length > static_cast<uint64_t>(info.st_size) - 4) {
        console_print(console, CONSOLE_ERROR, LOAD_FAILED);
        return;
    }
    std::vector<uint8_t> image;
    try {
        // The size_t keeps the sum out of 32-bit arithmetic, where a length of 0xFFFFFFFF plus 4
        // would wrap to 3.
        image.resize(size_t(4) + length);
    } catch (const std::bad_alloc&) {
        console_print(console, CONSOLE_ERROR, LOAD_FAILED);
        return;
    }
    memcpy(image.data(), header, sizeof header);
    if (fread(image.data() + 4, 1, length, file.get()) != length) {
        console_print(console, CONSOLE_ERROR, LOAD_FAILED);
        return;
    }
    file.reset();
    savedata_load_image(server, image.data(), image.size());
}

std::vector<uint8_t> savedata_pack(Server* server, lua_State* L)
{
    if (!L) L = server->lua;
    if (server->savedata_ref == LUA_NOREF) return {};
    int top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, server->savedata_ref);
    if (!lua_istable(L, -1)) {
        lua_settop(L, top);
        return {};
    }
    int root = lua_gettop(L);
    std::vector<std::string> warnings;
    clean_root(L, root);
    clean_section(L, root, "local", &warnings);
    clean_section(L, root, "network", &warnings);
    for (const std::string& warning : warnings) console_print(server->console.get(), CONSOLE_WARNING, warning.c_str());

    // Printing a warning can run script handlers; this puts the table back on top for pack_table.
    lua_settop(L, root);
    PackedBytes packed;
    if (!pack_table(L, &packed)) {
        console_printf(server->console.get(), CONSOLE_ERROR, "failed to save persistent data: %s", lua_tostring(L, -1));
        lua_settop(L, top);
        return {};
    }
    std::vector<uint8_t> image(4 + packed.size);
    uint32_t length = static_cast<uint32_t>(packed.size);
    // Lowest byte first, as get_le32 reads it back: a length of 258 is stored as 2, 1, 0, 0.
    for (int i = 0; i < 4; i++) image[i] = static_cast<uint8_t>(length >> (8 * i));
    memcpy(image.data() + 4, packed.data.get(), packed.size);

    // A failed write is only printed; the caller still gets the image.
    int error = server->flags & SERVER_PERSISTENT_DATA_USED ? write_file_atomically(SAVEDATA_FILE, image) : 0;
    if (error != 0)
        console_printf(server->console.get(), CONSOLE_ERROR, "failed to save savedata.bin: %s", strerror(error));
    return image;
}

void savedata_save(Server* server, lua_State* L)
{
    savedata_pack(server, L);
}
