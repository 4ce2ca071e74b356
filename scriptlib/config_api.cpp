// Configuration objects: a mod's own configuration and the files scripts load.
//
// LoadConfigFile(path) -> config
// GetScriptConfig() -> config
// IsConfigMissing(config) -> boolean
// GetConfigValue(config, key [, default]) -> value | default
// GetConfigNumber(config, key [, default]) -> number | default
// GetConfigBoolean(config, key [, default]) -> boolean | default
// GetConfigString(config, key [, default]) -> string | default
// GetConfigStrings(config, key [, defaults...]) -> string, ... | defaults...
// AllConfigValues(config, key) -> iterator over every value
// AllConfigStrings(config, key) -> iterator over every unquoted value
// tostring(config) -> "config: name" | "missing config" | "invalid config"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/config.h"
#include "core/server.h"
#include "scripting/events.h"
#include "scripting/mods.h"
#include "scripting/runtime.h"
#include "scriptlib/guard.h"
#include "scriptlib/scriptlib.h"

namespace {

constexpr const char* CONFIG_TYPE = "config";

enum ConfigStatus { CONFIG_STATUS_INVALID = 0, CONFIG_STATUS_MISSING = 1 };

// The block of a "config" userdata; the name follows it inline.
struct ConfigObject {
    Config* config = nullptr;  // null: missing or invalid, as status says
    int status = CONFIG_STATUS_MISSING;
    std::unique_ptr<Config> owned;  // set when the object loaded config itself

    const char* name() const { return reinterpret_cast<const char*>(this + 1); }
};

ConfigObject* push_config_object(lua_State* L, const char* name)
{
    size_t length = strlen(name);
    void* block = lua_newuserdata(L, sizeof(ConfigObject) + length + 1);
    auto* object = new (block) ConfigObject();
    memcpy(reinterpret_cast<char*>(object + 1), name, length + 1);
    luaL_getmetatable(L, CONFIG_TYPE);
    lua_setmetatable(L, -2);
    return object;
}

ConfigObject* check_config(lua_State* L, int index)
{
    return static_cast<ConfigObject*>(check_udata(L, index, CONFIG_TYPE));
}

// The config object at index, or null; never raises.
ConfigObject* to_config(lua_State* L, int index)
{
    return static_cast<ConfigObject*>(test_udata(L, index, CONFIG_TYPE));
}

const char* check_key(lua_State* L, int index)
{
    luaL_checktype(L, index, LUA_TSTRING);
    return lua_tostring(L, index);
}

// Pushing may run finalisers, and their script code can reuse the scratch
// buffer of an unquoted value or end the Config a value lies in: the value is
// copied out before the interpreter sees it.
void push_value_copy(lua_State* L, const char* value)
{
    std::string copy(value);
    lua_pushlstring(L, copy.data(), copy.size());
}

// The getters' answer when there is no value: argument 3 as given, or nothing.
int push_default(lua_State* L)
{
    if (lua_gettop(L) < 3) return 0;
    lua_pushvalue(L, 3);
    return 1;
}

Mod* current_mod(lua_State* L)
{
    ScriptRuntime* runtime = server_from_lua(L)->runtime.get();
    ScriptCollection* collection = runtime ? runtime->current_collection : nullptr;
    return collection ? collection->mod : nullptr;
}

int config_load_file(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    size_t length;
    const char* path = lua_tolstring(L, 1, &length);
    ConfigObject* object = push_config_object(L, path);
    object->status = CONFIG_STATUS_MISSING;
    // A NUL would cut the path short before the sandbox sees it.
    if (strlen(path) != length) return 1;
    int code = CONFIG_UNREADABLE;
    try {
        object->owned = config_parse(server_from_lua(L), nullptr, path, &code);
    } catch (const std::bad_alloc&) {
        code = CONFIG_NO_MEMORY;
    }
    if (object->owned) {
        object->config = object->owned.get();
        return 1;
    }
    if (code == CONFIG_NO_MEMORY) return luaL_error(L, "failed to load config");
    object->status = code == CONFIG_NO_PAIR ? CONFIG_STATUS_INVALID : CONFIG_STATUS_MISSING;
    return 1;
}

int config_get_script_config(lua_State* L)
{
    Mod* mod = current_mod(L);
    if (mod && mod->config_object_ref != -2) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, mod->config_object_ref);
        return 1;
    }
    if (!mod || !mod->running_config) {
        push_config_object(L, "");
        return 1;
    }
    ConfigObject* object = push_config_object(L, mod->running_config_name ? mod->running_config_name : "");
    // A finaliser run by that allocation may have made the mod's object
    // already; a second one would outlive the copy it points at.
    if (mod->config_object_ref != -2) {
        lua_pop(L, 1);
        lua_rawgeti(L, LUA_REGISTRYINDEX, mod->config_object_ref);
        return 1;
    }
    object->config = mod->running_config.get();
    lua_pushvalue(L, -1);
    mod->config_object_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 1;
}

int config_is_missing(lua_State* L)
{
    ConfigObject* object = check_config(L, 1);
    lua_pushboolean(L, !object->config && object->status == CONFIG_STATUS_MISSING);
    return 1;
}

int config_get_value(lua_State* L)
{
    ConfigObject* object = check_config(L, 1);
    const char* value = config_get(object->config, check_key(L, 2), 0);
    if (!value) return push_default(L);
    push_value_copy(L, value);
    return 1;
}

// A value that begins with a digit: a fraction when '.' follows the leading
// digits, else a 32-bit integer in the base its prefix names.
lua_Number config_value_number(const char* value)
{
    const char* after_digits = value;
    while (isdigit(static_cast<unsigned char>(*after_digits))) after_digits++;
    if (*after_digits == '.') return strtof(value, nullptr);
    errno = 0;
    long long integer = strtoll(value, nullptr, 0);
    if (errno == ERANGE || integer > INT32_MAX) integer = INT32_MAX;
    return static_cast<lua_Number>(integer);
}

int config_get_number(lua_State* L)
{
    ConfigObject* object = check_config(L, 1);
    const char* value = config_get(object->config, check_key(L, 2), 0);
    if (!value || !isdigit(static_cast<unsigned char>(value[0]))) return push_default(L);
    lua_pushnumber(L, config_value_number(value));
    return 1;
}

int config_get_boolean(lua_State* L)
{
    ConfigObject* object = check_config(L, 1);
    const char* key = check_key(L, 2);
    if (!config_get(object->config, key, 0)) return push_default(L);
    lua_pushboolean(L, config_get_bool(object->config, key, 0));
    return 1;
}

int config_get_string_value(lua_State* L)
{
    ConfigObject* object = check_config(L, 1);
    const char* value = config_get_string(object->config, check_key(L, 2), 0);
    if (!value) return push_default(L);
    push_value_copy(L, value);
    return 1;
}

bool is_blank(char c)
{
    return isspace(static_cast<unsigned char>(c));
}

// The first value without double quotes, cut at every comma; blanks after a
// comma are skipped, an empty last piece is dropped.
int config_get_strings(lua_State* L)
{
    ConfigObject* object = check_config(L, 1);
    const char* value = config_get(object->config, check_key(L, 2), 0);
    if (!value) return lua_gettop(L) - 2;
    std::string text;
    try {
        for (const char* c = value; *c; c++)
            if (*c != '"') text += *c;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    int count = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        size_t end = comma == std::string::npos ? text.size() : comma;
        if (comma == std::string::npos && end == start) break;
        luaL_checkstack(L, 1, "too many config strings");
        lua_pushlstring(L, text.data() + start, end - start);
        count++;
        if (comma == std::string::npos) break;
        start = comma + 1;
        while (start < text.size() && is_blank(text[start])) start++;
    }
    return count;
}

using ConfigLookup = const char* (*)(Config*, const char*, unsigned);

const char* lookup_value(Config* config, const char* key, unsigned index)
{
    return config_get(config, key, index);
}

template <ConfigLookup Lookup>
int config_iterate(lua_State* L)
{
    ConfigObject* object = to_config(L, lua_upvalueindex(1));
    if (!object || lua_type(L, lua_upvalueindex(2)) != LUA_TSTRING) return luaL_error(L, "corrupted iterator");
    unsigned index = number_to<unsigned>(lua_tonumber(L, lua_upvalueindex(3)));
    const char* value = Lookup(object->config, lua_tostring(L, lua_upvalueindex(2)), index);
    if (!value) return 0;
    push_value_copy(L, value);
    lua_pushnumber(L, static_cast<lua_Number>(index + 1));
    lua_replace(L, lua_upvalueindex(3));
    return 1;
}

int config_iter_values(lua_State* L) { return config_iterate<lookup_value>(L); }
int config_iter_strings(lua_State* L) { return config_iterate<config_get_string>(L); }

int push_iterator(lua_State* L, lua_CFunction iterator)
{
    check_config(L, 1);
    check_key(L, 2);
    lua_settop(L, 2);
    lua_pushnumber(L, 0);
    lua_pushcclosure(L, iterator, 3);
    return 1;
}

int config_all_values(lua_State* L) { return push_iterator(L, lua_guarded<config_iter_values>); }
int config_all_strings(lua_State* L) { return push_iterator(L, lua_guarded<config_iter_strings>); }

int config_tostring(lua_State* L)
{
    ConfigObject* object = check_config(L, 1);
    if (object->config) lua_pushfstring(L, "config: %s", object->name());
    else lua_pushstring(L, object->status == CONFIG_STATUS_MISSING ? "missing config" : "invalid config");
    return 1;
}

// Leaves a valid missing object behind: a finaliser of another object
// collected in the same cycle can still reach this one.
int config_gc(lua_State* L)
{
    ConfigObject* object = check_config(L, 1);
    object->config = nullptr;
    object->status = CONFIG_STATUS_MISSING;
    object->owned.reset();
    return 0;
}

// A mod's object turns missing when its collection ends, before the mod
// manager frees the configuration copy the object points at.
int config_on_collection_destroyed(lua_State* L, void*, uintptr_t argument)
{
    auto* collection = reinterpret_cast<ScriptCollection*>(argument);
    Mod* mod = collection ? collection->mod : nullptr;
    if (!mod || mod->config_object_ref == -2) return 0;
    lua_rawgeti(L, LUA_REGISTRYINDEX, mod->config_object_ref);
    if (ConfigObject* object = to_config(L, -1)) {
        object->config = nullptr;
        object->status = CONFIG_STATUS_MISSING;
    }
    lua_pop(L, 1);
    luaL_unref(L, LUA_REGISTRYINDEX, mod->config_object_ref);
    mod->config_object_ref = -2;
    return 0;
}

const luaL_Reg config_methods[] = {
    {"__gc", config_gc},
    {"__tostring", lua_guarded<config_tostring>},
    {nullptr, nullptr},
};

const luaL_Reg config_functions[] = {
    {"LoadConfigFile", lua_guarded<config_load_file>},
    {"GetScriptConfig", lua_guarded<config_get_script_config>},
    {"IsConfigMissing", config_is_missing},
    {"GetConfigValue", lua_guarded<config_get_value>},
    {"GetConfigNumber", config_get_number},
    {"GetConfigBoolean", config_get_boolean},
    {"GetConfigString", lua_guarded<config_get_string_value>},
    {"GetConfigStrings", config_get_strings},
    {"AllConfigValues", config_all_values},
    {"AllConfigStrings", config_all_strings},
    {nullptr, nullptr},
};

}  // namespace

void config_register_api(lua_State* L)
{
    Server* server = server_from_lua(L);
    if (server && server->events)
        event_add_hook(server->events.get(), HOOK_COLLECTION_DESTROYED, config_on_collection_destroyed, nullptr);
    register_metatable(L, CONFIG_TYPE, config_methods);
    register_globals(L, config_functions);
}
