// Runtime records, the current context with its pins, and the order in which
// collections, scripts and threads are taken apart.
#include "scripting/runtime.h"

#include <new>

extern "C" {
#include <lauxlib.h>
}

#include "core/console.h"
#include "core/server.h"
#include "scripting/events.h"
#include "scripting/linked_list.h"

// Keeps collections, scripts and threads in owning linked lists and decides when each record may
// be freed. Entering a context pins its records; restoring the saved one drops those pins and
// completes ends that were put off while they were held. A stop runs downwards from collection to
// scripts, and destruction climbs back: the last thread takes a terminating script with it, the
// last script a terminating collection. Registry entries keyed by a record's address tie it to its
// Lua values; a full destruction clears them, while one that is not full makes no interpreter
// call.
static const char* const category_names[THREAD_CATEGORY_COUNT] = {
    "PRE_GAME", "GAME", "POST_GAME", "SYSTEM", "DRAWING", "POST_WORLD", "PRE_FADE",
};

const char* thread_category_name(int category)
{
    if (category < 0 || category >= THREAD_CATEGORY_COUNT) return "";
    return category_names[category];
}

const char* thread_name(const ScriptThread* thread)
{
    return (thread->flags & THREAD_NAMED) ? thread->name.c_str() : nullptr;
}

ScriptRuntime* runtime_from_lua(lua_State* L)
{
    Server* server = server_from_lua(L);
    return server ? server->runtime.get() : nullptr;
}

// registry[key] = nil
static void registry_clear(lua_State* L, const void* key)
{
    // The key is the record's address. Left in place, the entry would be found again by a later
    // record allocated at the same address.
    lua_pushlightuserdata(L, const_cast<void*>(key));
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

static void run_hooks(lua_State* L, int list, const void* record)
{
    Server* server = server_from_lua(L);
    if (server && server->events)
        event_run_hooks(server->events.get(), L, list, reinterpret_cast<uintptr_t>(record));
}

// Scriptless ---------------------------------------------------------------

static ScriptCollection* find_scriptless_collection(ScriptRuntime* runtime)
{
    // A scriptless collection that is already stopping is passed over, so the caller makes a new
    // one. The mod test keeps a mod that happens to be named "scriptless" from matching.
    for (ScriptCollection* c = runtime->collections.get(); c; c = c->next.get())
        if (!c->mod && c->name == "scriptless" && !(c->flags & (COLLECTION_STOP_REQUESTED | COLLECTION_DESTROYING)))
            return c;
    return nullptr;
}

// The script of code that runs outside every mod; its environment is the
// global table itself.
static Script* make_scriptless_script(ScriptRuntime* runtime, lua_State* L)
{
    ScriptCollection* collection = find_scriptless_collection(runtime);
    if (!collection) collection = collection_create(runtime, "scriptless", nullptr);
    if (!collection) return nullptr;
    std::unique_ptr<Script> script;
    try {
        script = std::make_unique<Script>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    script->collection = collection;
    script->flags = SCRIPT_VIRTUAL;
    Script* made = script.get();
    list_append(collection->scripts, std::move(script));
    // The same registry entry that script_push_environment reads for ordinary scripts.
    // SCRIPT_VIRTUAL above keeps thread_start_function from taking a global function such as
    // "main" for this script's own.
    lua_pushlightuserdata(L, made);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_rawset(L, LUA_REGISTRYINDEX);
    runtime->scriptless = made;
    return made;
}

static void report_finaliser_error(lua_State* L);

std::unique_ptr<ScriptRuntime> runtime_create(Server* server)
{
    std::unique_ptr<ScriptRuntime> runtime;
    try {
        runtime = std::make_unique<ScriptRuntime>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    runtime->server = server;
    luai_gcerror_hook = report_finaliser_error;
    if (!make_scriptless_script(runtime.get(), server->lua)) return nullptr;
    return runtime;
}

// Each call unlinks the head collection, which moves the loop on. The null interpreter pointer and
// full = false also mean that registry entries are left as they are.
ScriptRuntime::~ScriptRuntime()
{
    while (collections) collection_destroy(collections.get(), nullptr, false);
}

Script* runtime_get_scriptless(ScriptRuntime* runtime)
{
    if (runtime->scriptless) return runtime->scriptless;
    return make_scriptless_script(runtime, runtime->server->lua);
}

// Context ----------------------------------------------------------------------

void runtime_enter_script(ScriptRuntime* runtime, Script* script, ScriptContext* saved)
{
    *saved = {runtime->current_collection, runtime->current_script, runtime->current_thread};
    // A null script gives an empty context that pins nothing. The saved records keep the pins of
    // their own entry, so each entry needs one matching restore, in reverse order.
    runtime->current_collection = script ? script->collection : nullptr;
    runtime->current_script = script;
    runtime->current_thread = nullptr;
    if (runtime->current_collection) runtime->current_collection->pins++;
    if (script) script->pins++;
}

int runtime_restore_context(ScriptRuntime* runtime, const ScriptContext& saved, lua_State* L)
{
    // Works from the innermost record outwards. Each step makes the saved record current before it
    // completes a deferred end, so code run by that end does not find the ended record current.
    // The pins still held on script and collection keep them alive through the thread's step. If a
    // dead thread was the last of a terminating script, itself the last of a terminating
    // collection, and no other pins remain, the steps add 1 + 1 + 1 and the result is 3.
    int destroyed = 0;
    if (ScriptThread* left = runtime->current_thread) {
        left->pins--;
        runtime->current_thread = saved.thread;
        if (left->flags & THREAD_DEAD) destroyed += thread_terminate(left, L, true);
    } else {
        runtime->current_thread = saved.thread;
    }
    if (Script* left = runtime->current_script) {
        left->pins--;
        runtime->current_script = saved.script;
        if (left->flags & SCRIPT_TERMINATING) destroyed += script_terminate(left, L, true);
    } else {
        runtime->current_script = saved.script;
    }
    if (ScriptCollection* left = runtime->current_collection) {
        left->pins--;
        runtime->current_collection = saved.collection;
        if (left->flags & COLLECTION_TERMINATING) destroyed += collection_stop(left, L, true);
    } else {
        runtime->current_collection = saved.collection;
    }
    return destroyed;
}

int runtime_leave_script(ScriptRuntime* runtime, const ScriptContext& saved, lua_State* L)
{
    return runtime_restore_context(runtime, saved, L);
}

// Collections ------------------------------------------------------------------

ScriptCollection* collection_create(ScriptRuntime* runtime, const char* name, Mod* mod)
{
    std::unique_ptr<ScriptCollection> collection;
    try {
        collection = std::make_unique<ScriptCollection>();
        collection->name = name;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    collection->runtime = runtime;
    collection->mod = mod;
    ScriptCollection* made = collection.get();
    list_append(runtime->collections, std::move(collection));
    return made;
}

// The first script that no stop has reached yet. Looked up afresh after every
// termination: "ScriptShutdown" handlers may destroy any later script.
static Script* next_script_to_stop(ScriptCollection* collection)
{
    // A script that script_terminate has handled is either gone or marked with one of these flags,
    // which is what ends the loop in collection_stop.
    for (Script* script = collection->scripts.get(); script; script = script->next.get())
        if (!(script->flags & (SCRIPT_TERMINATING | SCRIPT_DESTROYING))) return script;
    return nullptr;
}

// Moves the head onto the front of the new list until none is left: A, B, C gives A, then B, A,
// then C, B, A. The rest is taken over before first->next is overwritten, or it would be freed.
static void reverse_scripts(ScriptCollection* collection)
{
    std::unique_ptr<Script> reversed;
    while (collection->scripts) {
        std::unique_ptr<Script> first = std::move(collection->scripts);
        collection->scripts = std::move(first->next);
        first->next = std::move(reversed);
        reversed = std::move(first);
    }
    collection->scripts = std::move(reversed);
}

int collection_stop(ScriptCollection* collection, lua_State* L, bool cleanup)
{
    if (collection->flags & COLLECTION_DESTROYING) return 0;
    // A stop already under way (a nested request from its own handlers) only
    // lets the outer one finish.
    bool first_request = !(collection->flags & (COLLECTION_TERMINATING | COLLECTION_STOP_REQUESTED));
    if (first_request) {
        collection->flags |= COLLECTION_STOP_REQUESTED;
        if (collection->scripts) {
            // Scripts stop in the reverse of their start order. The pin taken next keeps
            // script_destroy from destroying the collection with its last script while the loop
            // still reads it.
            reverse_scripts(collection);
            collection->pins++;
            while (Script* script = next_script_to_stop(collection)) script_terminate(script, L, cleanup);
            collection->pins--;
        }
    }
    // Scripts outlive the loop while a pin or a "MissionCleanup" thread holds them. The mark hands
    // the end over to script_destroy, or to runtime_restore_context when the last pin drops.
    if (collection->pins > 0 || collection->scripts) {
        collection->flags |= COLLECTION_TERMINATING;
        return 0;
    }
    collection_destroy(collection, L, true);
    return 1;
}

void collection_destroy(ScriptCollection* collection, lua_State* L, bool full)
{
    ScriptRuntime* runtime = collection->runtime;
    // With this mark gone, script_destroy below does not call back here when the last script
    // leaves.
    collection->flags &= ~COLLECTION_TERMINATING;
    collection->flags |= COLLECTION_DESTROYING;
    // The unlinked record stays alive in this local until the function returns, so hooks and
    // registry work still have a valid address.
    std::unique_ptr<ScriptCollection> owned = list_unlink(runtime->collections, collection);
    while (collection->scripts) script_destroy(collection->scripts.get(), L, full);
    if (full && L) {
        run_hooks(L, HOOK_COLLECTION_DESTROYED, collection);
        if (collection->exports_ref != -2) luaL_unref(L, LUA_REGISTRYINDEX, collection->exports_ref);
        collection->exports_ref = -2;
        registry_clear(L, collection);
    }
}

// Scripts ------------------------------------------------------------------------

static int collect_garbage(lua_State* L)
{
    // Called through lua_cpcall, so an error comes back as a status instead of unwinding through
    // the C++ callers.
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

// A finaliser that raised, reported by the interpreter while it collects.
// No "ConsolePrinted" handler runs inside the collector.
static void report_finaliser_error(lua_State* L)
{
    Server* server = server_from_lua(L);
    if (!server) return;
    std::string message = script_error_prefix(server, false) +
                          (lua_isstring(L, -1) ? lua_tostring(L, -1) : "an unknown error occurred");
    // The old state of this one bit is put back afterwards: if it was already set it stays set,
    // and changes to other flags during the printing survive.
    uint32_t in_event = server->flags & SERVER_IN_CONSOLE_PRINTED;
    server->flags |= SERVER_IN_CONSOLE_PRINTED;
    console_print(server->console.get(), CONSOLE_ERROR, message.c_str());
    server->flags = (server->flags & ~SERVER_IN_CONSOLE_PRINTED) | in_event;
}

// The forced collection may still fail (out of memory): printed, never fatal.
static void collect_garbage_protected(lua_State* L)
{
    if (lua_cpcall(L, collect_garbage, nullptr) == 0) return;
    std::string message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "an unknown error occurred";
    lua_pop(L, 1);
    Server* server = server_from_lua(L);
    if (server) {
        message = script_error_prefix(server, false) + message;
        console_print(server->console.get(), CONSOLE_ERROR, message.c_str());
    }
}

// Hooks, the object's invalidation and "ScriptDestroyed": everything that
// tells the rest of the server that the script is gone.
static void announce_script_destroyed(Script* script, lua_State* L)
{
    run_hooks(L, HOOK_SCRIPT_DESTROYED, script);
    // Scripts share this one userdata, so clearing its pointer invalidates every copy they hold at
    // once. Its reference is released below, but the object stays on the stack as the event's
    // argument.
    script_push_object(L, script);
    *static_cast<Script**>(lua_touserdata(L, -1)) = nullptr;
    luaL_unref(L, LUA_REGISTRYINDEX, script->object_ref);
    script->object_ref = -2;

    Server* server = server_from_lua(L);
    if (server && server->runtime && server->events) {
        ScriptContext saved;
        // Pins the script and its collection for the handlers. SCRIPT_TERMINATING is already off,
        // so the restore does not begin a second end of the script.
        runtime_enter_script(server->runtime.get(), script, &saved);
        event_run(server->events.get(), L, EVENT_LOCAL, "ScriptDestroyed", 1);
        runtime_restore_context(server->runtime.get(), saved, L);
    }
    lua_pop(L, 1);
    if (script->active_dimension_ref != -2) luaL_unref(L, LUA_REGISTRYINDEX, script->active_dimension_ref);
    script->active_dimension_ref = -2;
    registry_clear(L, script);
    collect_garbage_protected(L);
}

void script_destroy(Script* script, lua_State* L, bool full)
{
    ScriptCollection* collection = script->collection;
    ScriptRuntime* runtime = collection->runtime;
    // Left on, this mark would make thread_destroy call back here on the last thread. DESTROYING
    // makes thread_create refuse new threads, so the loop below can finish.
    script->flags &= ~SCRIPT_TERMINATING;
    script->flags |= SCRIPT_DESTROYING;
    if (runtime->scriptless == script) runtime->scriptless = nullptr;
    // Held until the end: script code below may end the collection's last
    // other script, and only this function decides whether the collection goes.
    collection->pins++;
    std::unique_ptr<Script> owned = list_unlink(collection->scripts, script);
    for (auto& list : script->threads)
        while (list) thread_destroy(list.get(), L, full);
    if (full && L) announce_script_destroyed(script, L);
    collection->pins--;
    // Finishes a stop that was waiting for this script. Inside collection_destroy the mark is off,
    // and in the loop of collection_stop a pin is held, so neither is cut short here.
    if (full && L && (collection->flags & COLLECTION_TERMINATING) && collection->pins == 0 && !collection->scripts)
        collection_destroy(collection, L, true);
}

// Threads --------------------------------------------------------------------------

void thread_destroy(ScriptThread* thread, lua_State* L, bool full)
{
    Script* script = thread->script;
    std::unique_ptr<ScriptThread> owned = list_unlink(script->threads[thread->category], thread);
    script->thread_count--;
    if (full && L) {
        lua_pushlightuserdata(L, thread);
        // The registry maps thread to coroutine and coroutine to thread. The first entry is read
        // to find the key of the second, so it has to be cleared last.
        lua_rawget(L, LUA_REGISTRYINDEX);
        if (lua_isthread(L, -1)) {
            lua_pushnil(L);
            lua_rawset(L, LUA_REGISTRYINDEX);
        } else {
            lua_pop(L, 1);
        }
        registry_clear(L, thread);
    }
    // A terminating script waits for its last thread. While the script is pinned, the end is left
    // to runtime_restore_context.
    if (full && L && (script->flags & SCRIPT_TERMINATING) && script->pins == 0 && script->thread_count == 0)
        script_destroy(script, L, true);
}

// The "script" object ----------------------------------------------------------------

void script_push_object(lua_State* L, Script* script)
{
    if (script->object_ref != -2) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, script->object_ref);
        return;
    }
    auto** block = static_cast<Script**>(lua_newuserdata(L, sizeof(Script*)));
    *block = script;
    luaL_getmetatable(L, "script");
    lua_setmetatable(L, -2);
    // luaL_ref pops its value, so the copy goes into the registry and the original stays as the
    // result.
    lua_pushvalue(L, -1);
    script->object_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

static int script_tostring(lua_State* L)
{
    Script* script = *static_cast<Script**>(check_udata(L, 1, "script"));
    // Built before pushing: pushing can run finalisers that end the script.
    std::string text = script ? "script: " + script->name : "invalid script";
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

void script_register_metatable(lua_State* L)
{
    static const luaL_Reg methods[] = {{"__tostring", script_tostring}, {nullptr, nullptr}};
    register_metatable(L, "script", methods);
}

// Message prefix ------------------------------------------------------------------------

std::string script_error_prefix(Server* server, bool with_thread)
{
    ScriptRuntime* runtime = server ? server->runtime.get() : nullptr;
    if (!runtime || !runtime->current_collection) return "";
    constexpr size_t name_limit = 29;
    std::string prefix = "[";
    // Copies at most 29 bytes, so a name of 31 loses its last two. Collection "race" with thread
    // "main" gives "[race, main] ", or "[race] " when the thread is unnamed or not asked for.
    prefix.append(runtime->current_collection->name, 0, name_limit);
    ScriptThread* thread = runtime->current_thread;
    if (with_thread && thread && (thread->flags & THREAD_NAMED)) {
        prefix += ", ";
        prefix.append(thread->name, 0, name_limit);
    }
    return prefix + "] ";
}
