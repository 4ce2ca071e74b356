// Console commands that scripts set and run, script event handlers, and
// printing to the console at its four levels.
//
// SetCommand(name, function [, raw [, help]]) -> boolean
// RunCommand(line) -> found [, ok]
// ClearCommand(name)
// DoesCommandExist(name) -> boolean
// PrintOutput(...)
// print(...)
// PrintWarning(...)
// PrintError(...)
// PrintSpecial(...)
// RegisterLocalEventHandler(name, function) -> event_handler
// RegisterNetworkEventHandler(name, function) -> event_handler
// RemoveEventHandler(handler)
// RunLocalEvent(name, ...) -> boolean
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
}

#include "core/commands.h"
#include "core/console.h"
#include "core/server.h"
#include "scripting/events.h"
#include "scripting/runtime.h"
#include "scriptlib/scriptlib.h"

namespace {

// One script command. SetCommand hands its address to cmd_set as the user data of
// cmd_script_handler, so an entry must leave the command list before it is freed.
struct ScriptCommand {
    // Registry reference of the Lua function. -2 is LUA_NOREF: it marks an entry whose function is
    // not stored yet, which the handler ignores and removal does not unreference.
    int function = -2;
    lua_State* state = nullptr;  // the main state, on which the function runs
    Script* owner = nullptr;
    std::string name;
};

// The commands one owner set, in the order it set them.
struct ScriptCommandSet {
    // Held by pointer so that an entry keeps its address while the vector grows or closes a gap;
    // the command list keeps that address.
    std::vector<std::unique_ptr<ScriptCommand>> entries;
    Script* owner = nullptr;  // null: set while no script was current
};

// Lives inside the "_zun_command" userdata; its "__gc" takes it apart when
// the interpreter closes.
struct ScriptCommandRegistry {
    std::vector<std::unique_ptr<ScriptCommandSet>> sets;  // newest first
};

const char* const command_registry_key = "_zun_command";

// Runs body; a C++ allocation failure becomes the script error message.
template <class Body>
int guarded(lua_State* L, const char* message, Body&& body)
{
    // The error is raised after the catch block has ended, because luaL_error does not return and
    // would jump out of the handler with the exception still alive. Other exception types pass
    // through.
    int results = 0;
    bool out_of_memory = false;
    try {
        results = body();
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    if (out_of_memory) return luaL_error(L, "%s", message);
    return results;
}

Server* server_of(lua_State* L)
{
    // luaL_error does not return, so callers can use the result without a null test.
    Server* server = server_from_lua(L);
    if (!server) luaL_error(L, "no server");
    return server;
}

Script* current_script_of(Server* server)
{
    return server->runtime ? server->runtime->current_script : nullptr;
}

ScriptCommandRegistry* command_registry(lua_State* L)
{
    // The result is null when cmd_register_api has not stored the block, since lua_touserdata
    // gives null for nil. The pointer stays good after the pop because the Lua registry still
    // refers to the userdata.
    lua_getfield(L, LUA_REGISTRYINDEX, command_registry_key);
    auto* registry = static_cast<ScriptCommandRegistry*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return registry;
}

// Leading slashes go, but a name of slashes only keeps its last one: "/" is
// the catch-all.
std::string strip_command_name(const char* name)
{
    while (name[0] == '/' && name[1] != '\0') name++;
    // For example "//home" becomes "home" and "//" becomes "/". An empty name comes back empty, as
    // its first character is already the terminator.
    return name;
}

// A null owner is an ordinary key here: it finds the set of commands made while no script was
// current.
ScriptCommandSet* find_set(ScriptCommandRegistry* registry, Script* owner)
{
    for (auto& set : registry->sets)
        if (set->owner == owner) return set.get();
    return nullptr;
}

// The set and position of the owner's command called name (ignoring case).
bool find_own_command(ScriptCommandRegistry* registry, Script* owner, const std::string& name, ScriptCommandSet** set,
                      size_t* index)
{
    *set = find_set(registry, owner);
    // On a false result index is left unset, and set may be null or point to a set without the
    // name; callers use them only after true.
    if (!*set) return false;
    for (size_t i = 0; i < (*set)->entries.size(); i++) {
        if (!text_equal_nocase((*set)->entries[i]->name.c_str(), name.c_str())) continue;
        *index = i;
        return true;
    }
    return false;
}

// Takes one command out of its set, the Lua registry and the command list. The set itself stays,
// even when empty, and find_set returns it again for the owner's next command.
void cmd_remove_script_command(lua_State* L, Server* server, ScriptCommandSet* set, size_t index)
{
    // Moved out first, so the entry lives until the function returns: its reference and its name
    // are still needed after the erase, and the command list must drop its pointer before the
    // entry is freed.
    std::unique_ptr<ScriptCommand> entry = std::move(set->entries[index]);
    set->entries.erase(set->entries.begin() + static_cast<ptrdiff_t>(index));
    if (L && entry->function != -2) luaL_unref(L, LUA_REGISTRYINDEX, entry->function);
    if (server && server->commands)
        cmd_set(server->commands.get(), entry->name.c_str(), nullptr, nullptr, nullptr, false);
}

// The command handler of every script command.
void cmd_script_handler(void* user_data, int argc, char** argv)
{
    auto* entry = static_cast<ScriptCommand*>(user_data);
    lua_State* L = entry->state;
    // A command without a function does nothing and leaves SERVER_COMMAND_OK as it was.
    if (entry->function == -2 || !L) return;
    Server* server = server_from_lua(L);
    // Room for the arguments, the function and some working slots. lua_checkstack reports a full
    // stack by its result, so the command is then skipped.
    if (!server || !lua_checkstack(L, argc + 20)) return;
    // The owner is made current (and so pinned) before anything is pushed:
    // pushing can run finalisers, which may end the owner or clear the
    // command, so the entry is not read after the function is pushed.
    ScriptRuntime* runtime = server->runtime.get();
    ScriptContext saved;
    if (runtime) runtime_enter_script(runtime, entry->owner, &saved);
    lua_rawgeti(L, LUA_REGISTRYINDEX, entry->function);
    for (int i = 0; i < argc; i++) lua_pushstring(L, argv[i]);
    // One result is requested, so success and failure both leave exactly one value on the stack,
    // which the last line pops.
    if (lua_pcall(L, argc, 1, 0) != 0) {
        int type = lua_type(L, -1);
        // An error value can be a table or nil, for which lua_tostring gives null, and a
        // std::string cannot be built from null.
        std::string text =
            (type == LUA_TSTRING || type == LUA_TNUMBER) ? lua_tostring(L, -1) : "an unknown error occurred";
        std::string message = script_error_prefix(server, true) + text;
        console_print(server->console.get(), CONSOLE_ERROR, message.c_str());
        server->flags &= ~SERVER_COMMAND_OK;
    } else if (lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1)) {
        // Just an explicit false counts as failure. A function that returns nothing yields nil
        // here and leaves the mark set, so RunCommand still reports ok.
        server->flags &= ~SERVER_COMMAND_OK;
    }
    if (runtime) runtime_leave_script(runtime, saved, L);
    lua_pop(L, 1);
}

// Clears the commands of a script that is going away, so that no entry keeps a pointer to it.
// Commands set with no current script are in another set and stay.
int cmd_on_script_destroyed(lua_State* L, void* user, uintptr_t argument)
{
    auto* registry = static_cast<ScriptCommandRegistry*>(user);
    auto* script = reinterpret_cast<Script*>(argument);
    auto found = std::find_if(registry->sets.begin(), registry->sets.end(),
                              [script](const auto& set) { return set->owner == script; });
    if (found == registry->sets.end()) return 0;
    // The set leaves the registry before its commands are removed. Erasing the found slot destroys
    // only an emptied pointer, and the loop then works from the last entry down, so nothing has to
    // shift.
    std::unique_ptr<ScriptCommandSet> set = std::move(*found);
    registry->sets.erase(found);
    Server* server = server_from_lua(L);
    while (!set->entries.empty()) cmd_remove_script_command(L, server, set.get(), set->entries.size() - 1);
    return 0;
}

// Drops every remaining name from the command list before the entries are destroyed, since the
// list holds their addresses.
int cmd_registry_gc(lua_State* L)
{
    auto* registry = static_cast<ScriptCommandRegistry*>(lua_touserdata(L, 1));
    Server* server = server_from_lua(L);
    // The interpreter is closing: references are not released.
    CommandList* commands = server ? server->commands.get() : nullptr;
    for (auto& set : registry->sets)
        for (auto& entry : set->entries)
            if (commands) cmd_set(commands, entry->name.c_str(), nullptr, nullptr, nullptr, false);
    // The block was built with placement new inside memory that Lua owns, so the destructor is
    // called by hand and Lua releases the memory itself.
    registry->~ScriptCommandRegistry();
    return 0;
}

// Prints the "already did" warning for a name that another owner holds.
void warn_command_taken(Server* server, ScriptCommandRegistry* registry, Script* owner, const std::string& name)
{
    // reason may point into holder, which is therefore declared outside the loops and lives until
    // the message is built.
    const char* reason = nullptr;
    std::string holder;
    for (auto& set : registry->sets) {
        for (auto& entry : set->entries) {
            if (!text_equal_nocase(entry->name.c_str(), name.c_str())) continue;
            if (set->owner) holder = "\"" + set->owner->name + "\" already did";
            reason = set->owner ? holder.c_str() : "a native script already did";
            break;
        }
        if (reason) break;
    }
    // No script set holds the name, so it is reserved or was set outside this registry.
    if (!reason) reason = "it is reserved by ZUN";
    // If script A holds "home" and B asks for it, the text after the prefix reads: "B" cannot set
    // "/home" because "A" already did. owner must not be null here.
    std::string message = script_error_prefix(server, false) + "\"" + owner->name + "\" cannot set \"/" + name +
                          "\" because " + reason;
    console_print(server->console.get(), CONSOLE_WARNING, message.c_str());
}

// Commands -----------------------------------------------------------------------

int SetCommand(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // Missing arguments become nil, so raw reads as false and help as null. Extra arguments are
    // dropped.
    lua_settop(L, 4);
    if (!*lua_tostring(L, 1)) luaL_argerror(L, 1, "command name is empty");
    // Converted before any record is touched: the conversion can run
    // finalisers, whose script code may change the commands.
    int help_type = lua_type(L, 4);
    // The text stays valid until cmd_set gets it, because the string remains in stack slot 4. Any
    // other type counts as no help.
    const char* help = help_type == LUA_TSTRING || help_type == LUA_TNUMBER ? lua_tostring(L, 4) : nullptr;
    Server* server = server_of(L);
    ScriptCommandRegistry* registry = command_registry(L);
    if (!registry || !server->commands) return luaL_error(L, "failed to set command");
    Script* owner = current_script_of(server);
    std::string name = strip_command_name(lua_tostring(L, 1));
    // A taken name can be set again only by the owner that holds it: its old command is removed
    // first and the new one goes to the end of its set. Anyone else gets false, with a warning if
    // a script is current.
    if (cmd_exists(server->commands.get(), name.c_str()) || cmd_reserved(name.c_str())) {
        ScriptCommandSet* own_set;
        size_t index;
        if (find_own_command(registry, owner, name, &own_set, &index)) {
            cmd_remove_script_command(L, server, own_set, index);
        } else {
            if (owner) warn_command_taken(server, registry, owner, name);
            lua_pushboolean(L, 0);
            return 1;
        }
    }
    ScriptCommand* entry = nullptr;
    guarded(L, "failed to set command", [&] {
        ScriptCommandSet* set = find_set(registry, owner);
        if (!set) {
            auto made = std::make_unique<ScriptCommandSet>();
            made->owner = owner;
            set = made.get();
            registry->sets.insert(registry->sets.begin(), std::move(made));
        }
        auto made = std::make_unique<ScriptCommand>();
        made->owner = owner;
        made->name = name;
        entry = made.get();
        set->entries.push_back(std::move(made));
        // The entry is already owned by its set when its address is handed over. Its function is
        // still -2 at this point and is filled in below. In Lua 0 is true, so a raw argument of 0
        // turns the flag on.
        cmd_set(server->commands.get(), name.c_str(), help, cmd_script_handler, entry, lua_toboolean(L, 3));
        return 0;
    });
    lua_pushvalue(L, 2);
    entry->function = luaL_ref(L, LUA_REGISTRYINDEX);
    // L may be a coroutine that is collected long before the command runs. The reference made
    // through L also works from the main state, since both share one registry.
    entry->state = server->lua;
    lua_pushboolean(L, 1);
    return 1;
}

int ClearCommand(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    Server* server = server_of(L);
    ScriptCommandRegistry* registry = command_registry(L);
    if (!registry) return 0;
    std::string name = strip_command_name(lua_tostring(L, 1));
    ScriptCommandSet* set;
    size_t index;
    // Only the current owner's commands are searched, so clearing an unknown name or another
    // script's command quietly does nothing.
    if (find_own_command(registry, current_script_of(server), name, &set, &index))
        cmd_remove_script_command(L, server, set, index);
    return 0;
}

int DoesCommandExist(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    Server* server = server_of(L);
    lua_pushboolean(L, server->commands && cmd_exists(server->commands.get(), lua_tostring(L, 1)));
    return 1;
}

int RunCommand(lua_State* L)
{
    const char* line = luaL_checkstring(L, 1);
    // Catches calls such as RunCommand("kick", "bob"), where the arguments belong inside the line.
    if (lua_gettop(L) > 1) luaL_argerror(L, 2, "only one argument allowed");
    Server* server = server_of(L);
    if (!server->commands) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // A command run by a command must not leave its mark for the outer one.
    uint32_t outer_mark = server->flags & SERVER_COMMAND_OK;
    // The mark starts set and cmd_script_handler clears it on an error or a false result. Suppose
    // an outer command has it set and the inner one fails: ok becomes false, then the outer mark
    // is put back as set.
    server->flags |= SERVER_COMMAND_OK;
    bool found = cmd_run_line(server->commands.get(), line);
    bool ok = server->flags & SERVER_COMMAND_OK;
    server->flags = (server->flags & ~SERVER_COMMAND_OK) | outer_mark;
    lua_pushboolean(L, found);
    // Without a command there is no outcome to report, so the script gets a single false.
    if (!found) return 1;
    lua_pushboolean(L, ok);
    return 2;
}

// Printing ---------------------------------------------------------------------------

// The arguments joined by tabs through the global "tostring".
std::string print_text(lua_State* L, int n)
{
    lua_getfield(L, LUA_GLOBALSINDEX, "tostring");
    // Scripts can replace or remove the global. Without it only the first argument is printed, and
    // it must be a real string.
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        luaL_checktype(L, 1, LUA_TSTRING);
        return lua_tostring(L, 1);
    }
    // The function's slot is kept because each lua_call consumes the copy pushed for it.
    int tostring = lua_gettop(L);
    std::string text;
    for (int i = 1; i <= n; i++) {
        if (i > 1) text.push_back('\t');
        lua_pushvalue(L, tostring);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        int type = lua_type(L, -1);
        // A result of another type adds no text, but its tab has already been added, so later
        // columns keep their place.
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            size_t length;
            const char* piece = lua_tolstring(L, -1, &length);
            text.append(piece, length);
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return text;
}

int print_at_level(lua_State* L, int level)
{
    int n = lua_gettop(L);
    if (n > 1 && !lua_checkstack(L, 2 * n + 20)) luaL_error(L, "too many arguments");
    Server* server = server_of(L);
    std::string message;
    guarded(L, "not enough memory", [&] {
        std::string text = print_text(L, n);
        // Empty text prints nothing, not even the prefix: print() and print("") are silent, while
        // print("", "") gives a lone tab and is printed.
        if (!text.empty()) message = script_error_prefix(server, level == CONSOLE_ERROR) + text;
        return 0;
    });
    if (!message.empty()) console_print(server->console.get(), level, message.c_str());
    return 0;
}

int PrintOutput(lua_State* L) { return print_at_level(L, CONSOLE_OUTPUT); }
int PrintWarning(lua_State* L) { return print_at_level(L, CONSOLE_WARNING); }
int PrintError(lua_State* L) { return print_at_level(L, CONSOLE_ERROR); }
int PrintSpecial(lua_State* L) { return print_at_level(L, CONSOLE_SPECIAL); }

// Events ----------------------------------------------------------------------------------

int event_register_handler_api(lua_State* L, int kind)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    Server* server = server_of(L);
    // event_add_handler must leave the handler object on top of the stack: the single result
    // returned is whatever lies there, and after lua_settop that would otherwise be the script's
    // own function.
    if (!server->events ||
        !event_add_handler(server->events.get(), current_script_of(server), L, kind, lua_tostring(L, 1)))
        return luaL_error(L, "failed to create event handler");
    return 1;
}

int RegisterLocalEventHandler(lua_State* L) { return event_register_handler_api(L, EVENT_LOCAL); }
int RegisterNetworkEventHandler(lua_State* L) { return event_register_handler_api(L, EVENT_NETWORK); }

int RemoveEventHandler(lua_State* L)
{
    check_udata(L, 1, "event_handler");
    // event_remove_handler gets only the state, so the handler is made the sole value on the
    // stack.
    lua_settop(L, 1);
    Server* server = server_of(L);
    if (server->events)
        event_remove_handler(server->events.get(), L);
    return 0;
}

int RunLocalEvent(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TSTRING);
    Server* server = server_of(L);
    // The name is not counted: RunLocalEvent("x", 1, 2) has three values on the stack and passes n
    // = 2.
    int n = lua_gettop(L) - 1;
    // Without an event system nothing can object, so the event counts as passed.
    bool passed = !server->events || event_run(server->events.get(), L, EVENT_LOCAL, lua_tostring(L, 1), n);
    lua_pushboolean(L, passed);
    return 1;
}

const luaL_Reg command_functions[] = {
    {"SetCommand", SetCommand},
    {"RunCommand", RunCommand},
    {"ClearCommand", ClearCommand},
    {"DoesCommandExist", DoesCommandExist},
    {nullptr, nullptr},
};

// "print" and "PrintOutput" share one function, so scripts that use Lua's usual name also write to
// the console.
const luaL_Reg print_functions[] = {
    {"PrintOutput", PrintOutput},
    {"print", PrintOutput},
    {"PrintWarning", PrintWarning},
    {"PrintError", PrintError},
    {"PrintSpecial", PrintSpecial},
    {nullptr, nullptr},
};

const luaL_Reg event_functions[] = {
    {"RegisterLocalEventHandler", RegisterLocalEventHandler},
    {"RegisterNetworkEventHandler", RegisterNetworkEventHandler},
    {"RemoveEventHandler", RemoveEventHandler},
    {"RunLocalEvent", RunLocalEvent},
    {nullptr, nullptr},
};

}  // namespace

void cmd_register_api(lua_State* L)
{
    void* block = lua_newuserdata(L, sizeof(ScriptCommandRegistry));
    // Built before the metatable is attached, so cmd_registry_gc never meets a block without a
    // registry in it.
    auto* registry = new (block) ScriptCommandRegistry();
    lua_newtable(L);
    lua_pushcfunction(L, cmd_registry_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    // This reference keeps the userdata from being collected while scripts run, which the hook
    // below relies on, as it holds the bare pointer.
    lua_setfield(L, LUA_REGISTRYINDEX, command_registry_key);
    Server* server = server_from_lua(L);
    // The event system must exist by now; otherwise no hook is added and a script's commands are
    // not cleared when it ends.
    if (server && server->events)
        event_add_hook(server->events.get(), HOOK_SCRIPT_DESTROYED, cmd_on_script_destroyed, registry);
    register_globals(L, command_functions);
}

void print_register_api(lua_State* L)
{
    register_globals(L, print_functions);
}

void event_register_api(lua_State* L)
{
    register_globals(L, event_functions);
}
