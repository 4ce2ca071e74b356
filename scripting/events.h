// The event registry: native hook lists that tell subsystems of ticks and of
// scripts coming and going, and named script events with per-script local and
// network handlers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/util.h"

struct Script;

enum HookList {
    HOOK_TICK = 0,                   // argument: the thread category of the pass
    HOOK_LIST_1 = 1,                 // run by nothing
    HOOK_THREAD_RESUME = 2,          // argument: the ScriptThread*
    HOOK_SCRIPT_CREATED = 3,         // argument: the Script*, its environment on the stack top
    HOOK_SCRIPT_DESTROYED = 4,       // argument: the Script*
    HOOK_COLLECTION_DESTROYED = 5,   // argument: the ScriptCollection*
};
constexpr int HOOK_LIST_COUNT = 6;

enum EventList { EVENT_LOCAL = 0, EVENT_NETWORK = 1 };

// Returns 0 to let things go on, non-zero for a veto.
using NativeHookFn = int (*)(lua_State* L, void* user, uintptr_t argument);

struct NativeHook {
    NativeHookFn fn;
    void* user;
};

struct EventHandler {
    std::unique_ptr<EventHandler> next;
    int object_ref = -2;    // keeps its "event_handler" object alive
    uint32_t running = 0;   // calls in progress
    int function_ref = -2;  // -2 once removed
};

// The handlers one script registered for one event.
struct EventScriptHandlers {
    std::unique_ptr<EventScriptHandlers> next;
    std::unique_ptr<EventHandler> local_handlers;
    std::unique_ptr<EventHandler> network_handlers;
    Script* owner = nullptr;
    uint32_t running = 0;
    bool removed = false;  // its script was destroyed
};

struct NamedEvent {
    std::unique_ptr<NamedEvent> next;
    std::unique_ptr<EventScriptHandlers> entries;  // newest first
    uint32_t running = 0;
    std::string name;  // case-sensitive
};

struct EventRegistry {
    std::array<std::vector<NativeHook>, HOOK_LIST_COUNT> hooks;
    std::unique_ptr<NamedEvent> events;  // newest first
    // Rises whenever a handler is added or removed, so that callers can keep
    // the answers of event_has_handlers until it changes.
    uint32_t generation = 0;

    ~EventRegistry();  // frees every record without interpreter calls
};

std::unique_ptr<EventRegistry> event_registry_create();
bool event_add_hook(EventRegistry* registry, int list, NativeHookFn fn, void* user);
// Calls every hook of list; true when all returned 0.
bool event_run_hooks(EventRegistry* registry, lua_State* L, int list, uintptr_t argument);
void event_register_metatable(lua_State* L);
// With the handler function on the stack top: true with the new
// "event_handler" object in its place; false with the function popped.
bool event_add_handler(EventRegistry* registry, Script* owner, lua_State* L, int list, const char* name);
// With an "event_handler" object on the stack top: removes its handler when
// still registered; pops the object.
void event_remove_handler(EventRegistry* registry, lua_State* L);
// Runs the event with the n arguments on the stack top (left there); false
// when a handler vetoed.
bool event_run(EventRegistry* registry, lua_State* L, int list, const char* name, int nargs);
// Whether any handler of the list is registered for the event: when not,
// running it would call nothing.
bool event_has_handlers(const EventRegistry* registry, int list, const char* name);
int event_on_script_destroyed(lua_State* L, void* registry, uintptr_t script);
void event_collect_garbage(EventRegistry* registry, lua_State* L);
