// Files of the current mod, confined to the file sandbox, and the loaders.
//
// CanWriteFiles() -> true
// GetScriptFilePath([sub]) -> the current mod's folder .. sub
// GetPackageFilePath([sub]) -> "packages/" .. sub
// IsSystemAccessAllowed() -> boolean
// FindFile(...)                       (always raises: not supported)
// FindFiles(...)                      (always raises: not supported)
// CreateFolder(path)
// dofile(path) -> ...                 (loaders.cpp)
// loadfile(path) -> function | nil, message
// loadstring(text [, chunk_name]) -> function | nil, message
// load(reader [, chunk_name]) -> function | nil, message
// require(name [, optional]) -> value | false
// OpenFile(path, mode) -> file, size
// CloseFile(file)
// FlushFile(file)
// SeekFile(file, offset [, whence])
// ReadFile(file, count) -> string
// WriteFile(file, data)
// SaveTable(path, table)
// LoadTable(path) -> table
// tostring(file) -> "file: path"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/server.h"
#include "scripting/mods.h"
#include "scripting/pack.h"
#include "scripting/runtime.h"
#include "scriptlib/guard.h"
#include "scriptlib/loaders.h"
#include "scriptlib/sandbox.h"
#include "scriptlib/scriptlib.h"

namespace {

constexpr const char* FILE_TYPE = "file";

// The block of a "file" userdata; the path as the script gave it follows
// inline.
struct FileObject {
    ModFilePtr file;  // null once closed

    const char* path() const { return reinterpret_cast<const char*>(this + 1); }
};

FileObject* check_file(lua_State* L, int index)
{
    return static_cast<FileObject*>(check_udata(L, index, FILE_TYPE));
}

// The stream of an open file. Any call that lets the interpreter allocate can
// run finalisers, whose script code may close the file: fetch the stream
// again after such a call, right before using it.
FILE* check_open_file(lua_State* L, int index)
{
    FileObject* object = check_file(L, index);
    if (!object->file) {
        luaL_argerror(L, index, "closed file");
        return nullptr;
    }
    return object->file->stream.get();
}

// A path argument: a string, never a number. A NUL inside it would cut it
// short where the system reads it, so such a path counts as forbidden.
const char* check_path(lua_State* L, int index, bool* has_nul)
{
    luaL_checktype(L, index, LUA_TSTRING);
    size_t length;
    const char* path = lua_tolstring(L, index, &length);
    *has_nul = strlen(path) != length;
    return path;
}

bool has_system_access(lua_State* L)
{
    return server_from_lua(L)->flags & SERVER_SYSTEM_ACCESS;
}

// Opens path of the current mod or raises "reason: path".
ModFilePtr open_mod_file(lua_State* L, const char* path, bool has_nul, const char* mode, long* size)
{
    ModFilePtr file;
    if (!has_nul) file = mod_file_open(server_from_lua(L), nullptr, path, mode, size);
    if (!file) luaL_error(L, "%s: %s", has_nul ? sandbox_strerror(SANDBOX_FORBIDDEN) : mod_file_strerror(), path);
    return file;
}

// The current mod's folder: "scripts/" outside every collection, the folder
// mod's own folder, or a standalone mod's prefix.
std::string current_mod_folder(lua_State* L)
{
    ScriptRuntime* runtime = server_from_lua(L)->runtime.get();
    ScriptCollection* collection = runtime ? runtime->current_collection : nullptr;
    if (!collection) return MODS_ROOT;
    Mod* mod = collection->mod;
    if (!mod) {
        luaL_error(L, "failed to get current mod path");
        return "";
    }
    if (mod->flags & MOD_FOLDER) return mod->prefix + mod->name + "/";
    return mod->prefix;
}

// An optional path argument appended to base.
int push_path_with_sub(lua_State* L, const std::string& base)
{
    if (lua_isnoneornil(L, 1)) {
        lua_pushlstring(L, base.data(), base.size());
        return 1;
    }
    luaL_checktype(L, 1, LUA_TSTRING);
    lua_pushlstring(L, base.data(), base.size());
    lua_pushvalue(L, 1);
    lua_concat(L, 2);
    return 1;
}

int file_can_write_files(lua_State* L)
{
    lua_pushboolean(L, 1);
    return 1;
}

int file_get_script_file_path(lua_State* L)
{
    return push_path_with_sub(L, current_mod_folder(L));
}

int file_get_package_file_path(lua_State* L)
{
    return push_path_with_sub(L, "packages/");
}

int file_is_system_access_allowed(lua_State* L)
{
    lua_pushboolean(L, has_system_access(L));
    return 1;
}

int file_find_file(lua_State* L)
{
    return luaL_error(L, "`FindFile' not supported");
}

int file_find_files(lua_State* L)
{
    return luaL_error(L, "`FindFiles' not supported");
}

int file_create_folder(lua_State* L)
{
    bool has_nul;
    const char* path = check_path(L, 1, &has_nul);
    std::string full = current_mod_folder(L) + path;
    SandboxFolderResult result =
        has_nul ? SANDBOX_FOLDER_FORBIDDEN : sandbox_create_folder(server_from_lua(L), full);
    if (result == SANDBOX_FOLDER_FORBIDDEN) return luaL_error(L, "forbidden file path");
    if (result == SANDBOX_FOLDER_FAILED) return luaL_error(L, "failed to create folder");
    return 0;
}

struct AccessMode {
    const char* short_name;
    const char* name;  // also the mode the file opens with
};

const AccessMode access_modes[] = {{"r", "rb"}, {"w", "wb"}, {"a", "ab"}};

int file_open(lua_State* L)
{
    bool has_nul;
    const char* path = check_path(L, 1, &has_nul);
    luaL_checktype(L, 2, LUA_TSTRING);
    const char* mode_text = lua_tostring(L, 2);
    // Unreachable file objects close now, so a script that drops files
    // without closing them does not run out of descriptors.
    lua_gc(L, LUA_GCCOLLECT, 0);
    const char* mode = nullptr;
    for (const AccessMode& entry : access_modes)
        if (text_equal_nocase(mode_text, entry.short_name) || text_equal_nocase(mode_text, entry.name))
            mode = entry.name;
    if (!mode) return luaL_argerror(L, 2, "invalid access mode");

    size_t path_length = strlen(path);
    void* block = lua_newuserdata(L, sizeof(FileObject) + path_length + 1);
    auto* object = new (block) FileObject();
    memcpy(reinterpret_cast<char*>(object + 1), path, path_length + 1);
    luaL_getmetatable(L, FILE_TYPE);
    lua_setmetatable(L, -2);
    long size = 0;
    object->file = open_mod_file(L, path, has_nul, mode, mode[0] == 'w' ? nullptr : &size);
    lua_pushnumber(L, static_cast<lua_Number>(size));
    return 2;
}

int file_close(lua_State* L)
{
    check_file(L, 1)->file.reset();
    return 0;
}

int file_flush(lua_State* L)
{
    if (fflush(check_open_file(L, 1)) != 0) return luaL_error(L, "failed to flush file");
    return 0;
}

struct SeekOrigin {
    const char* name;
    int whence;
};

const SeekOrigin seek_origins[] = {{"SEEK_SET", SEEK_SET}, {"SEEK_CUR", SEEK_CUR}, {"SEEK_END", SEEK_END}};

int file_seek(lua_State* L)
{
    check_open_file(L, 1);
    int32_t offset = check_int32(L, 2);
    int whence = SEEK_SET;
    if (lua_isstring(L, 3)) {
        const char* name = lua_tostring(L, 3);
        whence = -1;
        for (const SeekOrigin& origin : seek_origins)
            if (text_equal_upper(name, origin.name)) whence = origin.whence;
        if (whence < 0) return luaL_argerror(L, 3, "unknown seek type");
    }
    if (fseek(check_open_file(L, 1), offset, whence) != 0) return luaL_error(L, "failed to seek file");
    return 0;
}

// Bytes between the position and the end; -1 when the file cannot tell.
long bytes_left(FILE* stream)
{
    long position = ftell(stream);
    if (position < 0 || fseek(stream, 0, SEEK_END) != 0) return -1;
    long end = ftell(stream);
    if (fseek(stream, position, SEEK_SET) != 0) return -1;
    return end < position ? 0 : end - position;
}

int file_read(lua_State* L)
{
    FILE* stream = check_open_file(L, 1);
    int32_t count = check_int32(L, 2);
    if (count == 0) return luaL_argerror(L, 2, "cannot read zero bytes");
    if (count < 0) return luaL_argerror(L, 2, "cannot read a negative number of bytes");
    // A count beyond the end fails after reading what is there; it need not
    // cost a buffer of that size first.
    long left = bytes_left(stream);
    if (left >= 0 && count > left) {
        fseek(stream, 0, SEEK_END);
        return luaL_error(L, "failed to read file");
    }
    auto* buffer = static_cast<char*>(lua_newuserdata(L, static_cast<size_t>(count)));
    stream = check_open_file(L, 1);
    if (fread(buffer, 1, static_cast<size_t>(count), stream) != static_cast<size_t>(count))
        return luaL_error(L, "failed to read file");
    lua_pushlstring(L, buffer, static_cast<size_t>(count));
    return 1;
}

int file_write(lua_State* L)
{
    check_open_file(L, 1);
    size_t length;
    const char* data = luaL_checklstring(L, 2, &length);
    if (length > 0 && fwrite(data, 1, length, check_open_file(L, 1)) != length)
        return luaL_error(L, "failed to write file");
    return 0;
}

int file_save_table(lua_State* L)
{
    bool has_nul;
    const char* path = check_path(L, 1, &has_nul);
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_settop(L, 2);
    PackedBytes packed;
    if (!pack_table(L, &packed, true)) return luaL_error(L, "%s", lua_tostring(L, -1));
    const void* bytes = lua_touserdata(L, -1);
    size_t size = lua_objlen(L, -1);
    // The old file stays whole until the new one is: a kill or a full disk
    // mid-write must not cost the last good copy.
    int replaced = has_nul ? 0 : mod_file_replace(server_from_lua(L), nullptr, path, bytes, size);
    if (replaced == 0)
        return luaL_error(L, "%s: %s", has_nul ? sandbox_strerror(SANDBOX_FORBIDDEN) : mod_file_strerror(), path);
    if (replaced < 0) return luaL_error(L, "failed to write table to file %s: %s", path, mod_file_strerror());
    return 0;
}

int file_load_table(lua_State* L)
{
    bool has_nul;
    const char* path = check_path(L, 1, &has_nul);
    long size = 0;
    ModFilePtr file = open_mod_file(L, path, has_nul, "rb", &size);
    std::vector<uint8_t> buffer;
    bool allocated = true;
    try {
        buffer.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (!allocated) {
        file.reset();
        return luaL_error(L, "failed to allocate memory");
    }
    long got = 0;
    while (got < size) {
        long n = mod_file_read(file.get(), buffer.data() + got, static_cast<size_t>(size - got));
        if (n <= 0) break;
        got += n;
    }
    file.reset();
    if (got != size) {
        std::vector<uint8_t>().swap(buffer);
        return luaL_error(L, "failed to read table from file");
    }
    bool unpacked = pack_unpack(L, buffer.data(), buffer.size());
    std::vector<uint8_t>().swap(buffer);
    if (!unpacked) return luaL_error(L, "%s", lua_tostring(L, -1));
    return 1;
}

int file_tostring(lua_State* L)
{
    lua_pushfstring(L, "file: %s", check_file(L, 1)->path());
    return 1;
}

// Leaves a closed file behind: a finaliser of another object collected in
// the same cycle can still reach this one.
int file_gc(lua_State* L)
{
    check_file(L, 1)->file.reset();
    return 0;
}

const luaL_Reg file_methods[] = {
    {"__gc", file_gc},
    {"__tostring", file_tostring},
    {nullptr, nullptr},
};

const luaL_Reg file_functions[] = {
    {"CanWriteFiles", file_can_write_files},
    {"GetScriptFilePath", lua_guarded<file_get_script_file_path>},
    {"GetPackageFilePath", lua_guarded<file_get_package_file_path>},
    {"IsSystemAccessAllowed", file_is_system_access_allowed},
    {"FindFile", file_find_file},
    {"FindFiles", file_find_files},
    {"CreateFolder", lua_guarded<file_create_folder>},
    {"dofile", lua_guarded<loader_dofile>},
    {"loadfile", lua_guarded<loader_loadfile>},
    {"loadstring", loader_loadstring},
    {"load", loader_load},
    {"require", lua_guarded<loader_require>},
    {"OpenFile", lua_guarded<file_open>},
    {"CloseFile", file_close},
    {"FlushFile", file_flush},
    {"SeekFile", file_seek},
    {"ReadFile", file_read},
    {"WriteFile", file_write},
    {"SaveTable", lua_guarded<file_save_table>},
    {"LoadTable", lua_guarded<file_load_table>},
    {nullptr, nullptr},
};

}  // namespace

void file_register_api(lua_State* L)
{
    register_metatable(L, FILE_TYPE, file_methods);
    loaders_open(L);
    register_globals(L, file_functions);
}
