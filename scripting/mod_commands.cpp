// The mod console commands "start", "stop", "restart", "list" and "check".
#include <cctype>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/console.h"
#include "core/server.h"
#include "scripting/mods.h"
#include "scripting/runtime.h"

namespace {

// Holds its text by value, so a listing stays printable after the mods, scripts or threads it was
// built from are gone.
struct Line {
    int level;
    std::string text;
};

void print_lines(ModManager* manager, const std::vector<Line>& lines)
{
    for (const Line& line : lines) console_print(manager->server->console.get(), line.level, line.text.c_str());
}

// Looks at the first character alone, so "*" and "*x" both mean all. The count is tested first
// because argv[index] may be read only when that argument was given; a missing argument yields
// false.
bool names_all(int argc, char** argv, int index) { return argc > index && argv[index][0] == '*'; }

// The mods as they stand: starting one runs script code that may rescan
// and reorder the list, but records are never freed while the manager lives.
std::vector<Mod*> mods_snapshot(ModManager* manager)
{
    // The pointers are borrowed: the manager still owns the records, and a reordering moves its
    // owning pointers, not the Mod objects.
    std::vector<Mod*> mods;
    for (auto& mod : manager->mods) mods.push_back(mod.get());
    return mods;
}

void say(ModManager* manager, int level, const std::string& text)
{
    console_print(manager->server->console.get(), level, text.c_str());
}

void start_or_restart(ModManager* manager, Mod* mod)
{
    // mod_start returns at once for a mod that has a collection, so a running one is stopped with
    // the restart mark instead. mod_on_collection_destroyed then starts it again once the old
    // collection has ended.
    if (mod->collection) mod_stop(manager, mod, true);
    else mod_start(manager, mod, false);
}

// "start" and "restart" with one mod.
void start_one(ModManager* manager, int argc, char** argv)
{
    Mod* mod = mod_find(manager, argc, argv);
    // mod_find has already printed whether the name was missing or unknown.
    if (!mod) return;
    say(manager, CONSOLE_OUTPUT, mod_format(mod->collection ? "restarting %s" : "starting %s", mod->name.c_str()));
    start_or_restart(manager, mod);
}

void mod_cmd_start(void* user_data, int argc, char** argv)
{
    auto* manager = static_cast<ModManager*>(user_data);
    // The scan comes before the lookup, so a mod just added to the folder can be started and one
    // just deleted has lost MOD_PRESENT.
    mod_rescan(manager);
    if (!names_all(argc, argv, 0)) return start_one(manager, argc, argv);
    say(manager, CONSOLE_OUTPUT, "starting / restaring all mods");
    // The state is tested when a mod's turn comes, since earlier starts may have changed it.
    // Records that neither run nor have files are passed over, which spares an error line for each
    // deleted mod.
    for (Mod* mod : mods_snapshot(manager))
        if (mod->collection || (mod->flags & MOD_PRESENT)) start_or_restart(manager, mod);
}

void mod_cmd_restart(void* user_data, int argc, char** argv)
{
    auto* manager = static_cast<ModManager*>(user_data);
    mod_rescan(manager);
    if (!names_all(argc, argv, 0)) return start_one(manager, argc, argv);
    say(manager, CONSOLE_OUTPUT, "restaring running mods");
    // A mod that is already stopping is left alone: mod_stop would set MOD_RESTARTING on it and
    // bring back a mod that was meant to end.
    for (Mod* mod : mods_snapshot(manager))
        if (mod->collection && !(mod->flags & MOD_STOPPING)) mod_stop(manager, mod, true);
}

void mod_cmd_stop(void* user_data, int argc, char** argv)
{
    auto* manager = static_cast<ModManager*>(user_data);
    mod_rescan(manager);
    if (names_all(argc, argv, 0)) {
        say(manager, CONSOLE_OUTPUT, "stopping all mods");
        // A mod waiting to restart still has its collection, so it is included, and passing false
        // cancels that restart.
        for (Mod* mod : mods_snapshot(manager))
            if (mod->collection) mod_stop(manager, mod, false);
        return;
    }
    Mod* mod = mod_find(manager, argc, argv);
    if (!mod) return;
    if (!mod->collection) return say(manager, CONSOLE_ERROR, mod_format("%s is already stopped", mod->name.c_str()));
    say(manager, CONSOLE_OUTPUT, mod_format("stopping %s", mod->name.c_str()));
    mod_stop(manager, mod, false);
}

void mod_cmd_list(void* user_data, int argc, char** argv)
{
    auto* manager = static_cast<ModManager*>(user_data);
    mod_rescan(manager);
    std::string filter;
    // Upper case is for the heading, as the comparison below ignores case anyway. The cast matters
    // because toupper is undefined for negative char values.
    if (argc > 0)
        for (const char* p = argv[0]; *p; p++) filter.push_back(static_cast<char>(toupper(static_cast<unsigned char>(*p))));
    // The first line is a placeholder for the heading, whose count is known only after the loop.
    // With "list running" and three running mods, lines ends up with four entries and the heading
    // becomes "[RUNNING MODS: 3]".
    std::vector<Line> lines{{CONSOLE_OUTPUT, ""}};
    // Walking the live list is fine here because nothing is printed, and so no handler runs, until
    // the loop is over.
    for (auto& mod : manager->mods) {
        const char* status = mod_status_name(mod->collection, mod->flags);
        if (argc > 0 && !text_equal_nocase(status, filter.c_str())) continue;
        lines.push_back({CONSOLE_OUTPUT, mod_format(" [%s] %s", status, mod->name.c_str())});
    }
    lines[0].text = mod_format("[%s MODS: %d]", argc > 0 ? filter.c_str() : "TOTAL", static_cast<int>(lines.size() - 1));
    print_lines(manager, lines);
}

std::string flags_text(uint32_t flags)
{
    // Yields 17 digits, bit 16 first and bit 0 last, so flags of 5 give fourteen zeros followed by
    // 101. Bits above 16 are not shown.
    std::string text;
    for (int bit = 16; bit >= 0; bit--) text.push_back(flags >> bit & 1u ? '1' : '0');
    return text;
}

int collection_index(const ScriptCollection* collection)
{
    // The zero-based place in the runtime's linked list, so the third collection gives 2; -1 means
    // it is not linked there.
    int index = 0;
    for (const ScriptCollection* c = collection->runtime->collections.get(); c; c = c->next.get(), index++)
        if (c == collection) return index;
    return -1;
}

void check_threads(const Script* script, int argc, char** argv, std::vector<Line>* lines)
{
    // Reads argv[2], so the caller must have checked argc > 2. Threads come out grouped by
    // category; one without a name is matched by "*" alone and is shown as "?".
    for (int category = 0; category < THREAD_CATEGORY_COUNT; category++)
        for (const ScriptThread* thread = script->threads[category].get(); thread; thread = thread->next.get()) {
            const char* name = thread_name(thread);
            if (!names_all(argc, argv, 2) && !(name && text_equal_nocase(name, argv[2]))) continue;
            lines->push_back({CONSOLE_OUTPUT, mod_format("  [%s] type: %s", name ? name : "?",
                                                          thread_category_name(category))});
        }
}

void check_scripts(const ScriptCollection* collection, int argc, char** argv, std::vector<Line>* lines)
{
    // Needs argc > 1, which mod_print_check tests. The thread argument is applied to each matching
    // script in turn.
    for (const Script* script = collection->scripts.get(); script; script = script->next.get()) {
        if (!names_all(argc, argv, 1) && !text_equal_nocase(script->name.c_str(), argv[1])) continue;
        lines->push_back({CONSOLE_OUTPUT, mod_format(" [%s] threads: %d", script->name.c_str(),
                                                      static_cast<int>(script->thread_count))});
        if (argc > 2) check_threads(script, argc, argv, lines);
    }
}

void mod_print_check(const Mod* mod, int argc, char** argv, std::vector<Line>* lines)
{
    const char* type = mod_type_name(mod->flags);
    const char* status = mod_status_name(mod->collection, mod->flags);
    std::string flags = flags_text(mod->flags);
    const ScriptCollection* collection = mod->collection;
    // Without a collection there are no scripts to count or filter, so the script and thread
    // arguments have no effect.
    if (!collection) {
        lines->push_back({CONSOLE_OUTPUT, mod_format("[%s] type: %s, status: %s, flags: %s, directory: %s",
                                                      mod->name.c_str(), type, status, flags.c_str(),
                                                      mod->prefix.c_str())});
        return;
    }
    int scripts = 0, threads = 0;
    for (const Script* script = collection->scripts.get(); script; script = script->next.get()) {
        scripts++;
        threads += static_cast<int>(script->thread_count);
    }
    lines->push_back({CONSOLE_OUTPUT,
                      mod_format("[%s] type: %s, status: %s, flags: %s, index: %d, scripts: %d, threads: %d, "
                                  "directory: %s",
                                  mod->name.c_str(), type, status, flags.c_str(), collection_index(collection),
                                  scripts, threads, mod->prefix.c_str())});
    if (argc > 1) check_scripts(collection, argc, argv, lines);
}

// The lines are built before any is printed: printing runs handlers that
// can end the scripts and threads being listed.
void mod_cmd_check(void* user_data, int argc, char** argv)
{
    auto* manager = static_cast<ModManager*>(user_data);
    mod_rescan(manager);
    std::vector<Line> lines;
    if (names_all(argc, argv, 0)) {
        for (auto& mod : manager->mods) mod_print_check(mod.get(), argc, argv, &lines);
    } else if (Mod* mod = mod_find(manager, argc, argv)) {
        mod_print_check(mod, argc, argv, &lines);
    }
    print_lines(manager, lines);
}

struct ModCommand {
    const char* name;
    bool raw;
    CommandHandler handler;
    const char* help;
};

const ModCommand mod_commands[] = {
    {"start", true, mod_cmd_start,
     "Usage: start <mod>\nStart / restart a specific mod, or use \"*\" to start / restart all mods."},
    {"stop", true, mod_cmd_stop, "Usage: stop <mod>\nStop a specific mod, or use \"*\" to stop all running mods."},
    {"restart", true, mod_cmd_restart,
     "Usage: restart <mod>\nStart / restart a specific mod, or use \"*\" to restart all running mods."},
    {"list", true, mod_cmd_list,
     "Usage: list [status]\nLists all mods, optionally using a status to filter which ones to list."},
    {"check", false, mod_cmd_check,
     "Usage: check <mod> [script] [thread]\nCheck the current status of a mod, or use \"*\" to check all mods."},
};

}  // namespace

// The manager pointer is handed over as user_data and each handler casts it back, so it must stay
// valid for as long as the commands can be run.
void mod_register_commands(ModManager* manager)
{
    for (const ModCommand& command : mod_commands)
        cmd_set(manager->server->commands.get(), command.name, command.help, command.handler, manager, command.raw);
}
