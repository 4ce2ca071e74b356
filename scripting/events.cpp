// Native hook lists and named script events. Runs count the records they
// walk; removals only mark, and event_collect_garbage frees idle records, so
// a run that takes each next after its call never meets a freed record.
#include "scripting/events.h"

#include <cstring>
#include <new>

extern "C" {
#include <lauxlib.h>
}

#include "core/console.h"
#include "core/server.h"
#include "scripting/linked_list.h"
#include "scripting/runtime.h"

// Keeps callbacks at two levels: native hooks in plain vectors, and script handlers in nested
// owning lists that go from event name to owning script to handler. Adding a handler finds or
// makes the event and the script's entry, then anchors the Lua function and its object in the Lua
// registry. Running an event looks it up by name, walks its entries and calls the live handlers
// through lua_pcall, gathering vetoes. Removing a handler or destroying a script releases the
// functions first and leaves the records to a later sweep. The running counts and the -2 mark in
// function_ref are the state that running, removing and sweeping share.
static std::unique_ptr<EventHandler>& handler_list(EventScriptHandlers* entry, int list)
{
    return list == EVENT_NETWORK ? entry->network_handlers : entry->local_handlers;
}

EventRegistry::~EventRegistry()
{
    // Moving next out before the old head dies stops a unique_ptr chain from destroying itself
    // recursively, which could go as deep as the list is long. The two handler lists are emptied
    // before their entry goes for the same reason.
    while (events) {
        NamedEvent* event = events.get();
        while (event->entries) {
            list_clear(event->entries->local_handlers);
            list_clear(event->entries->network_handlers);
            event->entries = std::move(event->entries->next);
        }
        events = std::move(event->next);
    }
}

std::unique_ptr<EventRegistry> event_registry_create()
{
    std::unique_ptr<EventRegistry> registry;
    try {
        registry = std::make_unique<EventRegistry>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The registry listens to its own hook list, and being added first, it drops a dead script's
    // handlers before any later hook of that list runs. The raw pointer can't outlive its target,
    // as the hook is stored inside the registry itself.
    if (!event_add_hook(registry.get(), HOOK_SCRIPT_DESTROYED, event_on_script_destroyed, registry.get()))
        return nullptr;
    return registry;
}

// Hooks ------------------------------------------------------------------------

bool event_add_hook(EventRegistry* registry, int list, NativeHookFn fn, void* user)
{
    if (list < 0 || list >= HOOK_LIST_COUNT) return false;
    try {
        registry->hooks[list].push_back({fn, user});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A veto doesn't stop the pass: the remaining hooks still get the call, and only the combined
// answer changes.
bool event_run_hooks(EventRegistry* registry, lua_State* L, int list, uintptr_t argument)
{
    bool all_passed = true;
    const std::vector<NativeHook>& hooks = registry->hooks[list];
    for (size_t i = 0; i < hooks.size(); i++) {
        // Copied, and indexed rather than iterated, because a hook may add another to this list
        // and make the vector reallocate. The size is read again on each turn, so a hook added
        // that way is called in the same pass.
        NativeHook hook = hooks[i];
        if (hook.fn(L, hook.user, argument) != 0) all_passed = false;
    }
    return all_passed;
}

// The "event_handler" object ---------------------------------------------------

static int event_handler_tostring(lua_State* L)
{
    EventHandler* handler = *static_cast<EventHandler**>(check_udata(L, 1, "event_handler"));
    if (handler)
        lua_pushfstring(L, "event_handler: %p", static_cast<void*>(handler));
    else
        lua_pushstring(L, "invalid event_handler");
    return 1;
}

void event_register_metatable(lua_State* L)
{
    static const luaL_Reg methods[] = {{"__tostring", event_handler_tostring}, {nullptr, nullptr}};
    register_metatable(L, "event_handler", methods);
}

// Clears the address inside the handler's object, which then reads invalid.
static void invalidate_handler_object(lua_State* L, EventHandler* handler)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, handler->object_ref);
    if (auto** block = static_cast<EventHandler**>(lua_touserdata(L, -1))) *block = nullptr;
    lua_pop(L, 1);
}

// The registry slot can be handed out again by a later luaL_ref, so the number must not be kept
// after the unref. The mark -2 is LUA_NOREF, which luaL_ref never returns, so it can't be mistaken
// for a live function.
static void release_function(lua_State* L, EventHandler* handler)
{
    luaL_unref(L, LUA_REGISTRYINDEX, handler->function_ref);
    handler->function_ref = -2;
}

// Adding and removing handlers -------------------------------------------------

static NamedEvent* find_event(EventRegistry* registry, const char* name)
{
    for (NamedEvent* event = registry->events.get(); event; event = event->next.get())
        if (event->name == name) return event;
    return nullptr;
}

static EventScriptHandlers* find_entry(NamedEvent* event, Script* owner)
{
    // A removed entry can linger while a run holds it. Matching it would put a new handler where
    // event_has_handlers no longer looks.
    for (EventScriptHandlers* entry = event->entries.get(); entry; entry = entry->next.get())
        if (entry->owner == owner && !entry->removed) return entry;
    return nullptr;
}

// The entry that takes the owner's next handler for the event, made when
// needed, and its event; null when memory runs out.
static EventScriptHandlers* entry_for(EventRegistry* registry, Script* owner, const char* name, NamedEvent** found)
{
    try {
        NamedEvent* event = find_event(registry, name);
        if (!event) {
            auto made = std::make_unique<NamedEvent>();
            made->name = name;
            event = made.get();
            // The event is linked before its entry exists, so an allocation failure further down
            // leaves an empty event behind. The caller's sweep takes it away.
            list_push_front(registry->events, std::move(made));
        }
        *found = event;
        if (EventScriptHandlers* entry = find_entry(event, owner)) return entry;
        auto made = std::make_unique<EventScriptHandlers>();
        made->owner = owner;
        EventScriptHandlers* entry = made.get();
        list_push_front(event->entries, std::move(made));
        return entry;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

// Counts a record as in use for as long as it lives.
struct RunningHold {
    uint32_t& running;
    explicit RunningHold(uint32_t& count) : running(count) { running++; }
    ~RunningHold() { running--; }
    RunningHold(const RunningHold&) = delete;
    RunningHold& operator=(const RunningHold&) = delete;
};

}  // namespace

bool event_add_handler(EventRegistry* registry, Script* owner, lua_State* L, int list, const char* name)
{
    NamedEvent* event = nullptr;
    EventScriptHandlers* entry = nullptr;
    std::unique_ptr<EventHandler> handler;
    // A script being destroyed gets no new handlers: one added after event_on_script_destroyed had
    // passed would keep an owner pointer that nothing clears. A null owner is accepted.
    if (!owner || !(owner->flags & SCRIPT_DESTROYING)) {
        entry = entry_for(registry, owner, name, &event);
        try {
            handler = std::make_unique<EventHandler>();
        } catch (const std::bad_alloc&) {
            entry = nullptr;
        }
    }
    if (!entry) {
        lua_pop(L, 1);
        event_collect_garbage(registry, L);
        return false;
    }
    // Making the object can run finalisers, whose script code may collect
    // the still empty entry and event.
    RunningHold event_hold(event->running);
    RunningHold entry_hold(entry->running);
    // luaL_ref pops the function, the new object takes its place, and the second luaL_ref pops
    // only the copy pushed for it. The stack ends at the height it had on entry, with the object
    // on top.
    handler->function_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    auto** block = static_cast<EventHandler**>(lua_newuserdata(L, sizeof(EventHandler*)));
    *block = handler.get();
    luaL_getmetatable(L, "event_handler");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    handler->object_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    // Appending makes one script's handlers run in the order they were added, while the entries of
    // different scripts run newest first.
    list_append(handler_list(entry, list), std::move(handler));
    registry->generation++;
    return true;
}

static bool remove_from_list(lua_State* L, EventHandler* list, EventHandler* target)
{
    // The target is compared by address and not read itself; only a record found in the list is
    // touched.
    for (EventHandler* handler = list; handler; handler = handler->next.get()) {
        if (handler != target) continue;
        if (handler->function_ref != -2) release_function(L, handler);
        return true;
    }
    return false;
}

void event_remove_handler(EventRegistry* registry, lua_State* L)
{
    auto** block = static_cast<EventHandler**>(lua_touserdata(L, -1));
    // An object whose handler is already gone holds null, so removing it again searches nothing
    // and just pops it.
    EventHandler* target = block ? *block : nullptr;
    bool found = false;
    for (NamedEvent* event = registry->events.get(); event && target && !found; event = event->next.get())
        for (EventScriptHandlers* entry = event->entries.get(); entry && !found; entry = entry->next.get())
            found = remove_from_list(L, entry->local_handlers.get(), target) ||
                    remove_from_list(L, entry->network_handlers.get(), target);
    if (found) {
        *block = nullptr;
        registry->generation++;
    }
    lua_pop(L, 1);
    // The sweep may free the handler, so the object's pointer has to be cleared before this. A
    // handler that removes itself is still counted as running and stays until event_run sweeps
    // after the call.
    if (found) event_collect_garbage(registry, L);
}

static void drop_handlers(lua_State* L, EventHandler* list)
{
    for (EventHandler* handler = list; handler; handler = handler->next.get()) {
        if (handler->function_ref == -2) continue;
        // A script may hold the object long after the record is freed, so its pointer is cleared
        // while the record still exists.
        invalidate_handler_object(L, handler);
        release_function(L, handler);
    }
}

// Nothing is freed during the walk, which keeps every next pointer valid; the sweep comes once at
// the end. The script pointer is only compared, not read. Returning 0 means this hook never
// vetoes.
int event_on_script_destroyed(lua_State* L, void* user, uintptr_t argument)
{
    auto* registry = static_cast<EventRegistry*>(user);
    auto* script = reinterpret_cast<Script*>(argument);
    for (NamedEvent* event = registry->events.get(); event; event = event->next.get()) {
        for (EventScriptHandlers* entry = event->entries.get(); entry; entry = entry->next.get()) {
            if (entry->owner != script || entry->removed) continue;
            drop_handlers(L, entry->local_handlers.get());
            drop_handlers(L, entry->network_handlers.get());
            entry->removed = true;
            registry->generation++;
        }
    }
    event_collect_garbage(registry, L);
    return 0;
}

// Collecting -------------------------------------------------------------------

static void collect_handlers(lua_State* L, std::unique_ptr<EventHandler>& head)
{
    // slot points at the link that owns the current record. Freeing a record puts its successor
    // into that same link, so slot moves on only past records that stay.
    std::unique_ptr<EventHandler>* slot = &head;
    while (*slot) {
        EventHandler* handler = slot->get();
        if (handler->function_ref == -2 && handler->running == 0) {
            luaL_unref(L, LUA_REGISTRYINDEX, handler->object_ref);
            *slot = std::move(handler->next);
        } else {
            slot = &handler->next;
        }
    }
}

static void collect_entries(lua_State* L, std::unique_ptr<EventScriptHandlers>& head)
{
    std::unique_ptr<EventScriptHandlers>* slot = &head;
    while (*slot) {
        EventScriptHandlers* entry = slot->get();
        collect_handlers(L, entry->local_handlers);
        collect_handlers(L, entry->network_handlers);
        // An entry goes as soon as both lists are empty, even if its script lives on. That
        // script's next handler then gets a new entry at the front, which changes its place in the
        // run order.
        if (!entry->local_handlers && !entry->network_handlers && entry->running == 0)
            *slot = std::move(entry->next);
        else
            slot = &entry->next;
    }
}

void event_collect_garbage(EventRegistry* registry, lua_State* L)
{
    std::unique_ptr<NamedEvent>* slot = &registry->events;
    while (*slot) {
        NamedEvent* event = slot->get();
        // Sweeping from the inside out lets one pass free the last handler, the entry it emptied
        // and the event that emptied in turn.
        collect_entries(L, event->entries);
        if (!event->entries && event->running == 0)
            *slot = std::move(event->next);
        else
            slot = &event->next;
    }
}

// Running ------------------------------------------------------------------------

// Calls one handler in its owner's context with copies of the n arguments
// that end at args_top; true when it returned a true value.
static bool call_handler(Server* server, lua_State* L, EventHandler* handler, Script* owner, int args_top, int n)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, handler->function_ref);
    // The indexes are absolute, so the function pushed above the arguments doesn't shift them.
    // With args_top 5 and n 2, the copies come from 4 and 5; the originals stay for the next
    // handler.
    for (int i = 1; i <= n; i++) lua_pushvalue(L, args_top - n + i);
    ScriptRuntime* runtime = server->runtime.get();
    ScriptContext saved;
    if (runtime) runtime_enter_script(runtime, owner, &saved);
    bool vetoed = false;
    // lua_pcall leaves one value either way, the result or the error, so the single pop below fits
    // both. A failing handler is reported but doesn't veto, and the handlers after it still run.
    if (lua_pcall(L, n, 1, 0) != 0) {
        // lua_tostring gives null for a table, nil or other such error value, and a std::string
        // can't be built from null.
        int type = lua_type(L, -1);
        std::string text =
            (type == LUA_TSTRING || type == LUA_TNUMBER) ? lua_tostring(L, -1) : "an unknown error occurred";
        std::string message = script_error_prefix(server, true) + text;
        console_print(server->console.get(), CONSOLE_ERROR, message.c_str());
    } else {
        vetoed = lua_toboolean(L, -1);
    }
    if (runtime) runtime_leave_script(runtime, saved, L);
    lua_pop(L, 1);
    return vetoed;
}

static bool run_entry(Server* server, lua_State* L, EventScriptHandlers* entry, int list, int n)
{
    bool vetoed = false;
    EventHandler* handler = handler_list(entry, list).get();
    while (handler) {
        // Held across the call so that a sweep started by the script can't free this record before
        // its next is read. Handlers appended meanwhile are reached by this same loop.
        handler->running++;
        // The owner is only read while the handler is live: a destroyed
        // script's handlers are removed first.
        if (handler->function_ref != -2 && server && lua_checkstack(L, n + 20))
            vetoed |= call_handler(server, L, handler, entry->owner, lua_gettop(L), n);
        handler->running--;
        handler = handler->next.get();
    }
    return vetoed;
}

// Removed handlers can stay listed while a run holds them, so finding a record isn't enough: its
// function must still be set. The const_cast only serves the shared lookup, which changes nothing.
bool event_has_handlers(const EventRegistry* registry, int list, const char* name)
{
    const NamedEvent* event = find_event(const_cast<EventRegistry*>(registry), name);
    if (!event) return false;
    for (const EventScriptHandlers* entry = event->entries.get(); entry; entry = entry->next.get()) {
        if (entry->removed) continue;
        const EventHandler* handler =
            (list == EVENT_NETWORK ? entry->network_handlers : entry->local_handlers).get();
        for (; handler; handler = handler->next.get())
            if (handler->function_ref != -2) return true;
    }
    return false;
}

bool event_run(EventRegistry* registry, lua_State* L, int list, const char* name, int nargs)
{
    NamedEvent* event = find_event(registry, name);
    // An event nobody has registered for counts as passed.
    if (!event) return true;
    list = list == EVENT_NETWORK ? EVENT_NETWORK : EVENT_LOCAL;
    Server* server = server_from_lua(L);
    bool vetoed = false;
    event->running++;
    for (EventScriptHandlers* entry = event->entries.get(); entry; entry = entry->next.get()) {
        entry->running++;
        vetoed |= run_entry(server, L, entry, list, nargs);
        entry->running--;
    }
    event->running--;
    // Handlers may run the same event again. The inner run raises the event's count from 1 to 2
    // and back to 1, so its sweep keeps what the outer run is walking; the outer sweep, at 0, can
    // free it.
    event_collect_garbage(registry, L);
    return !vetoed;
}
