/*
 * Keeps the list of mods in step with the folders below MODS_ROOT and opens files on a mod's
 * behalf. mod_rescan takes the MOD_PRESENT mark and configuration from the known records, then
 * walks the tree through scan_folder and scan_entry to restore or add them, sorts the list and
 * prints the collected messages. Records are updated in place, so Mod pointers outlive a scan. The
 * file functions turn a mod and a relative path into a full one, pass it to the sandbox calls and
 * leave the reason for a failure in last_error, which mod_file_strerror puts into words.
 */
#include "scripting/mods.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <new>
#include <sys/stat.h>

#include "core/config.h"
#include "core/console.h"
#include "core/server.h"
#include "scripting/events.h"
#include "scripting/runtime.h"
#include "scriptlib/sandbox.h"

// --- player sets

void player_set_clear_all(PlayerSet* set)
{
    for (uint32_t& word : set->words) word = 0;
}

// Marks all slots, whether or not a player holds them.
void player_set_fill(PlayerSet* set)
{
    for (uint32_t& word : set->words) word = 0xFFFFFFFF;
}

// Guards the array index and the shift in the functions below. A slot outside 0 to 255 tests as
// absent, and adding or removing it does nothing.
static bool slot_valid(int slot) { return slot >= 0 && slot < 256; }

bool player_set_test(const PlayerSet* set, int slot)
{
    // One bit per slot, 32 to a word: slot 37 is bit 5 of word 1.
    return slot_valid(slot) && (set->words[slot / 32] >> (slot % 32) & 1u);
}

void player_set_add(PlayerSet* set, int slot)
{
    if (slot_valid(slot)) set->words[slot / 32] |= 1u << (slot % 32);
}

void player_set_remove(PlayerSet* set, int slot)
{
    if (slot_valid(slot)) set->words[slot / 32] &= ~(1u << (slot % 32));
}

bool player_set_any(const PlayerSet* set)
{
    for (uint32_t word : set->words)
        if (word) return true;
    return false;
}

bool mod_player_needs_files(const Mod* mod, int slot) { return player_set_test(&mod->needs_files, slot); }

void mod_set_player_needs_files(Mod* mod, int slot, bool on)
{
    if (on) player_set_add(&mod->needs_files, slot);
    else player_set_remove(&mod->needs_files, slot);
}

void mod_set_player_needs_files_all(ModManager* manager, int slot, bool on)
{
    for (auto& mod : manager->mods) mod_set_player_needs_files(mod.get(), slot, on);
}

// --- names

static const char* extension_of(const char* name)
{
    // Takes the last dot, so "a.b.lua" gives "lua". No dot gives null, while "name." gives an
    // empty string; mod_client_file_allowed accepts the first and refuses the second.
    const char* dot = strrchr(name, '.');
    return dot ? dot + 1 : nullptr;
}

bool mod_is_script_file(const char* name)
{
    const char* extension = extension_of(name);
    return extension && (text_equal_nocase(extension, "lua") || text_equal_nocase(extension, "lur"));
}

bool mod_client_file_allowed(const char* path)
{
    static const char* const allowed[] = {"bin", "dat", "ini", "log", "lua", "lur", "png", "txt"};
    const char* extension = extension_of(path);
    if (!extension) return true;
    for (const char* type : allowed)
        if (text_equal_nocase(extension, type)) return true;
    return false;
}

bool mod_client_file_name_safe(const char* path)
{
    // Refuses the empty name and an absolute path.
    if (!*path || *path == '/') return false;
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char is
    // signed and being refused as control characters.
    for (const char* p = path; *p; p++)
        if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
    const char* component = path;
    while (true) {
        const char* end = strchr(component, '/');
        size_t length = end ? static_cast<size_t>(end - component) : strlen(component);
        // An empty component covers "a//b" and a trailing slash. In "img/../x" the second
        // component is refused, while a name such as "..." passes.
        if (length == 0 || (length == 1 && component[0] == '.') ||
            (length == 2 && component[0] == '.' && component[1] == '.'))
            return false;
        if (!end) return true;
        component = end + 1;
    }
}

// --- status

const char* mod_status_name(const ScriptCollection* collection, uint32_t flags)
{
    // The order of the tests counts. A mod being restarted has MOD_STOPPING set too, so
    // MOD_RESTARTING is asked first, and missing files outrank a failed start. The "list" command
    // compares its filter with these words.
    if (collection) {
        if (flags & MOD_RESTARTING) return "RESTARTING";
        if (flags & MOD_STOPPING) return "STOPPING";
        return "RUNNING";
    }
    if (!(flags & MOD_PRESENT)) return "MISSING";
    if ((flags & MOD_START_PENDING) && !(flags & MOD_QUIET_FAILURE)) return "FAILED";
    return "INACTIVE";
}

const char* mod_type_name(uint32_t flags) { return flags & MOD_FOLDER ? "NORMAL" : "STANDALONE"; }

// --- finding

Mod* mod_find_by_name(ModManager* manager, const char* name)
{
    // Ignores case and also finds records whose files are gone, so callers that need the files
    // must test MOD_PRESENT.
    for (auto& mod : manager->mods)
        if (text_equal_nocase(mod->name.c_str(), name)) return mod.get();
    return nullptr;
}

// Uses the first argument alone and prints the reason for a null result, so callers just return.
Mod* mod_find(ModManager* manager, int argc, char** argv)
{
    Console* console = manager->server->console.get();
    if (argc < 1) {
        console_print(console, CONSOLE_ERROR, "expected mod name");
        return nullptr;
    }
    Mod* mod = mod_find_by_name(manager, argv[0]);
    if (!mod) console_printf(console, CONSOLE_ERROR, "unknown mod \"%s\"", argv[0]);
    return mod;
}

bool mod_get_help(Server* server, const char* name, std::optional<std::string>* help)
{
    ModManager* manager = server->mods.get();
    mod_rescan(manager);
    Mod* mod = mod_find_by_name(manager, name);
    // False means no such mod, and *help is left as it was. A mod that has no help text gives true
    // with an empty optional.
    if (!mod) return false;
    *help = mod->help;
    return true;
}

// --- scan

namespace {

struct ScanMessage {
    int level;
    std::string text;
};

// Messages are printed once the scan is done: printing runs script
// handlers, which must not see the list half-built.
struct Scan {
    ModManager* manager;
    std::vector<ScanMessage> messages;

    void say(int level, std::string text) { messages.push_back({level, std::move(text)}); }
};

// ENTRY_GROUP is a folder that is no mod itself but is searched for more; ENTRY_ZIP is recognised
// only to warn about it.
enum EntryKind { ENTRY_SKIP, ENTRY_FOLDER, ENTRY_GROUP, ENTRY_SCRIPT, ENTRY_ZIP };

}  // namespace

std::string mod_format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    // The arguments are walked twice, first to measure and then to write, and a va_list can't be
    // reused after vsnprintf has consumed it.
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own. For "%d" with 42 the
    // length is 2 and the limit passed is 3. A failed or empty measurement returns an empty
    // string.
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

static Mod* find_on_disk(ModManager* manager, const char* name)
{
    // Records without MOD_ON_DISK are passed over, so mod_find_by_name can find a name that this
    // does not.
    for (auto& mod : manager->mods)
        if ((mod->flags & MOD_ON_DISK) && text_equal_nocase(mod->name.c_str(), name)) return mod.get();
    return nullptr;
}

void mod_update_client_files_mark(Mod* mod)
{
    // One value under either key is enough for the mark.
    const Config* config = mod->config.get();
    if (config_get(config, "client_script", 0) || config_get(config, "client_file", 0)) mod->flags |= MOD_CLIENT_FILES;
    else mod->flags &= ~MOD_CLIENT_FILES;
}

// "config.ini", else "config.txt" when that one can't be read; a readable
// file without a key ends the search. False when memory ran out.
static bool load_mod_config_file(Server* server, Mod* mod)
{
    for (const char* name : {"config.ini", "config.txt"}) {
        // Stays at the name tried last, so it names the file that mod->config came from whenever
        // there is one.
        mod->config_name = name;
        int code = CONFIG_UNREADABLE;
        try {
            mod->config = config_parse(server, mod, name, &code);
        } catch (const std::bad_alloc&) {
            code = CONFIG_NO_MEMORY;
        }
        if (code == CONFIG_NO_MEMORY && !mod->config) return false;
        // A code other than CONFIG_UNREADABLE means the file was read but gave no configuration;
        // "config.txt" is then not tried.
        if (mod->config || code != CONFIG_UNREADABLE) return true;
    }
    // Neither file could be read. That is no failure: the folder still counts as a mod, with a
    // null configuration.
    return true;
}

static void mod_load_config(Scan* scan, Mod* mod, EntryKind kind)
{
    if (kind == ENTRY_FOLDER) mod->flags |= MOD_FOLDER;
    else mod->flags &= ~MOD_FOLDER;
    // Returns before MOD_PRESENT is set, so a zip gets a record that is listed as MISSING and
    // can't be started.
    if (kind == ENTRY_ZIP) {
        scan->say(CONSOLE_WARNING, mod_format("[%s] zip files are not supported in this version", mod->name.c_str()));
        return;
    }
    if (kind == ENTRY_FOLDER && !load_mod_config_file(scan->manager->server, mod)) {
        scan->say(CONSOLE_ERROR, mod_format("failed to allocate memory for %s", "collection config data"));
        return;
    }
    // Copied into the record, because the text config_get_string returns may be reused by a later
    // call.
    if (const char* help = config_get_string(mod->config.get(), "mod_help", 0)) mod->help = help;
    // A running mod keeps the mark of its start.
    if (!mod->collection) mod_update_client_files_mark(mod);
    // Set last, so a mod whose configuration ran out of memory above does not count as present.
    mod->flags |= MOD_PRESENT;
}

static void scan_entry(Scan* scan, const std::string& path, const char* name, EntryKind kind)
{
    ModManager* manager = scan->manager;
    Mod* mod = find_on_disk(manager, name);
    if (!mod) {
        try {
            // Filled in before it is put into the list, so running out of memory leaves no
            // half-made record there. Its place at the front is provisional, as sort_mods runs
            // after the scan.
            auto created = std::make_unique<Mod>();
            created->prefix = path;
            created->name = name;
            mod = created.get();
            manager->mods.insert(manager->mods.begin(), std::move(created));
        } catch (const std::bad_alloc&) {
            scan->say(CONSOLE_ERROR, mod_format("failed to allocate memory for %s", "collection object"));
            return;
        }
    } else if (mod->prefix != path) {
        // mod_rescan cleared MOD_PRESENT on the known records, so finding it set means this scan
        // has already met the name elsewhere; the first one found is kept. A running mod also
        // keeps its prefix, since its files are opened through it.
        if (mod->collection || (mod->flags & MOD_PRESENT)) {
            if (!(mod->flags & MOD_NAME_CLASH_WARNED))
                scan->say(CONSOLE_ERROR, mod_format("cannot have two mods of the same name (%s%s, %s%s)",
                                                mod->prefix.c_str(), mod->name.c_str(), path.c_str(), name));
            // Remembered in the record, so the same clash is not reported again by each later
            // scan.
            mod->flags |= MOD_NAME_CLASH_WARNED;
            return;
        }
        // The old place has not turned up in this scan and the mod is not running, so the record
        // simply follows the files.
        scan->say(CONSOLE_OUTPUT, mod_format("[%s] moved to %s", name, path.c_str()));
        mod->prefix = path;
        mod->name = name;
    } else if (!mod->collection && mod->name != name) {
        // Renamed in place in another case: the files open only under the
        // spelling on disk. A running mod keeps the name its start used.
        mod->name = name;
    }
    mod_load_config(scan, mod, kind);
}

static bool is_group_folder(const char* name)
{
    size_t length = strlen(name);
    // "[maps]" is a group. The length is tested first so that length - 1 can't wrap around for an
    // empty name.
    return length >= 2 && name[0] == '[' && name[length - 1] == ']';
}

// Some file systems leave the type out of the listing; the entry itself
// (not a link's target) then tells.
static bool listed_as_folder(const std::string& folder, const dirent* entry)
{
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat info {};
    // folder ends with a slash, so the name can be appended directly. An entry that lstat can't
    // read counts as no folder.
    return lstat((folder + entry->d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

static EntryKind entry_kind(const std::string& folder, const dirent* entry)
{
    const char* name = entry->d_name;
    // Folders are settled before extensions are looked at, so a folder called "x.zip" is an
    // ordinary mod.
    if (listed_as_folder(folder, entry)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return ENTRY_SKIP;
        return is_group_folder(name) ? ENTRY_GROUP : ENTRY_FOLDER;
    }
    const char* extension = extension_of(name);
    if (extension && text_equal_nocase(extension, "zip")) return ENTRY_ZIP;
    return mod_is_script_file(name) ? ENTRY_SCRIPT : ENTRY_SKIP;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

static void scan_folder(Scan* scan, std::string* path)
{
    // path must end with a slash, because entry names are appended to it as they are. The one
    // string serves the whole recursion: it grows on the way into a group and is cut back
    // afterwards.
    std::unique_ptr<DIR, DirCloser> dir(opendir(path->c_str()));
    if (!dir) {
        scan->say(CONSOLE_ERROR, mod_format("failed to open mods (path: %s, reason: %s)", path->c_str(), strerror(errno)));
        return;
    }
    while (true) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it has to be zero before each call.
        errno = 0;
        dirent* entry = readdir(dir.get());
        if (!entry) break;
        EntryKind kind = entry_kind(*path, entry);
        if (kind == ENTRY_SKIP) continue;
        if (kind != ENTRY_GROUP) {
            scan_entry(scan, *path, entry->d_name, kind);
            continue;
        }
        size_t length = strlen(entry->d_name);
        // The 1 is for the slash added below. The limit also bounds how deep groups can nest.
        if (path->size() + length + 1 > MOD_PATH_MAX) {
            scan->say(CONSOLE_WARNING,
                      mod_format("skipping %s%s because the path is too long", path->c_str(), entry->d_name));
            continue;
        }
        size_t kept = path->size();
        *path += entry->d_name;
        *path += '/';
        // The nested call reads from its own directory stream, so this one carries on where it
        // was.
        scan_folder(scan, path);
        path->resize(kept);
    }
    if (errno != 0)
        scan->say(CONSOLE_ERROR, mod_format("failed to read mods (path: %s, reason: %s)", path->c_str(), strerror(errno)));
}

// Each mod goes before the first sorted one whose name is greater, so mods
// whose names are equal ignoring case keep their order.
static void sort_mods(std::vector<std::unique_ptr<Mod>>* mods)
{
    std::vector<std::unique_ptr<Mod>> sorted;
    sorted.reserve(mods->size());
    for (auto& mod : *mods) {
        // For "b", "A", "a" the list grows as b, then A b, then A a b. Only the owning pointers
        // move, so Mod addresses held elsewhere stay valid.
        auto place = sorted.begin();
        while (place != sorted.end() && text_casecmp((*place)->name.c_str(), mod->name.c_str()) <= 0) ++place;
        sorted.insert(place, std::move(mod));
    }
    *mods = std::move(sorted);
}

namespace {
// Clears the mark on an exception too; left set, it would make later scans return without doing
// anything.
struct RescanGuard {
    ModManager* manager;
    ~RescanGuard() { manager->rescanning = false; }
};
}  // namespace

void mod_rescan(ModManager* manager)
{
    // Printing runs script handlers that may ask for another scan.
    if (manager->rescanning) return;
    manager->rescanning = true;
    RescanGuard guard{manager};

    // A mod not met in the walk below stays without files and configuration, but its record
    // remains. Running mods are unaffected in their running_config, which is a separate copy.
    for (auto& mod : manager->mods) {
        mod->flags &= ~MOD_PRESENT;
        mod->config.reset();
        mod->help.reset();
    }
    // Makes sure there is a folder to open, so a first run finds an empty list instead of an
    // error.
    mkdir_p(MODS_ROOT, false);
    Scan scan{manager, {}};
    std::string path = MODS_ROOT;
    scan_folder(&scan, &path);
    // Sorted before printing, so handlers see a finished list. rescanning is still set while they
    // run, and a scan they ask for returns at once.
    sort_mods(&manager->mods);
    for (const ScanMessage& message : scan.messages)
        console_print(manager->server->console.get(), message.level, message.text.c_str());
}

// --- the mod file layer

namespace {
enum ErrorKind { ERROR_NONE, ERROR_NUMBER, ERROR_MESSAGE };
struct LastError {
    ErrorKind kind = ERROR_NONE;
    int number = 0;
    // Not owned, so it must point to text that outlives the call, such as a literal.
    const char* message = nullptr;
};
// One record for all mods: the next open or replace overwrites it, so the reason must be read
// right after a failure.
LastError last_error;

void set_error_number(int number) { last_error = {ERROR_NUMBER, number, nullptr}; }
void set_error_message(const char* message) { last_error = {ERROR_MESSAGE, 0, message}; }
}  // namespace

const char* mod_file_strerror()
{
    switch (last_error.kind) {
    case ERROR_NUMBER: return strerror(last_error.number);
    case ERROR_MESSAGE: return last_error.message;
    default: return "no error";
    }
}

void mod_file_close(ModFile* file)
{
    // Takes ownership of the pointer and destroys it on return; the caller must not use the file
    // afterwards.
    ModFilePtr owned(file);
}

// Without a collection, and in the scriptless one, paths are under "scripts/".
static Mod* current_mod(Server* server)
{
    ScriptRuntime* runtime = server->runtime.get();
    ScriptCollection* collection = runtime ? runtime->current_collection : nullptr;
    return collection ? collection->mod : nullptr;
}

static std::string mod_file_path(Server* server, Mod* mod, const char* path)
{
    // A mod passed in wins over the one whose scripts are running; with neither, the path is taken
    // from MODS_ROOT.
    if (!mod) mod = current_mod(server);
    if (!mod) return std::string(MODS_ROOT) + path;
    // With prefix "scripts/[maps]/", a folder mod "gate" turns "main.lua" into
    // "scripts/[maps]/gate/main.lua". A standalone mod has no folder of its own and gets
    // "scripts/[maps]/main.lua".
    if (mod->flags & MOD_FOLDER) return mod->prefix + mod->name + "/" + path;
    return mod->prefix + path;
}

static bool measure_size(FILE* stream, long* size)
{
    // Goes to the end to learn the size and back to the start, since the caller's first read would
    // otherwise find nothing.
    if (fseek(stream, 0, SEEK_END) != 0) return false;
    *size = ftell(stream);
    return *size >= 0 && fseek(stream, 0, SEEK_SET) == 0;
}

static ModFilePtr open_in_mod(Server* server, Mod* mod, const char* path, const char* mode, long* size)
{
    std::string full = mod_file_path(server, mod, path);
    int error = 0;
    FilePtr stream = sandbox_fopen(server, full, mode, &error);
    if (!stream) {
        // Negative codes are the sandbox's own and have their own texts; the rest are treated as
        // errno values.
        if (error < 0) set_error_message(sandbox_strerror(error));
        else set_error_number(error);
        return nullptr;
    }
    if (size && !measure_size(stream.get(), size)) {
        set_error_message("unknown file size");
        return nullptr;
    }
    auto file = std::make_unique<ModFile>();
    file->stream = std::move(stream);
    return file;
}

ModFilePtr mod_file_open(Server* server, Mod* mod, const char* path, const char* mode, long* size)
{
    last_error = {};
    // Only the first letter is checked; the rest of the mode goes on unchanged.
    if (mode[0] != 'a' && mode[0] != 'r' && mode[0] != 'w') {
        set_error_message("invalid access mode");
        return nullptr;
    }
    // Callers report a failure through mod_file_strerror; a shortage is one.
    try {
        return open_in_mod(server, mod, path, mode, size);
    } catch (const std::bad_alloc&) {
        set_error_message("failed to allocate memory");
        return nullptr;
    }
}

long mod_file_read(ModFile* file, void* buffer, size_t n)
{
    size_t got = fread(buffer, 1, n, file->stream.get());
    // 0 is the end of the file and -1 an error. Bytes read before an error are still returned, so
    // callers that need an exact amount must compare the count. EIO stands in when errno holds
    // nothing.
    if (got == 0 && ferror(file->stream.get())) {
        set_error_number(errno ? errno : EIO);
        return -1;
    }
    return static_cast<long>(got);
}

size_t mod_file_write(ModFile* file, const void* buffer, size_t n)
{
    return fwrite(buffer, 1, n, file->stream.get());
}

int mod_file_replace(Server* server, Mod* mod, const char* path, const void* data, size_t size)
{
    last_error = {};
    int error = 0;
    SandboxReplaceResult result;
    try {
        result = sandbox_replace_file(server, mod_file_path(server, mod, path), data, size, &error);
    } catch (const std::bad_alloc&) {
        set_error_message("failed to allocate memory");
        return 0;
    }
    // Three results: 1 for done, 0 when the sandbox refused or memory ran out, -1 for other
    // failures. The last two leave their reason in last_error.
    if (result == SANDBOX_REPLACE_DONE) return 1;
    if (error < 0) set_error_message(sandbox_strerror(error));
    else set_error_number(error);
    return result == SANDBOX_REPLACE_REFUSED ? 0 : -1;
}

bool mod_file_read_all(Server* server, Mod* mod, const char* path, std::string* text)
{
    ModFilePtr file = mod_file_open(server, mod, path, "rb", nullptr);
    if (!file) return false;
    // Text is appended to what the string already holds. A read error returns false with the part
    // read so far left in it.
    char buffer[8192];
    long got;
    while ((got = mod_file_read(file.get(), buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(got));
    return got == 0;
}

// --- the manager

std::unique_ptr<ModManager> mod_manager_create(Server* server)
{
    std::unique_ptr<ModManager> manager;
    try {
        manager = std::make_unique<ModManager>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    manager->server = server;
    // The commands and the hook keep the raw pointer, so the manager must outlive them. Handing on
    // the unique_ptr does not move the object itself.
    mod_register_commands(manager.get());
    event_add_hook(server->events.get(), HOOK_COLLECTION_DESTROYED, mod_on_collection_destroyed, manager.get());
    return manager;
}
