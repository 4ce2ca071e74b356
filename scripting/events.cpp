#include "scripting/events.h"

std::unique_ptr<EventRegistry> event_registry_create()
{
    return std::make_unique<EventRegistry>();
}

bool event_run_hooks(EventRegistry*, lua_State*, int, uintptr_t) { return true; }

bool event_run(EventRegistry*, lua_State*, int, const char*, int) { return true; }

void event_register_metatable(lua_State*) {}
