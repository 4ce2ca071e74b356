// Starting and stopping mods, their dependencies and the client file cache.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "core/config.h"
#include "core/console.h"
#include "core/server.h"
#include "net/network.h"
#include "scripting/mods.h"
#include "scripting/runtime.h"

// Compared with a mod's "require_version" as a minimum and with "require_exact_version" for
// equality.
constexpr int LOADER_VERSION = 12;
constexpr size_t CACHE_PIECE = 8192;

namespace {

Console* console_of(ModManager* manager) { return manager->server->console.get(); }

// A start runs script code (main chunks, dependencies, "ConsolePrinted"
// handlers) that can stop, restart or rescan mods. It goes on only while
// its collection is still the one it made and no stop was asked for.
struct StartState {
    ModManager* manager;
    Mod* mod;
    // The number this start took from mod->start_sequence. A later start and the end of a
    // collection both raise the mod's counter, so a difference means this start no longer speaks
    // for the mod.
    uint32_t sequence;
    bool auto_start;

    // False until start_scripts has stored the collection, so it is of use only from then on. The
    // sequence test is what tells a new collection of the same mod from the one this start made.
    bool current() const
    {
        return mod->start_sequence == sequence && mod->collection && !(mod->flags & MOD_STOPPING);
    }
};

// Marks the mod for the length of one mod_start call, so a nested call returns early. The
// destructor clears the mark on each return and on unwinding; a copy would clear it too soon,
// hence no copying.
struct InStart {
    Mod* mod;
    explicit InStart(Mod* m) : mod(m) { mod->in_start = true; }
    ~InStart() { mod->in_start = false; }
    InStart(const InStart&) = delete;
    InStart& operator=(const InStart&) = delete;
};

// MOD_STARTING for as long as a mod's dependencies start; put back as it was
// also when a script error unwinds through the start.
struct StartingMark {
    Mod* mod;
    // Either MOD_STARTING or 0. With nested marks the inner one saves the set bit and leaves it
    // set, and the outermost, which saved 0, clears it.
    uint32_t was;
    explicit StartingMark(Mod* m) : mod(m), was(m->flags & MOD_STARTING) { mod->flags |= MOD_STARTING; }
    ~StartingMark() { mod->flags = (mod->flags & ~MOD_STARTING) | was; }
    StartingMark(const StartingMark&) = delete;
    StartingMark& operator=(const StartingMark&) = delete;
};

// The value of key at index, copied: the Config's scratch text is reused.
bool config_text(Config* config, const char* key, unsigned index, std::string* out)
{
    const char* value = config_get_string(config, key, index);
    // A missing value leaves *out untouched. Callers that count index upward take this false as
    // the end of the list.
    if (!value) return false;
    *out = value;
    return true;
}

// Steps that refuse a start before anything runs; each prints why.
bool start_allowed(StartState* start)
{
    // Runs before a collection exists, so a refusal leaves nothing to undo. MOD_START_PENDING is
    // already set by then, which is why a refused mod whose files are present is listed as FAILED.
    ModManager* manager = start->manager;
    Mod* mod = start->mod;
    Server* server = manager->server;
    Config* config = mod->config.get();
    const char* name = mod->name.c_str();
    Console* console = console_of(manager);
    if (net_any_file_transfer(server->network.get())) {
        console_printf(console, CONSOLE_ERROR, "[%s] cannot start because a player is downloading files (try again later)",
                       name);
        return false;
    }
    // The flag dates from the last scan, as mod_start does not scan by itself; callers that want
    // fresh results call mod_rescan first.
    if (!(mod->flags & MOD_PRESENT)) {
        console_printf(console, CONSOLE_ERROR, "[%s] the files for this mod are missing", name);
        return false;
    }
    // The key's presence is tested apart from its number, so a mod without the key skips the
    // check. With LOADER_VERSION 12 an exact 11 is refused, although a "require_version" of 11
    // passes.
    if (config_get(config, "require_exact_version", 0)) {
        int exact = config_get_int(config, "require_exact_version", 0);
        if (exact != LOADER_VERSION) {
            console_printf(console, CONSOLE_ERROR,
                           "[%s] ZUN %d is required (running ZUN %d, mod not backwards compatible)", name, exact,
                           LOADER_VERSION);
            return false;
        }
    }
    // A minimum: 11 and 12 pass, 13 is refused.
    int version = config_get_int(config, "require_version", 0);
    if (version > LOADER_VERSION) {
        console_printf(console, CONSOLE_ERROR, "[%s] ZUN %d is required (running ZUN %d)", name, version,
                       LOADER_VERSION);
        return false;
    }
    // The mod can only ask. The permission is a server flag, and nothing here turns it on.
    if (config_get_bool(config, "require_system_access", 0) && !(server->flags & SERVER_SYSTEM_ACCESS)) {
        console_printf(console, CONSOLE_ERROR, "[%s] system access is required (see ZUN config)", name);
        return false;
    }
    // Compared ignoring case; a configuration without the key accepts whatever name the mod has on
    // disk.
    std::string required_name;
    if (config_text(config, "require_name", 0, &required_name) &&
        !text_equal_nocase(required_name.c_str(), name)) {
        console_printf(console, CONSOLE_ERROR, "[%s] name was expected to be %s (likely installed improperly)", name,
                       required_name.c_str());
        return false;
    }
    if (config_get_bool(config, "require_sync", 0) && !(server->flags & SERVER_USE_SYNC)) {
        console_printf(console, CONSOLE_ERROR, "[%s] sync is required (see ZUN config)", name);
        return false;
    }
    return true;
}

// True means the dependency runs or is being started further up the call chain. If A needs B and B
// needs A, starting A marks it MOD_STARTING, B then finds that mark and carries on, and B's
// scripts run before A's.
bool mod_start_dependency_by_name(ModManager* manager, Mod* mod, const char* name)
{
    Console* console = console_of(manager);
    Mod* dependency = mod_find_by_name(manager, name);
    if (!dependency) {
        console_printf(console, CONSOLE_ERROR, "[%s] missing dependency \"%s\"", mod->name.c_str(), name);
        return false;
    }
    // This test must come before the next one: a stopping mod still has a collection and would
    // otherwise count as running.
    if (dependency->collection && (dependency->flags & MOD_STOPPING)) {
        console_printf(console, CONSOLE_ERROR, "[%s] dependency \"%s\" is stopping", mod->name.c_str(), name);
        return false;
    }
    // Running, or met again inside a dependency cycle.
    if (dependency->collection || (dependency->flags & MOD_STARTING)) return true;
    // mod_start prints its own reason for most failures; the line below adds which mod needed the
    // dependency. Passing false keeps a dependency's failure from being marked quiet.
    if (mod_start(manager, dependency, false)) return true;
    console_printf(console, CONSOLE_ERROR, "[%s] failed to start dependency \"%s\"", mod->name.c_str(), name);
    return false;
}

// The dependency list is read from the scan's configuration one value at a
// time: starting a dependency may rescan and replace it.
bool start_dependencies(StartState* start)
{
    Mod* mod = start->mod;
    // The mark has to cover the whole loop, because it is what ends a dependency cycle that leads
    // back to this mod.
    StartingMark starting(mod);
    bool ok = true;
    std::string name;
    // mod->config is fetched anew on each pass, since a rescan during the last start may have
    // replaced the object. The loop ends at the first failure, and dependencies started before it
    // keep running.
    for (unsigned index = 0; ok && config_text(mod->config.get(), "require_dependency", index, &name); index++) {
        if (name.size() > MOD_NAME_MAX) {
            console_printf(console_of(start->manager), CONSOLE_ERROR,
                           "[%s] the name of dependency #%d is too big (%zu / %zu bytes)", mod->name.c_str(),
                           static_cast<int>(index + 1), name.size(), MOD_NAME_MAX);
            ok = false;
        } else {
            ok = mod_start_dependency_by_name(start->manager, mod, name.c_str());
        }
    }
    return ok;
}

// MAIN_NONE means the list has no entry n, which is no error; MAIN_FAILED means an entry exists
// but can't be used, and the reason has been printed.
enum MainScript { MAIN_OPENED, MAIN_NONE, MAIN_FAILED };

// Main script n of config; a standalone mod's only script is its own file.
MainScript mod_open_main_script(ModManager* manager, Mod* mod, Config* config, unsigned n, std::string* name,
                                ModFilePtr* file)
{
    if (!config_text(config, "main_script", n, name)) {
        // A folder mod without the key has no main script and may still start. A standalone mod
        // falls back to its own name, which is its file's name, but only for n = 0; otherwise the
        // same file would be run for each n without end.
        if (n > 0 || (mod->flags & MOD_FOLDER)) return MAIN_NONE;
        *name = mod->name;
    }
    Console* console = console_of(manager);
    if (name->size() > MOD_NAME_MAX) {
        console_printf(console, CONSOLE_ERROR, "[%s] main script name is too big (%zu / %zu bytes)",
                       mod->name.c_str(), name->size(), MOD_NAME_MAX);
        return MAIN_FAILED;
    }
    Server* server = manager->server;
    *file = mod_file_open(server, mod, name->c_str(), "rb", nullptr);
    // Second try with the last letter changed, so "main.lua" is also looked for as "main.lur". On
    // success name keeps the spelling that was opened; on failure the letter is put back so that
    // the error shows the name asked for.
    if (!*file && mod_is_script_file(name->c_str())) {
        char last = name->back();
        name->back() = 'r';
        *file = mod_file_open(server, mod, name->c_str(), "rb", nullptr);
        if (!*file) name->back() = last;
    }
    if (*file) return MAIN_OPENED;
    console_printf(console, CONSOLE_ERROR, "[%s] failed to open main script (%s: %s)", mod->name.c_str(),
                   mod_file_strerror(), name->c_str());
    return MAIN_FAILED;
}

bool mod_run_main_script(StartState* start, ModFilePtr file, const std::string& name)
{
    // True means only that no script error has to be reported. Callers pass the result through
    // progress_after, which finds out whether the start still holds.
    Server* server = start->manager->server;
    lua_State* L = server->lua;
    Mod* mod = start->mod;
    bool destroyed = false;
    Script* script = script_start(mod->collection, start->auto_start, false, file.get(), name.c_str(), L, &destroyed);
    // The file is closed before errors are handled, as printing below may run script code.
    file.reset();
    if (script) return true;
    // The script was ended while it ran, which is not an error. One value is still on the Lua
    // stack and has to be popped here as well.
    if (destroyed) {
        lua_pop(L, 1);
        return true;
    }
    Console* console = console_of(start->manager);
    int type = lua_type(L, -1);
    // Copied before the pop, because Lua may free a string that is no longer on its stack.
    std::string message = type == LUA_TSTRING ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    // A string is an ordinary error message. Nil prints nothing, and on an automatic start it also
    // sets MOD_QUIET_FAILURE, so mod_status_name gives INACTIVE instead of FAILED. Other types get
    // the general message.
    if (type == LUA_TSTRING) {
        console_printf(console, CONSOLE_ERROR, "[%s] %s", mod->name.c_str(), message.c_str());
    } else if (type != LUA_TNIL) {
        console_printf(console, CONSOLE_ERROR, "[%s] an unknown error has occurred while running %s",
                       mod->name.c_str(), name.c_str());
    } else if (start->auto_start) {
        mod->flags |= MOD_QUIET_FAILURE;
    }
    return false;
}

// Ends the scripts a failed start has already started, when the
// collection is still the one it made.
void stop_started(StartState* start)
{
    Mod* mod = start->mod;
    // A different sequence means the collection belongs to another start and must not be ended
    // here. No collection means the start failed before it made one.
    if (mod->start_sequence != start->sequence || !mod->collection) return;
    if (mod->flags & MOD_STOPPING) return;
    // Set ahead of collection_stop, so a mod_stop called by scripts during the stop sees the mark
    // and does not stop the collection a second time.
    mod->flags |= MOD_STOPPING;
    collection_stop(mod->collection, start->manager->server->lua, true);
}

// FAILED makes mod_start end the collection through stop_started; ENDED makes it leave the mod as
// it is, because something else has already decided its state.
enum Progress { GO_ON, FAILED, ENDED };

// After script code ran: fail as asked, or end quietly when the start was
// overtaken (the mod stopped or restarted meanwhile).
Progress progress_after(StartState* start, bool ok)
{
    // Tested before ok: an error reported by a script whose mod was stopped meanwhile must not
    // count as a failed start.
    if (!start->current()) return ENDED;
    return ok ? GO_ON : FAILED;
}

// Main scripts 1, 2, ... read from the running copy, which lives as long as
// the collection.
Progress run_further_main_scripts(StartState* start)
{
    Mod* mod = start->mod;
    // Counting starts at 1 because start_scripts has opened and run entry 0. The loop ends at the
    // first index without an entry.
    for (unsigned n = 1;; n++) {
        std::string name;
        ModFilePtr file;
        MainScript opened = mod_open_main_script(start->manager, mod, mod->running_config.get(), n, &name, &file);
        if (opened == MAIN_NONE) {
            // Cleared once the main scripts are through. After an earlier failure the flag stays
            // set, and that is what mod_status_name reports as FAILED.
            mod->flags &= ~MOD_START_PENDING;
            return progress_after(start, true);
        }
        // Checked after the opening too, since printing its error can run handlers that stop the
        // mod.
        Progress progress = progress_after(start, opened == MAIN_OPENED);
        if (progress != GO_ON) return progress;
        progress = progress_after(start, mod_run_main_script(start, std::move(file), name));
        if (progress != GO_ON) return progress;
    }
}

// The cache file is made without following a link, so nothing placed in
// the cache folder can redirect the write.
int create_cache_file(const std::string& path)
{
    // O_TRUNC empties an older copy, and O_CLOEXEC keeps the descriptor from programs the server
    // may execute.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
}

bool copy_to_cache(ModFile* source, long size, FILE* target)
{
    char piece[CACHE_PIECE];
    // A size of 20000 is copied as 8192, 8192 and 3616 bytes, and a size of 0 leaves an empty
    // file. A short read is a failure, as the file no longer has the size measured at opening.
    for (long left = size; left > 0;) {
        size_t want = left < static_cast<long>(sizeof piece) ? static_cast<size_t>(left) : sizeof piece;
        if (mod_file_read(source, piece, want) != static_cast<long>(want)) return false;
        if (fwrite(piece, 1, want, target) != want) return false;
        left -= static_cast<long>(want);
    }
    // Flushing here brings out write errors, such as a full disk, that would otherwise wait in the
    // stream's buffer.
    return fflush(target) == 0;
}

bool mod_cache_client_file(ModManager* manager, Mod* mod, const std::string& file)
{
    Console* console = console_of(manager);
    const char* name = mod->name.c_str();
    // The 1 is for the slash between mod and file name, so a 10-byte mod name leaves MOD_NAME_MAX
    // - 11 bytes for the file. The subtraction below is unsigned and would wrap around without its
    // test.
    if (mod->name.size() + file.size() + 1 > MOD_NAME_MAX) {
        // A mod whose own name takes the whole room may name no file at all.
        size_t longest = mod->name.size() < MOD_NAME_MAX - 1 ? MOD_NAME_MAX - 1 - mod->name.size() : 0;
        console_printf(console, CONSOLE_ERROR, "[%s] client file path is too big (%zu / %zu bytes)", name, file.size(),
                       longest);
        return false;
    }
    // Client file names are written below the cache folder and sent to
    // every client: none may climb out of the mod's folder.
    if (!mod_client_file_name_safe(file.c_str())) {
        console_printf(console, CONSOLE_ERROR, "[%s] client file name is not allowed (%s)", name, file.c_str());
        return false;
    }
    if (!mod_client_file_allowed(file.c_str())) {
        console_printf(console, CONSOLE_ERROR, "[%s] client file type is not allowed (%s)", name, file.c_str());
        return false;
    }
    long size = 0;
    ModFilePtr source = mod_file_open(manager->server, mod, file.c_str(), "rb", &size);
    if (!source) {
        console_printf(console, CONSOLE_ERROR, "[%s] failed to open client file for caching (%s: %s)", name,
                       mod_file_strerror(), file.c_str());
        return false;
    }
    std::string cache_path = "cache/client/" + mod->name + "/" + file;
    // Must come before create_cache_file, because open creates the file itself but not the folders
    // above it.
    if (!mkdir_p(cache_path.c_str(), true)) {
        console_printf(console, CONSOLE_ERROR, "[%s] failed to create client file cache \"%s\"", name,
                       cache_path.c_str());
        return false;
    }
    int fd = create_cache_file(cache_path);
    // From here FilePtr owns the stream and with it the descriptor. If fdopen fails, nothing owns
    // the descriptor, which is why it is closed by hand below.
    FilePtr target(fd >= 0 ? fdopen(fd, "wb") : nullptr);
    if (!target) {
        // Saved at once, since close may overwrite errno before the message is built.
        int error = errno;
        if (fd >= 0) close(fd);
        console_printf(console, CONSOLE_ERROR, "[%s] failed to create client file cache (%s: %s)", name,
                       strerror(error), cache_path.c_str());
        return false;
    }
    if (!copy_to_cache(source.get(), size, target.get())) {
        console_printf(console, CONSOLE_ERROR, "[%s] failed to cache client file \"%s\"", name, file.c_str());
        return false;
    }
    return true;
}

// Client scripts, then client files, then the configuration file itself.
Progress cache_client_files(StartState* start)
{
    Mod* mod = start->mod;
    for (const char* key : {"client_script", "client_file"}) {
        std::string file;
        // Each file may print an error and so run handlers. progress_after is asked before the
        // next read of running_config, because that copy is gone once the collection has ended.
        for (unsigned index = 0; config_text(mod->running_config.get(), key, index, &file); index++) {
            Progress progress = progress_after(start, mod_cache_client_file(start->manager, mod, file));
            if (progress != GO_ON) return progress;
        }
    }
    // Null for a mod without a configuration, such as a standalone one.
    if (mod->running_config_name) {
        Progress progress = progress_after(start, mod_cache_client_file(start->manager, mod, mod->running_config_name));
        if (progress != GO_ON) return progress;
    }
    // Comes last, so players are marked as needing files only when the whole set is in the cache.
    player_set_fill(&mod->needs_files);
    return GO_ON;
}

// Steps from the first main script on; the mod runs from collection_create.
Progress start_scripts(StartState* start)
{
    ModManager* manager = start->manager;
    Mod* mod = start->mod;
    Server* server = manager->server;
    std::string name;
    ModFilePtr file;
    // Opened before the collection is created, so a main script that can't be opened fails the
    // start with nothing to stop. Entry 0 comes from mod->config; later ones use the copy, since a
    // rescan by a script resets mod->config.
    MainScript first = mod_open_main_script(manager, mod, mod->config.get(), 0, &name, &file);
    if (first == MAIN_FAILED) return FAILED;
    ScriptCollection* collection = collection_create(server->runtime.get(), mod->name.c_str(), mod);
    if (!collection) {
        console_printf(console_of(manager), CONSOLE_ERROR, "[%s] failed to create mod", mod->name.c_str());
        return FAILED;
    }
    // Has to be stored before a script runs: current() needs it, and mod_on_collection_destroyed
    // ignores a collection that is not the one stored here.
    mod->collection = collection;
    if (mod->config) {
        try {
            mod->running_config = config_clone(mod->config.get());
        } catch (const std::bad_alloc&) {
            console_printf(console_of(manager), CONSOLE_ERROR, "failed to allocate memory for %s",
                           "collection config copy");
            // The collection exists by now, so mod_start ends it through stop_started.
            return FAILED;
        }
        mod->running_config_name = mod->config_name;
    }
    if (first == MAIN_OPENED) {
        Progress progress = progress_after(start, mod_run_main_script(start, std::move(file), name));
        if (progress != GO_ON) return progress;
    }
    Progress progress = run_further_main_scripts(start);
    if (progress != GO_ON) return progress;
    if (mod->flags & MOD_CLIENT_FILES) {
        progress = cache_client_files(start);
        if (progress != GO_ON) return progress;
    }
    // Set or cleared on each start that gets this far, so the mark of an earlier run with another
    // configuration does not linger.
    if (config_get_bool(mod->running_config.get(), "pre_connection", 0)) mod->flags |= MOD_PRE_CONNECTION;
    else mod->flags &= ~MOD_PRE_CONNECTION;
    net_resend_client_files(server->network.get());
    return GO_ON;
}

}  // namespace

bool mod_start(ModManager* manager, Mod* mod, bool auto_start)
{
    // True for a stopping mod as well, as it keeps its collection until that is destroyed.
    if (mod->collection) return true;
    // Script code run by this start may ask for it again; that asks for nothing.
    if (mod->in_start) return false;
    InStart in_start(mod);
    // Raising the counter here makes StartState values from earlier starts of this mod out of
    // date.
    StartState start{manager, mod, ++mod->start_sequence, auto_start};

    // The scan leaves this mark alone while a mod runs, so it is brought up to date here. Without
    // files there is no configuration to judge by, and the old mark stays.
    if (mod->flags & MOD_PRESENT) mod_update_client_files_mark(mod);
    mod->flags &= ~MOD_QUIET_FAILURE;
    // Set before the checks, so that a refusal is already remembered as a failed start.
    mod->flags |= MOD_START_PENDING;
    // The order matters: a mod that is itself refused must not start its dependencies.
    if (!start_allowed(&start) || !start_dependencies(&start)) return false;
    // A dependency's scripts may have rescanned, started or stopped this mod.
    if (mod->start_sequence != start.sequence || mod->collection) return mod->collection != nullptr;

    Progress progress = start_scripts(&start);
    if (progress == GO_ON) return true;
    if (progress == FAILED) {
        stop_started(&start);
        return false;
    }
    // Overtaken by a stop or restart from the mod's own scripts: not a failure.
    mod->flags &= ~MOD_START_PENDING;
    return false;
}

void mod_stop(ModManager* manager, Mod* mod, bool restart)
{
    // Does not clear mod->collection; mod_on_collection_destroyed does that when the collection
    // has really ended.
    if (!mod->collection) return;
    // Comes before the MOD_STOPPING test so that the latest call decides: "restart" followed by
    // "stop" ends the mod for good, and "stop" followed by "restart" brings it back.
    if (restart) mod->flags |= MOD_RESTARTING;
    else mod->flags &= ~MOD_RESTARTING;
    if (mod->flags & MOD_STOPPING) return;
    mod->flags |= MOD_STOPPING;
    net_resend_client_files(manager->server->network.get());
    collection_stop(mod->collection, manager->server->lua, true);
}

int mod_on_collection_destroyed(lua_State* L, void* user, uintptr_t argument)
{
    auto* manager = static_cast<ModManager*>(user);
    auto* collection = reinterpret_cast<ScriptCollection*>(argument);
    Mod* mod = collection->mod;
    // Collections without a mod, and ones the mod no longer points to, must not touch the mod's
    // state.
    if (!mod || mod->collection != collection) return 0;
    mod->running_config.reset();
    mod->running_config_name = nullptr;
    mod->collection = nullptr;
    // Makes a start still on the call stack fail its current() test, even if the mod has a new
    // collection by then.
    mod->start_sequence++;
    // Read before the flags are cleared, and cleared before mod_start: with MOD_STOPPING left
    // over, the new start would take itself for overtaken after its first script.
    bool restart = mod->flags & MOD_RESTARTING;
    mod->flags &= ~(MOD_STOPPING | MOD_RESTARTING);
    if (restart) mod_start(manager, mod, false);
    return 0;
}

void mod_auto_start(Server* server, ModManager* manager)
{
    mod_rescan(manager);
    if (!config_get_bool(server->config.get(), "auto_start", 0)) return;
    // A copy of the list, because scripts run by a start may rescan, and the sort replaces the
    // vector being walked.
    std::vector<Mod*> mods;
    for (auto& mod : manager->mods) mods.push_back(mod.get());
    for (Mod* mod : mods) {
        // Already started, for example as a dependency of a mod earlier in the list.
        if (mod->collection) continue;
        Config* config = mod->config.get();
        // A mod opts out only by having the key with a false value; without the key it is started.
        if (config_get(config, "auto_start", 0) && !config_get_bool(config, "auto_start", 0)) continue;
        mod_start(manager, mod, true);
    }
}

bool mod_start_dependency(ModManager* manager, ScriptCollection* collection, const char* name)
{
    Mod* mod = collection->mod;
    if (!mod) {
        console_printf(console_of(manager), CONSOLE_ERROR, "[%s] cannot start dependency \"%s\"",
                       collection->name.c_str(), name);
        return false;
    }
    // Scanned first, so a dependency added since the last scan can be found.
    mod_rescan(manager);
    StartingMark starting(mod);
    return mod_start_dependency_by_name(manager, mod, name);
}

bool mod_stop_collection(ModManager* manager, ScriptCollection* collection)
{
    Mod* mod = collection->mod;
    // True is returned only when this call began the stop; a collection that is already stopping,
    // or is not its mod's present one, gives false.
    if (!mod || mod->collection != collection || (mod->flags & MOD_STOPPING)) return false;
    mod->flags |= MOD_STOPPING;
    net_resend_client_files(manager->server->network.get());
    collection_stop(collection, manager->server->lua, true);
    return true;
}
