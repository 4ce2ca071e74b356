// The script runtime: collections (running mods), scripts, threads, the
// current context with its pins, script loading and the thread scheduler.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/util.h"

struct Server;
struct Mod;
struct ModFile;
struct Script;
struct ScriptCollection;

enum ThreadCategory {
    THREAD_PRE_GAME = 0,
    THREAD_GAME = 1,
    THREAD_POST_GAME = 2,
    THREAD_SYSTEM = 3,
    THREAD_DRAWING = 4,
    THREAD_POST_WORLD = 5,
    THREAD_PRE_FADE = 6,
};
constexpr int THREAD_CATEGORY_COUNT = 7;

enum CollectionFlag : uint32_t {
    COLLECTION_TERMINATING = 0x1,     // destroy once unpinned and without scripts
    COLLECTION_STOP_REQUESTED = 0x2,  // a stop has begun; hidden from other mods
    COLLECTION_DESTROYING = 0x4,      // being taken apart; takes no scripts and no second stop
};

enum ScriptFlag : uint32_t {
    SCRIPT_TERMINATING = 0x1,    // destroy once unpinned and without threads
    SCRIPT_AUTO_STARTING = 0x2,  // its main chunk runs in the automatic mod start
    SCRIPT_VIRTUAL = 0x4,        // started from a function: no environment functions are looked up
    SCRIPT_DESTROYING = 0x8,     // being taken apart; takes no threads and no handlers
};

enum ThreadFlag : uint32_t {
    THREAD_DEAD = 0x1,           // ended while pinned; never resumed again
    THREAD_ARGS_PENDING = 0x2,   // the first resume passes the creation arguments
    THREAD_MISSION_SETUP = 0x4,  // the script's "MissionSetup" thread
    THREAD_FAILED = 0x10,        // ended with an error
    THREAD_NAMED = 0x40,
};

struct ScriptThread {
    Script* script = nullptr;
    lua_State* coroutine = nullptr;  // kept alive by the registry entry of the thread
    uint32_t wait_start = 0;         // server time at which the current wait began
    uint32_t wait_ms = 0;
    int32_t category = THREAD_GAME;
    uint32_t flags = 0;
    uint32_t pins = 0;
    std::unique_ptr<ScriptThread> next;
    std::string name;  // set with THREAD_NAMED
};

struct Script {
    ScriptCollection* collection = nullptr;
    std::array<std::unique_ptr<ScriptThread>, THREAD_CATEGORY_COUNT> threads;
    int active_dimension_ref = -2;  // the sync dimension it made active
    uint32_t thread_count = 0;
    int object_ref = -2;  // its "script" object, made on first use
    uint32_t flags = 0;
    uint32_t pins = 0;
    std::unique_ptr<Script> next;
    std::string name;
};

struct ScriptRuntime;

struct ScriptCollection {
    ScriptRuntime* runtime = nullptr;
    std::unique_ptr<Script> scripts;  // in start order (newest first once stopping)
    Mod* mod = nullptr;               // none for "scriptless"
    int exports_ref = -2;
    uint32_t flags = 0;
    uint32_t pins = 0;
    std::unique_ptr<ScriptCollection> next;
    std::string name;
};

struct ScriptRuntime {
    Server* server = nullptr;
    ScriptCollection* current_collection = nullptr;
    Script* current_script = nullptr;
    ScriptThread* current_thread = nullptr;
    std::unique_ptr<ScriptCollection> collections;  // creation order; "scriptless" first
    Script* scriptless = nullptr;                    // cleared when that script goes

    ~ScriptRuntime();  // runtime_destroy: no hooks, events or interpreter calls
};

// The saved current context, a plain value on the caller's stack.
struct ScriptContext {
    ScriptCollection* collection = nullptr;
    Script* script = nullptr;
    ScriptThread* thread = nullptr;
};

// Pins a record for as long as it lives. Allocations in the interpreter can
// run finalisers, whose script code may try to end what is being built; an
// end requested meanwhile is left to whoever completes deferred ends.
struct PinHold {
    uint32_t& pins;
    explicit PinHold(uint32_t& count) : pins(count) { pins++; }
    ~PinHold() { pins--; }
    PinHold(const PinHold&) = delete;
    PinHold& operator=(const PinHold&) = delete;
};

// Records and context. "destroyed" results are 1 when the record went at once,
// 0 when its end was deferred until its last pin goes.
std::unique_ptr<ScriptRuntime> runtime_create(Server* server);
Script* runtime_get_scriptless(ScriptRuntime* runtime);
ScriptCollection* collection_create(ScriptRuntime* runtime, const char* name, Mod* mod);
int collection_stop(ScriptCollection* collection, lua_State* L, bool cleanup);
void collection_destroy(ScriptCollection* collection, lua_State* L, bool full);
void script_destroy(Script* script, lua_State* L, bool full);
void thread_destroy(ScriptThread* thread, lua_State* L, bool full);
void runtime_enter_script(ScriptRuntime* runtime, Script* script, ScriptContext* saved);
// Restores the saved context; the number of records (0 to 3) it destroyed.
int runtime_leave_script(ScriptRuntime* runtime, const ScriptContext& saved, lua_State* L);
int runtime_restore_context(ScriptRuntime* runtime, const ScriptContext& saved, lua_State* L);
void script_push_object(lua_State* L, Script* script);
void script_register_metatable(lua_State* L);
// "[collection] " or "[collection, thread] ", names cut to 29 bytes; empty
// without a current collection.
std::string script_error_prefix(Server* server, bool with_thread);
const char* thread_category_name(int category);
// The thread's name, or null without THREAD_NAMED.
const char* thread_name(const ScriptThread* thread);
// The runtime of the server that owns L.
ScriptRuntime* runtime_from_lua(lua_State* L);

// Loading and the scheduler.
// Stack contract: a given table (given_table) or a function (no file) on the
// stack top is taken off on success; on failure the reason stands in its place
// (or is pushed). *destroyed is set when the script ended while its main chunk ran.
Script* script_start(ScriptCollection* collection, bool auto_start, bool given_table, ModFile* file,
                     const char* name, lua_State* L, bool* destroyed = nullptr);
int script_load_file(lua_State* L, ModFile* file, const char* name, Server* server);
// Runs the file in the current script's environment: true with nothing left on
// the stack, false with the error pushed.
bool script_run_file_in_env(ScriptRuntime* runtime, ModFile* file, const char* name, lua_State* L);
void script_new_environment(lua_State* L);
// Pushes the script's environment (nil when the registry holds none).
void script_push_environment(lua_State* L, const Script* script);
// With the function and its n arguments on the stack top: the new thread, its
// coroutine in their place; or null with nil in their place.
ScriptThread* thread_create(Script* script, lua_State* L, int n, int category, uint32_t flags, const char* name);
ScriptThread* thread_start_function(Script* script, lua_State* L, uint32_t flags, const char* name);
void thread_resume(ScriptRuntime* runtime, ScriptThread* thread, lua_State* L);
int thread_terminate(ScriptThread* thread, lua_State* L, bool handle_end);
int script_terminate(Script* script, lua_State* L, bool cleanup);
// The ScriptThread of the coroutine at index, or null.
ScriptThread* thread_from_coroutine(lua_State* L, int index);
void runtime_run_category(ScriptRuntime* runtime, lua_State* L, int category);
void runtime_run_gamemain(ScriptRuntime* runtime, lua_State* L);
