// Scripts and threads: the global object "zun" with every running mod's
// exports, running and starting script files, requirements, ending scripts
// and threads, making threads and waiting.
//
// zun[mod_name] -> exports table of a running mod
// ImportScript(name)                     (an environment field, no global)
// DontAutoStartScript()
// RequireDependency(mod_name)
// RequireLoaderVersion(version [, exact])
// RequireSystemAccess()
// RequireSync()
// LaunchScript(name) -> script or nothing
// LoadScript(name)
// StartScript(name [, environment]) -> script or nothing
// StartVirtualScript([name,] function) -> script or nothing
// StopCurrentScriptCollection()
// TerminateCurrentScript()
// TerminateScript([script])
// GetCurrentScript() -> script
// GetScriptCollection([script]) -> string
// GetScriptEnvironment([script]) -> table
// GetScriptName([script]) -> string
// GetScriptSharedTable() -> table
// IsScriptRunning(script) -> boolean
// IsScriptZipped([script]) -> false
// CreateThread(function or name, ...) -> thread
// CreateAdvancedThread(type, function or name, ...) -> thread
// TerminateCurrentThread()
// TerminateThread([thread])
// GetThreadName([thread]) -> string or nothing
// IsThreadRunning(thread) -> boolean
// GetThreadWait([thread]) -> number
// Wait(milliseconds)
#include <string>

extern "C" {
#include <lauxlib.h>
}

#include "core/console.h"
#include "core/server.h"
#include "scripting/events.h"
#include "scripting/mods.h"
#include "scripting/runtime.h"
#include "scriptlib/scriptlib.h"

namespace {

constexpr int LOADER_VERSION = 12;
// In bytes, extension included: 27 letters plus ".lua" make 31 and pass, 28 letters fail. Applies
// to ImportScript and LaunchScript, not to LoadScript or StartScript.
constexpr size_t IMPORT_NAME_LIMIT = 31;

Server* server_of(lua_State* L)
{
    Server* server = server_from_lua(L);
    // luaL_error does not return, so callers use the result without a null check. The same holds
    // for need_script and need_thread.
    if (!server || !server->runtime) luaL_error(L, "no ZUN script running");
    return server;
}

ScriptRuntime* runtime_of(lua_State* L)
{
    return server_of(L)->runtime.get();
}

Script* need_script(lua_State* L)
{
    Script* script = runtime_of(L)->current_script;
    if (!script) luaL_error(L, "no ZUN script running");
    return script;
}

ScriptThread* need_thread(lua_State* L)
{
    ScriptThread* thread = runtime_of(L)->current_thread;
    if (!thread) luaL_error(L, "no ZUN thread running");
    return thread;
}

// Raises the nil error of a check that has printed its own message.
int raise_reported(lua_State* L)
{
    lua_pushnil(L);
    return lua_error(L);
}

// The script a getter works on: its argument, or the current script.
Script* script_arg(lua_State* L, int index)
{
    if (lua_isnoneornil(L, index)) return need_script(L);
    // The object holds a pointer to the script, not the script itself. A null pointer or a script
    // already ending is an error, so the getters work on a live one.
    Script* script = *static_cast<Script**>(check_udata(L, index, "script"));
    if (!script || (script->flags & SCRIPT_TERMINATING)) luaL_error(L, "invalid script");
    return script;
}

ScriptThread* thread_arg(lua_State* L, int index)
{
    if (lua_isnoneornil(L, index)) return need_thread(L);
    luaL_checktype(L, index, LUA_TTHREAD);
    // A coroutine without a thread record is refused just like a dead thread.
    ScriptThread* thread = thread_from_coroutine(L, index);
    if (!thread || (thread->flags & THREAD_DEAD)) luaL_error(L, "invalid thread");
    return thread;
}

// The current script's name, else the calling chunk's file name.
std::string script_caller_name(lua_State* L)
{
    ScriptRuntime* runtime = runtime_of(L);
    if (runtime->current_script) return runtime->current_script->name;
    lua_Debug frame;
    // Level 0 is the running C function and level 1 its caller. Lua marks chunks loaded from a
    // file with '@', so "@scripts/a.lua" gives "scripts/a.lua"; other chunks fall through to the
    // fixed text.
    if (lua_getstack(L, 1, &frame) && lua_getinfo(L, "S", &frame) && frame.source[0] == '@') return frame.source + 1;
    return "a script";
}

void print_requirement_failure(lua_State* L, const std::string& text)
{
    Server* server = server_of(L);
    // text follows the name directly, so callers begin it with a space.
    std::string message = script_error_prefix(server, false) + script_caller_name(L) + text;
    console_print(server->console.get(), CONSOLE_ERROR, message.c_str());
}

void push_exports(lua_State* L, ScriptCollection* collection)
{
    // -2 is LUA_NOREF: no table has been made yet. Later calls push the same table from the
    // registry, so scripts of the collection and readers of zun[name] share one object.
    if (collection->exports_ref != -2) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, collection->exports_ref);
        return;
    }
    lua_newtable(L);
    // luaL_ref pops the value it stores; this copy is for the registry and the original stays on
    // the stack for the caller.
    lua_pushvalue(L, -1);
    collection->exports_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

// The "zun" object ---------------------------------------------------------------

// Making the table can run finalisers, whose script code may stop the
// collection: it is pinned meanwhile, and a stop that waited for the pin is
// completed afterwards.
void push_exports_held(lua_State* L, ScriptCollection* collection)
{
    {
        // The inner block ends before the test below, because the count could not be 0 while this
        // pin is still held.
        PinHold hold(collection->pins);
        push_exports(L, collection);
    }
    if ((collection->flags & COLLECTION_TERMINATING) && collection->pins == 0 && !collection->scripts)
        collection_stop(collection, L, true);
}

int zun_proxy_index(lua_State* L)
{
    // lua_type rather than lua_isstring, so a number is not taken for a name; zun[1] reads as nil.
    if (lua_type(L, 2) != LUA_TSTRING) return 0;
    const char* name = lua_tostring(L, 2);
    for (ScriptCollection* c = runtime_of(L)->collections.get(); c; c = c->next.get()) {
        // A collection on its way out is passed over rather than ending the search, so it cannot
        // hide another one of the same name further along.
        if (c->flags & (COLLECTION_STOP_REQUESTED | COLLECTION_DESTROYING)) continue;
        if (text_casecmp(c->name.c_str(), name) != 0) continue;
        // This call may complete a stop of c, so the walk ends here and c is not read again.
        push_exports_held(L, c);
        return 1;
    }
    return 0;
}

int zun_proxy_newindex(lua_State* L)
{
    return luaL_error(L, "attempt to set value in `zun'");
}

// Script files ------------------------------------------------------------------

ModFilePtr open_or_raise(lua_State* L, std::string* name, bool retry)
{
    Server* server = server_of(L);
    ModFilePtr file = mod_file_open(server, nullptr, name->c_str(), "rb", nullptr);
    // "main.lua" is tried again as "main.lur" and "MAIN.LUA" as "MAIN.LUR". The change is made in
    // the caller's string, so the script later runs under the name that was opened.
    if (!file && retry && !name->empty() && (name->back() == 'a' || name->back() == 'A')) {
        name->back() = name->back() == 'a' ? 'r' : 'R';
        file = mod_file_open(server, nullptr, name->c_str(), "rb", nullptr);
    }
    if (!file) luaL_error(L, "%s: %s", mod_file_strerror(), name->c_str());
    return file;
}

// ImportScript and LaunchScript: a short name, with a ".lur" fall-back for ".lua".
ModFilePtr script_open_import_file(lua_State* L, int index, std::string* name)
{
    // The strict type test also refuses numbers, which lua_tolstring would otherwise turn into
    // strings in place.
    luaL_checktype(L, index, LUA_TSTRING);
    size_t length;
    const char* given = lua_tolstring(L, index, &length);
    if (length > IMPORT_NAME_LIMIT) luaL_argerror(L, index, "script name is too long");
    *name = given;
    return open_or_raise(L, name, true);
}

ModFilePtr script_open_arg_file(lua_State* L, int index, std::string* name)
{
    luaL_checktype(L, index, LUA_TSTRING);
    *name = lua_tostring(L, index);
    return open_or_raise(L, name, false);
}

int run_file_in_env(lua_State* L, ModFile* file, const std::string& name)
{
    // lua_error raises whatever is on top of the stack, so script_run_file_in_env has to leave its
    // error value there when it returns false.
    if (!script_run_file_in_env(runtime_of(L), file, name.c_str(), L)) return lua_error(L);
    return 0;
}

int ImportScript(lua_State* L)
{
    // Checked before the file is opened, so a call from outside a script fails without touching
    // the disk.
    need_script(L);
    std::string name;
    ModFilePtr file = script_open_import_file(L, 1, &name);
    return run_file_in_env(L, file.get(), name);
}

// Differs from ImportScript in how the name is taken: no length limit and no second try with
// ".lur".
int LoadScript(lua_State* L)
{
    need_script(L);
    std::string name;
    ModFilePtr file = script_open_arg_file(L, 1, &name);
    return run_file_in_env(L, file.get(), name);
}

// Starts a script in the current collection; the stack holds what
// script_start wants on its top.
int start_and_report(lua_State* L, bool given_table, ModFile* file, const std::string& name)
{
    ScriptRuntime* runtime = runtime_of(L);
    bool destroyed = false;
    // Three outcomes follow: a script, whose object is returned; no script with destroyed set,
    // which returns nothing; and neither, where the value on top of the stack is raised as the
    // error.
    Script* script = script_start(runtime->current_collection, false, given_table, file, name.c_str(), L, &destroyed);
    if (script) {
        // Making the object can run finalisers that end the new script: the
        // context holds it until the object is made.
        ScriptContext saved;
        runtime_enter_script(runtime, script, &saved);
        script_push_object(L, script);
        // Restores the context that runtime_enter_script put into saved; the two calls have to
        // stay paired, or the caller would go on as the new script.
        runtime_leave_script(runtime, saved, L);
        return 1;
    }
    if (destroyed) return 0;
    return lua_error(L);
}

int LaunchScript(lua_State* L)
{
    need_script(L);
    std::string name;
    ModFilePtr file = script_open_import_file(L, 1, &name);
    // Drops extra arguments so that the name is on top when script_start runs.
    lua_settop(L, 1);
    return start_and_report(L, false, file.get(), name);
}

int StartScript(lua_State* L)
{
    // Counts arguments instead of testing for nil, so StartScript("a.lua", nil) fails the table
    // check rather than running without an environment.
    bool given_table = lua_gettop(L) > 1;
    if (given_table) luaL_checktype(L, 2, LUA_TTABLE);
    need_script(L);
    std::string name;
    ModFilePtr file = script_open_arg_file(L, 1, &name);
    // Leaves the table on top if one was given, else the name, matching what given_table tells
    // script_start.
    lua_settop(L, given_table ? 2 : 1);
    return start_and_report(L, given_table, file.get(), name);
}

int StartVirtualScript(lua_State* L)
{
    std::string name = "virtual";
    if (lua_gettop(L) < 2) {
        // A lone string is a name whose function was forgotten: the error then points at argument
        // 2 instead of complaining about argument 1.
        if (lua_type(L, 1) == LUA_TSTRING) luaL_checktype(L, 2, LUA_TFUNCTION);
        luaL_checktype(L, 1, LUA_TFUNCTION);
    } else {
        luaL_checktype(L, 1, LUA_TSTRING);
        luaL_checktype(L, 2, LUA_TFUNCTION);
        name = lua_tostring(L, 1);
        // Extra arguments go, so that the function is on top. With a single argument it already
        // is.
        lua_settop(L, 2);
    }
    need_script(L);
    // No file is passed; the function on the stack takes its place.
    return start_and_report(L, false, nullptr, name);
}

// Requirements and the current collection ----------------------------------------

int RequireSystemAccess(lua_State* L)
{
    if (server_of(L)->flags & SERVER_SYSTEM_ACCESS) return 0;
    print_requirement_failure(L, " requires system access (check ZUN config)");
    return raise_reported(L);
}

int RequireSync(lua_State* L)
{
    if (server_of(L)->flags & SERVER_USE_SYNC) return 0;
    print_requirement_failure(L, " requires sync (see ZUN config)");
    return raise_reported(L);
}

int RequireLoaderVersion(lua_State* L)
{
    int version = check_int32(L, 1);
    bool exact = lua_toboolean(L, 2);
    // With LOADER_VERSION 12, RequireLoaderVersion(10) passes and 13 fails.
    // RequireLoaderVersion(10, true) fails as well, since exact accepts 12 alone.
    if (exact ? version == LOADER_VERSION : version <= LOADER_VERSION) return 0;
    // For (10, true) the text reads " requires ZUN 10 (running ZUN 12, script not backwards
    // compatible)".
    std::string text = " requires ZUN " + std::to_string(version) + " (running ZUN " + std::to_string(LOADER_VERSION) +
                       (exact ? ", script not backwards compatible)" : ")");
    print_requirement_failure(L, text);
    return raise_reported(L);
}

int RequireDependency(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    need_script(L);
    Server* server = server_of(L);
    ScriptCollection* collection = server->runtime->current_collection;
    // The mod is started on behalf of the current collection. The name stays valid during the call
    // because its string remains at index 1 of the stack.
    if (!server->mods || !mod_start_dependency(server->mods.get(), collection, lua_tostring(L, 1)))
        return raise_reported(L);
    return 0;
}

int DontAutoStartScript(lua_State* L)
{
    // Raises only while the script is being started automatically; a script started in another way
    // carries on past this call.
    if (need_script(L)->flags & SCRIPT_AUTO_STARTING) return raise_reported(L);
    return 0;
}

int StopCurrentScriptCollection(lua_State* L)
{
    need_script(L);
    Server* server = server_of(L);
    if (!server->mods || !mod_stop_collection(server->mods.get(), server->runtime->current_collection))
        return luaL_error(L, "failed to stop current script collection");
    return 0;
}

// Ending scripts and threads ----------------------------------------------------------

int TerminateCurrentScript(lua_State* L)
{
    script_terminate(need_script(L), L, true);
    return 0;
}

int TerminateScript(lua_State* L)
{
    // Nil counts as no argument, so a variable that was never set ends the calling script.
    if (lua_isnoneornil(L, 1)) {
        script_terminate(need_script(L), L, true);
        return 0;
    }
    // An object whose script pointer is null is ignored without an error, unlike in the getters,
    // which go through script_arg.
    if (Script* script = *static_cast<Script**>(check_udata(L, 1, "script"))) script_terminate(script, L, true);
    return 0;
}

int TerminateCurrentThread(lua_State* L)
{
    thread_terminate(need_thread(L), L, true);
    return 0;
}

int TerminateThread(lua_State* L)
{
    // A current script is needed even when the thread is given.
    need_script(L);
    if (lua_isnoneornil(L, 1)) {
        thread_terminate(need_thread(L), L, true);
        return 0;
    }
    luaL_checktype(L, 1, LUA_TTHREAD);
    // A coroutine that has no thread record is left alone without an error.
    if (ScriptThread* thread = thread_from_coroutine(L, 1)) thread_terminate(thread, L, true);
    return 0;
}

// Threads -----------------------------------------------------------------------------

// Makes a thread of the function (or global name) at p with the values after
// it as arguments. With script_current a name is looked up in the script's
// environment; a name that holds no function only draws a warning.
int thread_create_from_args(lua_State* L, Script* script, bool script_current, int category, int p)
{
    std::string name;
    bool named = false;
    // Without a current script a name is not looked up: a string then fails the function check in
    // the else branch.
    if (script_current && lua_type(L, p) == LUA_TSTRING) {
        name = lua_tostring(L, p);
        named = true;
        script_push_environment(L, script);
        if (!lua_istable(L, -1)) return luaL_error(L, "lost script environment");
        lua_getfield(L, -1, name.c_str());
        if (!lua_isfunction(L, -1)) {
            Server* server = server_of(L);
            std::string message = script_error_prefix(server, true) + script->name + " tried to create a thread using \"" +
                                  name + "\", which is not a function.";
            console_print(server->console.get(), CONSOLE_WARNING, message.c_str());
            return 0;
        }
        // lua_replace pops the function into the name's slot and lua_pop removes the environment,
        // so the arguments are on top again. CreateThread("f", 5, 6) goes from "f", 5, 6 to the
        // function, 5, 6.
        lua_replace(L, p);
        lua_pop(L, 1);
    } else {
        luaL_checktype(L, p, LUA_TFUNCTION);
    }
    // A C function passes the checks above, so it is turned away here.
    if (lua_iscfunction(L, p)) luaL_typerror(L, p, "lua function");
    // For three values with p = 1 this gives 2 arguments; CreateAdvancedThread has its type at 1
    // and therefore passes p = 2.
    int n = lua_gettop(L) - p;
    // A thread made from a function value gets no name. On success the value on top of the stack
    // is what the script receives.
    if (!thread_create(script, L, n, category, 0, named ? name.c_str() : nullptr))
        return luaL_error(L, "failed to create thread");
    return 1;
}

int CreateThread(lua_State* L)
{
    return thread_create_from_args(L, need_script(L), true, THREAD_GAME, 1);
}

// The category of a thread type name, or -1.
int thread_type_category(const char* type)
{
    // Tries the name of each category in turn, the index being the category. "GAME2" is a second
    // name for THREAD_POST_GAME.
    for (int category = 0; category < THREAD_CATEGORY_COUNT; category++)
        if (text_equal_upper(type, thread_category_name(category))) return category;
    if (text_equal_upper(type, "GAME2")) return THREAD_POST_GAME;
    return -1;
}

int CreateAdvancedThread(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    int category = thread_type_category(lua_tostring(L, 1));
    if (category < 0) luaL_argerror(L, 1, "unknown thread type");
    ScriptRuntime* runtime = runtime_of(L);
    Script* script = runtime->current_script;
    bool script_current = script != nullptr;
    // Outside a script the thread is attached to the runtime's scriptless record. script_current
    // stays false, so such a caller has to pass a function and not a name.
    if (!script) script = runtime_get_scriptless(runtime);
    if (!script) return luaL_error(L, "failed to create thread");
    return thread_create_from_args(L, script, script_current, category, 2);
}

int Wait(lua_State* L)
{
    ScriptThread* thread = need_thread(L);
    // Start and length are kept on the thread record rather than passed through the yield, which
    // hands over no values.
    thread->wait_start = server_now();
    // lua_tonumber gives 0 for a missing or non-numeric argument, so Wait() stores a wait of 0 and
    // still yields.
    thread->wait_ms = static_cast<uint32_t>(number_to<int64_t>(lua_tonumber(L, 1)));
    // lua_yield has to be the return expression of a C function; nothing placed after it would
    // run.
    return lua_yield(L, 0);
}

int IsThreadRunning(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTHREAD);
    ScriptThread* thread = thread_from_coroutine(L, 1);
    // A dead thread or a coroutine without a record answers false, where thread_arg would raise an
    // error.
    lua_pushboolean(L, thread && !(thread->flags & THREAD_DEAD));
    return 1;
}

// Pushes a copy of a record's text: pushing runs the collector before it
// reads the text, and a finaliser may end the record that holds it.
void push_copy(lua_State* L, std::string text)
{
    lua_pushlstring(L, text.data(), text.size());
}

int GetThreadName(lua_State* L)
{
    const char* name = thread_name(thread_arg(L, 1));
    // A thread without a name returns no value at all.
    if (!name) return 0;
    push_copy(L, name);
    return 1;
}

int GetThreadWait(lua_State* L)
{
    // The full length of the wait as it was last set, not the time left.
    lua_pushnumber(L, static_cast<lua_Number>(thread_arg(L, 1)->wait_ms));
    return 1;
}

// Questions and handles ----------------------------------------------------------------

int GetCurrentScript(lua_State* L)
{
    script_push_object(L, need_script(L));
    return 1;
}

int GetScriptName(lua_State* L)
{
    // The name becomes a std::string parameter before push_copy pushes anything, which is what
    // makes the copy independent of the script record.
    push_copy(L, script_arg(L, 1)->name);
    return 1;
}

int GetScriptCollection(lua_State* L)
{
    push_copy(L, script_arg(L, 1)->collection->name);
    return 1;
}

int GetScriptEnvironment(lua_State* L)
{
    script_push_environment(L, script_arg(L, 1));
    if (!lua_istable(L, -1)) return luaL_error(L, "lost script environment");
    return 1;
}

int IsScriptZipped(lua_State* L)
{
    // Called for its check alone: an invalid script is still an error although the answer does not
    // depend on it.
    script_arg(L, 1);
    lua_pushboolean(L, 0);
    return 1;
}

int IsScriptRunning(lua_State* L)
{
    Script* script = *static_cast<Script**>(check_udata(L, 1, "script"));
    // The object of an ended script is a valid argument here and gives false; the argument itself
    // cannot be left out.
    lua_pushboolean(L, script && !(script->flags & SCRIPT_TERMINATING));
    return 1;
}

int GetScriptSharedTable(lua_State* L)
{
    ScriptCollection* collection = need_script(L)->collection;
    // The collection's address is the registry key, so its scripts get the same table and other
    // collections a different one. The table is made at the first call.
    lua_pushlightuserdata(L, collection);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) return 1;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushlightuserdata(L, collection);
    // Copies the table from below the key. lua_rawset pops key and copy, which leaves the original
    // on top as the result.
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 1;
}

// Every new script's environment gets "exports" and "ImportScript".
int script_on_created(lua_State* L, void*, uintptr_t argument)
{
    // The hook passes its argument as an integer that carries the script pointer.
    auto* script = reinterpret_cast<Script*>(argument);
    lua_pushstring(L, "exports");
    push_exports(L, script->collection);
    // Index -3 is the environment table, which has to be on top of the stack when the hook is
    // called; lua_rawset pops key and value, so it is on top again for the next field.
    lua_rawset(L, -3);
    lua_pushstring(L, "ImportScript");
    lua_pushcfunction(L, ImportScript);
    lua_rawset(L, -3);
    return 0;
}

void register_zun_object(lua_State* L)
{
    // A userdata has no fields of its own, so reads and writes from scripts reach the two
    // metamethods, while a table would skip __newindex for keys it already holds. Neither
    // metamethod reads the 4 bytes.
    lua_newuserdata(L, 4);
    lua_newtable(L);
    lua_pushcfunction(L, zun_proxy_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, zun_proxy_newindex);
    lua_setfield(L, -2, "__newindex");
    // Pops the metatable, leaving the userdata on top for lua_setglobal.
    lua_setmetatable(L, -2);
    lua_setglobal(L, "zun");
}

// The names become globals through register_globals; the null pair marks the end of the list.
const luaL_Reg script_functions[] = {
    {"DontAutoStartScript", DontAutoStartScript},
    {"RequireDependency", RequireDependency},
    {"RequireLoaderVersion", RequireLoaderVersion},
    {"RequireSystemAccess", RequireSystemAccess},
    {"RequireSync", RequireSync},
    {"LaunchScript", LaunchScript},
    {"LoadScript", LoadScript},
    {"StartScript", StartScript},
    {"StartVirtualScript", StartVirtualScript},
    {"StopCurrentScriptCollection", StopCurrentScriptCollection},
    {"TerminateCurrentScript", TerminateCurrentScript},
    {"TerminateScript", TerminateScript},
    {"GetCurrentScript", GetCurrentScript},
    {"GetScriptCollection", GetScriptCollection},
    {"GetScriptEnvironment", GetScriptEnvironment},
    {"GetScriptName", GetScriptName},
    {"GetScriptSharedTable", GetScriptSharedTable},
    {"IsScriptRunning", IsScriptRunning},
    {"IsScriptZipped", IsScriptZipped},
    {"CreateThread", CreateThread},
    {"CreateAdvancedThread", CreateAdvancedThread},
    {"TerminateCurrentThread", TerminateCurrentThread},
    {"TerminateThread", TerminateThread},
    {"GetThreadName", GetThreadName},
    {"IsThreadRunning", IsThreadRunning},
    {"GetThreadWait", GetThreadWait},
    {"Wait", Wait},
    {nullptr, nullptr},
};

}  // namespace

void script_register_api(lua_State* L)
{
    Server* server = server_from_lua(L);
    // Without a server or its events the hook is not added, and new environments then get neither
    // "exports" nor "ImportScript" from here; the globals are registered all the same.
    if (server && server->events) event_add_hook(server->events.get(), HOOK_SCRIPT_CREATED, script_on_created, nullptr);
    register_zun_object(L);
    register_globals(L, script_functions);
}
