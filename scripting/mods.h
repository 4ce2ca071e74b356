// Mods under "scripts/": the mod records and their scan, the mod file layer
// through which every file of a mod is opened, the start and stop of mods
// with the client file cache, and the mod console commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util.h"

struct Server;
struct Config;
struct ScriptCollection;

// The mods root; every mod lies in it or in group folders inside it.
constexpr const char* MODS_ROOT = "scripts/";
constexpr size_t MOD_PATH_MAX = 4095;
// Main script, dependency and client cache names.
constexpr size_t MOD_NAME_MAX = 127;

enum ModFlag : uint32_t {
    MOD_PRESENT = 0x1,
    MOD_FOLDER = 0x2,
    MOD_START_PENDING = 0x4,
    MOD_STARTING = 0x8,
    MOD_STOPPING = 0x10,
    MOD_RESTARTING = 0x20,
    MOD_CLIENT_FILES = 0x100,
    MOD_ON_DISK = 0x800,
    MOD_QUIET_FAILURE = 0x8000,
    MOD_NAME_CLASH_WARNED = 0x10000,
    MOD_PRE_CONNECTION = 0x20000,
};

// A set of player slots 0 to 255: bit s % 32 of word s / 32.
struct PlayerSet {
    uint32_t words[8] = {};
};

void player_set_clear_all(PlayerSet* set);
void player_set_fill(PlayerSet* set);
bool player_set_test(const PlayerSet* set, int slot);
void player_set_add(PlayerSet* set, int slot);
void player_set_remove(PlayerSet* set, int slot);
bool player_set_any(const PlayerSet* set);

struct Mod {
    ScriptCollection* collection = nullptr;  // set exactly while the mod runs
    std::unique_ptr<Config> config;          // from the last scan; null without one
    const char* config_name = nullptr;       // "config.ini" or "config.txt"
    std::unique_ptr<Config> running_config;  // copy made at start; what scripts read
    const char* running_config_name = nullptr;
    int config_object_ref = -2;              // the "config" object of running_config
    uint32_t flags = MOD_ON_DISK;            // ModFlag bits
    std::optional<std::string> help;         // "mod_help" of the last scan
    std::string prefix;                      // "scripts/" plus group folders, ends in '/'
    PlayerSet needs_files;                   // slots still owed the client files
    std::string name;                        // as the listing spells it
    // Changes whenever a start begins or the collection goes, so a start
    // that ran script code can tell whether it is still the current one.
    uint32_t start_sequence = 0;
    bool in_start = false;  // mod_start is on the stack for this mod
};

struct ModManager {
    std::vector<std::unique_ptr<Mod>> mods;  // name order ignoring case; never shrinks
    Server* server = nullptr;
    bool rescanning = false;
};

// --- records and scan (mods.cpp)

// Creates the manager, registers the mod commands and the collection hook.
std::unique_ptr<ModManager> mod_manager_create(Server* server);
void mod_rescan(ModManager* manager);
// The mod named by argv[0] ignoring case; prints why and gives null otherwise.
Mod* mod_find(ModManager* manager, int argc, char** argv);
// The first mod of that name ignoring case, or null; prints nothing.
Mod* mod_find_by_name(ModManager* manager, const char* name);
const char* mod_status_name(const ScriptCollection* collection, uint32_t flags);
const char* mod_type_name(uint32_t flags);
// Rescans; true when a mod has that name (ignoring case), *help getting a
// copy of its "mod_help" text, or nothing when it has none.
bool mod_get_help(Server* server, const char* name, std::optional<std::string>* help);
bool mod_player_needs_files(const Mod* mod, int slot);
void mod_set_player_needs_files(Mod* mod, int slot, bool on);
void mod_set_player_needs_files_all(ModManager* manager, int slot, bool on);

// MOD_CLIENT_FILES from the scan's configuration.
void mod_update_client_files_mark(Mod* mod);

bool mod_is_script_file(const char* name);
// The client file type whitelist.
bool mod_client_file_allowed(const char* path);
// A client file name that stays inside the mod's cache folder: relative,
// no empty, "." or ".." component, no backslash, no control byte.
bool mod_client_file_name_safe(const char* path);

// printf into a new string, for messages built before they are printed.
std::string mod_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- the mod file layer (mods.cpp)

struct ModFile {
    FilePtr stream;
};
using ModFilePtr = std::unique_ptr<ModFile>;

// Opens path relative to the mod's folder (the current collection's mod when
// mod is null; "scripts/" without one). Only regular files open. Mode starts
// with 'a', 'r' or 'w' and is given to the stream as it stands. With size,
// the file's size is measured. Null on failure, see mod_file_strerror().
ModFilePtr mod_file_open(Server* server, Mod* mod, const char* path, const char* mode, long* size);
// Bytes read, 0 at the end of the file, -1 after a read error.
long mod_file_read(ModFile* file, void* buffer, size_t n);
// Bytes written; fewer than n after an error.
size_t mod_file_write(ModFile* file, const void* buffer, size_t n);
// Closes and frees a file that was released from its ModFilePtr.
void mod_file_close(ModFile* file);
// The text of the last failure of the layer, or "no error".
const char* mod_file_strerror();
// Replaces the file at path (relative as for mod_file_open) with data without
// ever leaving a cut file behind. 1 done, 0 when the file cannot be written
// at all, -1 when writing failed and the old file was kept; see
// mod_file_strerror() for both failures.
int mod_file_replace(Server* server, Mod* mod, const char* path, const void* data, size_t size);
// Reads a whole file through the layer, relative to mod's folder.
bool mod_file_read_all(Server* server, Mod* mod, const char* path, std::string* text);

// --- start and stop (mod_start.cpp)

bool mod_start(ModManager* manager, Mod* mod, bool auto_start);
void mod_stop(ModManager* manager, Mod* mod, bool restart);
void mod_auto_start(Server* server, ModManager* manager);
// "RequireDependency": false after its message was printed.
bool mod_start_dependency(ModManager* manager, ScriptCollection* collection, const char* name);
// "StopCurrentScriptCollection": false without a mod or when it is stopping.
bool mod_stop_collection(ModManager* manager, ScriptCollection* collection);
// Hook on collection destruction: ends a stop or restarts the mod.
int mod_on_collection_destroyed(lua_State* L, void* manager, uintptr_t collection);

// --- console commands (mod_commands.cpp)

void mod_register_commands(ModManager* manager);
