// Script loading and starting, threads and the per-tick scheduler.
#include <new>
#include <string>

extern "C" {
#include <lauxlib.h>
}

#include "core/console.h"
#include "core/server.h"
#include "scripting/events.h"
#include "scripting/linked_list.h"
#include "scripting/mods.h"
#include "scripting/runtime.h"

// Loads script files, runs their main chunks in an environment and drives script threads as
// coroutines. script_start links and registers a script, makes it current, runs its chunk and then
// creates, without resuming it, a "MissionSetup" or else a "main" thread. runtime_run_category
// later resumes the threads of one category whose wait is over, and runtime_run_gamemain starts
// and resumes a "gamemain" thread in scripts that define one. Script code may ask for the end of
// records still in use here, so these are pinned first; such an end is only marked, and
// runtime_restore_context completes it.
constexpr size_t SCRIPT_READ_PIECE = 8192;

static void run_hooks(lua_State* L, int list, const void* record)
{
    Server* server = server_from_lua(L);
    if (server && server->events)
        event_run_hooks(server->events.get(), L, list, reinterpret_cast<uintptr_t>(record));
}

static bool is_script_function(lua_State* L, int index)
{
    return lua_isfunction(L, index) && !lua_iscfunction(L, index);
}

void script_new_environment(lua_State* L)
{
    lua_newtable(L);
    lua_newtable(L);
    // Reads of names the script has not set fall through to the globals, while its own assignments
    // stay in the new table.
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
}

void script_push_environment(lua_State* L, const Script* script)
{
    lua_pushlightuserdata(L, const_cast<Script*>(script));
    lua_rawget(L, LUA_REGISTRYINDEX);
}

// Loading -----------------------------------------------------------------------

// Finds the first carriage return that no line feed follows; the state of
// the previous byte carries over between pieces.
struct LineBreakScan {
    bool lone_cr = false;
    bool after_cr = false;

    // For "a\rb" the byte b sets lone_cr. A "\r\n" split between two pieces is still taken as one
    // break, because after_cr survives the call. A carriage return at the very end of the file
    // does not count.
    void scan(const char* bytes, size_t count)
    {
        for (size_t i = 0; i < count && !lone_cr; i++) {
            if (after_cr && bytes[i] != '\n') lone_cr = true;
            after_cr = bytes[i] == '\r';
        }
    }
};

int script_load_file(lua_State* L, ModFile* file, const char* name, Server* server)
{
    std::string chunk_name;
    std::string data;
    LineBreakScan scan;
    try {
        chunk_name = std::string("@") + name;
        char piece[SCRIPT_READ_PIECE];
        long got;
        while ((got = mod_file_read(file, piece, sizeof piece)) > 0) {
            scan.scan(piece, static_cast<size_t>(got));
            data.append(piece, static_cast<size_t>(got));
        }
        // A failed read must not load the part read so far as the whole script.
        if (got < 0) {
            lua_pushfstring(L, "failed to read %s", name);
            return LUA_ERRFILE;
        }
    } catch (const std::bad_alloc&) {
        lua_pushstring(L, "couldn't allocate memory for script loader");
        return LUA_ERRMEM;
    }
    // In a precompiled chunk a carriage return byte is plain data, so the line break warning is
    // left out for it.
    bool precompiled = !data.empty() && data[0] == LUA_SIGNATURE[0];
    bool allow_precompiled = server && (server->flags & SERVER_SYSTEM_ACCESS);
    int status = load_chunk(L, data.data(), data.size(), chunk_name.c_str(), allow_precompiled);
    if (scan.lone_cr && !precompiled && server) {
        std::string message = script_error_prefix(server, false) + "detected macintosh style linebreaks in \"" + name +
                              "\" which will break line number detection";
        console_print(server->console.get(), CONSOLE_WARNING, message.c_str());
    }
    return status;
}

bool script_run_file_in_env(ScriptRuntime* runtime, ModFile* file, const char* name, lua_State* L)
{
    if (!runtime->current_script) {
        lua_pushstring(L, "no script running");
        return false;
    }
    script_push_environment(L, runtime->current_script);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushvalue(L, LUA_GLOBALSINDEX);
    }
    if (script_load_file(L, file, name, runtime->server) != 0) {
        // Moves the error into the environment's slot, so that one value is left on the stack, as
        // the caller expects.
        lua_replace(L, -2);
        return false;
    }
    lua_pushvalue(L, -2);
    lua_setfenv(L, -2);
    if (lua_pcall(L, 0, 0, 0) != 0) {
        lua_replace(L, -2);
        return false;
    }
    lua_pop(L, 1);
    return true;
}

// Starting scripts ------------------------------------------------------------------

// Puts the reason of a failed start where the stack contract wants it.
static Script* refuse_start(lua_State* L, bool function_script, const char* reason)
{
    if (function_script) lua_pop(L, 1);
    lua_pushstring(L, reason);
    return nullptr;
}

// With the environment on the stack top: registers it and lets the other
// subsystems fill it.
static void install_environment(lua_State* L, Script* script)
{
    // Registered before the hooks run, so that script_push_environment already finds the table
    // during them.
    lua_pushlightuserdata(L, script);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    run_hooks(L, HOOK_SCRIPT_CREATED, script);
}

// With [environment, main chunk] on the stack: runs the chunk; leaves the
// environment on success, the error in its place on failure.
static bool script_run_main_chunk(lua_State* L, Script* script, bool auto_start)
{
    lua_pushvalue(L, -2);
    lua_setfenv(L, -2);
    if (auto_start) script->flags |= SCRIPT_AUTO_STARTING;
    int status = lua_pcall(L, 0, 0, 0);
    script->flags &= ~SCRIPT_AUTO_STARTING;
    if (status == 0) return true;
    lua_replace(L, -2);
    return false;
}

Script* script_start(ScriptCollection* collection, bool auto_start, bool given_table, ModFile* file,
                     const char* name, lua_State* L, bool* destroyed)
{
    if (destroyed) *destroyed = false;
    bool function_script = !file;
    std::unique_ptr<Script> owned;
    try {
        owned = std::make_unique<Script>();
        owned->name = name;
    } catch (const std::bad_alloc&) {
        return refuse_start(L, function_script, "memory allocation failed");
    }
    // The script is not linked yet, so returning here frees it through the local pointer.
    if (collection->flags & (COLLECTION_TERMINATING | COLLECTION_STOP_REQUESTED | COLLECTION_DESTROYING))
        return refuse_start(L, function_script, "mod is shutting down");

    ScriptRuntime* runtime = collection->runtime;
    Script* script = owned.get();
    script->collection = collection;
    script->flags = function_script ? uint32_t(SCRIPT_VIRTUAL) : 0u;
    list_append(collection->scripts, std::move(owned));

    ScriptContext saved;
    {
        // Held until the start's own context holds them; an end requested
        // meanwhile is completed by the restore below.
        PinHold script_hold(script->pins);
        PinHold collection_hold(collection->pins);
        if (function_script)
            lua_getfenv(L, -1);
        else if (!given_table)
            script_new_environment(L);
        install_environment(L, script);
        runtime_enter_script(runtime, script, &saved);
    }
    bool ran;
    if (function_script) {
        // The stack holds [function, environment]. Copying the function to the top and removing
        // the lower one gives [environment, function], the order script_run_main_chunk needs.
        lua_pushvalue(L, -2);
        lua_remove(L, -3);
        ran = script_run_main_chunk(L, script, auto_start);
    } else if (script_load_file(L, file, name, runtime->server) != 0) {
        lua_replace(L, -2);
        ran = false;
    } else {
        ran = script_run_main_chunk(L, script, auto_start);
    }
    if (!ran) {
        // No "MissionCleanup" runs for a script whose main chunk failed. The current context still
        // pins the script, so this call marks it and the restore completes the end; the error
        // stays on the stack.
        script_terminate(script, L, false);
        runtime_restore_context(runtime, saved, L);
        return nullptr;
    }
    lua_pop(L, 1);
    if (!thread_start_function(script, L, THREAD_MISSION_SETUP, "MissionSetup"))
        thread_start_function(script, L, 0, "main");
    // This context holds no thread, so a count above 0 means that the script went, perhaps with
    // its collection, and the pointer must not be returned.
    if (runtime_restore_context(runtime, saved, L) > 0) {
        lua_pushstring(L, "script was destroyed while running");
        if (destroyed) *destroyed = true;
        return nullptr;
    }
    return script;
}

// Threads ------------------------------------------------------------------------------

ScriptThread* thread_create(Script* script, lua_State* L, int n, int category, uint32_t flags, const char* name)
{
    // Takes off the function and its n arguments and leaves nil, so callers find one value in
    // their place on failure as on success.
    auto fail = [L, n]() -> ScriptThread* {
        lua_pop(L, n + 1);
        lua_pushnil(L);
        return nullptr;
    };
    if (script->flags & SCRIPT_DESTROYING) return fail();
    std::unique_ptr<ScriptThread> owned;
    try {
        owned = std::make_unique<ScriptThread>();
        if (name) owned->name = name;
    } catch (const std::bad_alloc&) {
        return fail();
    }
    ScriptThread* thread = owned.get();
    thread->script = script;
    thread->category = category;
    thread->flags = flags | (n > 0 ? uint32_t(THREAD_ARGS_PENDING) : 0u) | (name ? uint32_t(THREAD_NAMED) : 0u);

    lua_State* co;
    {
        // A script that no context holds (the scriptless one) could go meanwhile.
        PinHold script_hold(script->pins);
        co = lua_newthread(L);
    }
    // The function and every argument must fit on the new coroutine's stack.
    if (!lua_checkstack(co, n + 1 + LUA_MINSTACK)) {
        lua_pop(L, 1);
        return fail();
    }
    // With n = 2 the stack [f, a, b, co] becomes [co, f, a, b]; moving three values over then
    // leaves the coroutine alone on L, with f at the bottom of its own stack.
    lua_insert(L, -(n + 2));
    lua_xmove(L, co, n + 1);
    thread->coroutine = co;

    // Two entries are made. Thread to coroutine keeps the coroutine from being collected;
    // coroutine to thread is what thread_from_coroutine looks up. thread_destroy removes both.
    lua_pushlightuserdata(L, thread);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushvalue(L, -1);
    lua_pushlightuserdata(L, thread);
    lua_rawset(L, LUA_REGISTRYINDEX);

    list_append(script->threads[category], std::move(owned));
    script->thread_count++;
    return thread;
}

ScriptThread* thread_start_function(Script* script, lua_State* L, uint32_t flags, const char* name)
{
    // A virtual script's environment came with its function or is the global table, so entry
    // functions found there need not be its own.
    if (script->flags & SCRIPT_VIRTUAL) return nullptr;
    script_push_environment(L, script);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return nullptr;
    }
    // The raw read skips the environment's __index, so a global function of the same name is not
    // started as this script's.
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    if (!is_script_function(L, -1)) {
        lua_pop(L, 2);
        return nullptr;
    }
    ScriptThread* thread = thread_create(script, L, 0, THREAD_GAME, flags, name);
    lua_pop(L, 2);
    return thread;
}

ScriptThread* thread_from_coroutine(lua_State* L, int index)
{
    if (!lua_isthread(L, index)) return nullptr;
    lua_pushvalue(L, index);
    lua_rawget(L, LUA_REGISTRYINDEX);
    // A coroutine that a script created itself has no registry entry; the lookup gives nil and the
    // result is null.
    auto* thread = static_cast<ScriptThread*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return thread;
}

// A startable coroutine has not begun and still has its function at the bottom of its stack. A
// running one has an active call, even if it is itself waiting for another coroutine it resumed. A
// dead one has finished or failed.
enum class CoroutineState { startable, suspended, running, dead };

// lua_resume does not refuse a finished coroutine, and scripts can drive a
// thread's coroutine themselves with coroutine.resume.
static CoroutineState coroutine_state(lua_State* co)
{
    // lua_status is 0 for a coroutine that has not begun, is running or has finished, so the call
    // frame and then the stack contents are needed to tell these apart.
    int status = lua_status(co);
    if (status == LUA_YIELD) return CoroutineState::suspended;
    if (status != 0) return CoroutineState::dead;
    lua_Debug frame;
    if (lua_getstack(co, 0, &frame)) return CoroutineState::running;
    if (lua_gettop(co) >= 1 && lua_isfunction(co, 1)) return CoroutineState::startable;
    return CoroutineState::dead;
}

static void report_thread_error(Server* server, lua_State* co)
{
    if (!server) return;
    int type = lua_type(co, -1);
    std::string text = (type == LUA_TSTRING || type == LUA_TNUMBER) ? lua_tostring(co, -1) : "an unknown error occurred";
    std::string message = script_error_prefix(server, true) + text;
    console_print(server->console.get(), CONSOLE_ERROR, message.c_str());
}

void thread_resume(ScriptRuntime* runtime, ScriptThread* thread, lua_State* L)
{
    run_hooks(L, HOOK_THREAD_RESUME, thread);
    lua_State* co = thread->coroutine;
    thread->flags &= ~THREAD_ARGS_PENDING;
    int nargs = 0;
    switch (coroutine_state(co)) {
    case CoroutineState::startable:
        // With [f, a, b] on the coroutine the top is 3, so two arguments are passed.
        nargs = lua_gettop(co) - 1;  // the creation arguments
        break;
    case CoroutineState::suspended:
        lua_settop(co, 0);
        break;
    case CoroutineState::running:
        return;
    case CoroutineState::dead:
        // The coroutine ended outside this function. A status other than 0 means by an error, and
        // the flag makes thread_terminate treat it like a failure seen here.
        if (lua_status(co) != 0) thread->flags |= THREAD_FAILED;
        thread_terminate(thread, L, true);
        return;
    }
    int status = lua_resume(co, nargs);
    if (status == LUA_YIELD) {
        lua_settop(co, 0);
        return;
    }
    if (status != 0) {
        thread->flags |= THREAD_FAILED;
        report_thread_error(runtime->server, co);
    }
    lua_settop(co, 0);
    // Both callers here hold a pin on the thread, so this marks it dead and their restore frees
    // it.
    thread_terminate(thread, L, true);
}

int thread_terminate(ScriptThread* thread, lua_State* L, bool handle_end)
{
    Script* script = thread->script;
    // Decides whether a "MissionSetup" thread hands over to what follows: failure ends the script,
    // a normal end starts "main". The THREAD_DEAD test keeps this from happening again when the
    // restore calls back for a thread that was pinned the first time.
    bool hand_over = handle_end && !(script->flags & SCRIPT_TERMINATING) &&
                     !(thread->flags & THREAD_DEAD) && (thread->flags & THREAD_MISSION_SETUP);
    if (hand_over) {
        // Ending the script ends this thread too: keep it until that is done.
        thread->pins++;
        if (thread->flags & THREAD_FAILED)
            script_terminate(script, L, true);
        else
            thread_start_function(script, L, 0, "main");
        thread->pins--;
    }
    if (thread->pins > 0) {
        thread->flags |= THREAD_DEAD;
        return 0;
    }
    thread_destroy(thread, L, true);
    return 1;
}

// Ends every thread: pinned ones are marked, the others go at once.
static void end_script_threads(Script* script, lua_State* L)
{
    for (auto& list : script->threads) {
        ScriptThread* thread = list.get();
        while (thread) {
            // Read first, because thread_destroy frees the record that holds the link.
            ScriptThread* next = thread->next.get();
            if (thread->pins > 0)
                thread->flags |= THREAD_DEAD;
            else
                thread_destroy(thread, L, true);
            thread = next;
        }
    }
}

int script_terminate(Script* script, lua_State* L, bool cleanup)
{
    if (script->flags & SCRIPT_DESTROYING) return 0;
    if (!(script->flags & SCRIPT_TERMINATING)) {
        ScriptRuntime* runtime = script->collection->runtime;
        Server* server = runtime->server;
        script_push_object(L, script);
        ScriptContext saved;
        runtime_enter_script(runtime, script, &saved);
        // Set while the handlers run, so a nested request to end this script skips this block and
        // does not raise "ScriptShutdown" again.
        script->flags |= SCRIPT_TERMINATING;
        if (server && server->events) event_run(server->events.get(), L, EVENT_LOCAL, "ScriptShutdown", 1);
        // Must be off for the next steps. With it on, the restore could complete the end at once,
        // and thread_destroy would take the script along with its last thread before
        // "MissionCleanup" could start.
        script->flags &= ~SCRIPT_TERMINATING;
        runtime_restore_context(runtime, saved, L);
        lua_pop(L, 1);
        end_script_threads(script, L);
        // Started after the other threads were ended. It raises thread_count, so the script stays
        // marked as terminating below and goes when this thread is destroyed.
        if (cleanup) thread_start_function(script, L, 0, "MissionCleanup");
    }
    if (script->pins > 0 || script->thread_count > 0) {
        script->flags |= SCRIPT_TERMINATING;
        return 0;
    }
    script_destroy(script, L, true);
    return 1;
}

// The scheduler ---------------------------------------------------------------------

// Makes the records current, each pinned, on top of the current context.
static void enter_records(ScriptRuntime* runtime, ScriptCollection* collection, Script* script, ScriptThread* thread,
                          ScriptContext* saved)
{
    *saved = {runtime->current_collection, runtime->current_script, runtime->current_thread};
    // Null records are allowed and not pinned. Nested contexts pin the same record again: while a
    // thread runs in runtime_run_category its collection is pinned once for each of three levels,
    // and each restore drops one.
    runtime->current_collection = collection;
    runtime->current_script = script;
    runtime->current_thread = thread;
    if (collection) collection->pins++;
    if (script) script->pins++;
    if (thread) thread->pins++;
}

// Walks every collection and script with the collection, then also the script,
// current and pinned, and calls at_script at each script. The next record is
// pinned before a restore: script code that the restore runs may otherwise
// destroy it.
template <class AtScript>
static void walk_scripts(ScriptRuntime* runtime, lua_State* L, AtScript&& at_script)
{
    ScriptCollection* collection = runtime->collections.get();
    if (collection) collection->pins++;
    while (collection) {
        ScriptContext outer;
        enter_records(runtime, collection, nullptr, nullptr, &outer);
        // Drops the pin taken before the entry, now that the context holds its own.
        collection->pins--;
        Script* script = collection->scripts.get();
        if (script) script->pins++;
        while (script) {
            ScriptContext in_collection;
            enter_records(runtime, collection, script, nullptr, &in_collection);
            script->pins--;
            at_script(collection, script);
            // Read after at_script, so a script linked behind this one meanwhile is still visited,
            // and before the restore, which may free this one.
            Script* next = script->next.get();
            if (next) next->pins++;
            runtime_restore_context(runtime, in_collection, L);
            script = next;
        }
        ScriptCollection* next = collection->next.get();
        if (next) next->pins++;
        runtime_restore_context(runtime, outer, L);
        collection = next;
    }
}

void runtime_run_category(ScriptRuntime* runtime, lua_State* L, int category)
{
    if (!runtime) return;
    uint32_t now = server_now();
    walk_scripts(runtime, L, [&](ScriptCollection* collection, Script* script) {
        ScriptThread* thread = script->threads[category].get();
        if (thread) thread->pins++;
        while (thread) {
            ScriptContext in_script;
            enter_records(runtime, collection, script, thread, &in_script);
            thread->pins--;
            // Unsigned subtraction keeps this right when the clock wraps: a start of 4294967290
            // and a now of 10 give 16 ms. A new thread has wait_ms 0 and is due at once. Dead
            // threads stay in the list until their last pin goes, hence the flag test.
            if (!(thread->flags & THREAD_DEAD) && now - thread->wait_start >= thread->wait_ms)
                thread_resume(runtime, thread, L);
            // Read after the resume, so a thread it added is reached in the same pass, such as the
            // "main" that follows a finished "MissionSetup".
            ScriptThread* next = thread->next.get();
            if (next) next->pins++;
            runtime_restore_context(runtime, in_script, L);
            thread = next;
        }
    });
}

void runtime_run_gamemain(ScriptRuntime* runtime, lua_State* L)
{
    if (!runtime) return;
    walk_scripts(runtime, L, [&](ScriptCollection* collection, Script* script) {
        // Makes a new thread on each call, in THREAD_GAME. If it yields, it stays in that list and
        // runtime_run_category resumes it later; if it ends, the restore below destroys it.
        ScriptThread* thread = thread_start_function(script, L, 0, "gamemain");
        if (!thread) return;
        ScriptContext in_script;
        enter_records(runtime, collection, script, thread, &in_script);
        thread_resume(runtime, thread, L);
        runtime_restore_context(runtime, in_script, L);
    });
}
