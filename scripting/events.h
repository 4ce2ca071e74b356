// The event registry: native hook lists and named script events with their
// local and network handlers.
#pragma once

#include <cstdint>
#include <memory>

#include "core/util.h"

enum HookList {
    HOOK_TICK = 0,
    HOOK_UNUSED = 1,
    HOOK_THREAD_RESUMED = 2,
    HOOK_SCRIPT_CREATED = 3,
    HOOK_SCRIPT_DESTROYED = 4,
    HOOK_COLLECTION_DESTROYED = 5,
};

enum EventList { EVENT_LOCAL = 0, EVENT_NETWORK = 1 };

struct EventRegistry {};

std::unique_ptr<EventRegistry> event_registry_create();
// Calls every hook of list; true when all returned 0.
bool event_run_hooks(EventRegistry* registry, lua_State* L, int list, uintptr_t argument);
// Runs the event with the n arguments on the stack top (left there); false
// when a handler vetoed.
bool event_run(EventRegistry* registry, lua_State* L, int list, const char* name, int nargs);
void event_register_metatable(lua_State* L);
