/*
 * Keeps a list of named commands and runs them from lines of text. cmd_run_line takes the first
 * word of a line, looks it up ignoring letter case and passes the rest to cmd_invoke, which splits
 * it into arguments unless the command is raw. A line whose word is unknown goes to the command
 * named "/", if the list has one. Command files take the same path: cmd_file_run cuts the file
 * into lines, and cmd_file_run_line drops blank and comment lines before running the others.
 */
#include "core/commands.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/console.h"
#include "core/server.h"
#include "core/util.h"
#include "scripting/mods.h"

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The pointer aims into the vector, so it holds only until a command is added, removed or sorted.
static Command* find_command(CommandList* list, const char* name)
{
    for (Command& command : list->commands)
        if (text_equal_nocase(command.name.c_str(), name)) return &command;
    return nullptr;
}

bool cmd_set(CommandList* list, const char* name, const char* help, CommandHandler handler, void* user_data, bool raw)
{
    auto found = std::find_if(list->commands.begin(), list->commands.end(),
                              [name](const Command& c) { return text_equal_nocase(c.name.c_str(), name); });
    if (!handler) {
        // Removing a name that is not in the list changes nothing and still counts as success.
        if (found != list->commands.end()) list->commands.erase(found);
        return true;
    }
    if (found != list->commands.end()) {
        found->handler = handler;
        found->user_data = user_data;
        // The match ignored letter case, so this takes over the new spelling, which the help
        // listing then shows.
        found->name = name;
        return true;
    }
    Command command{handler, user_data, raw, std::nullopt, name};
    if (help) command.help = help;
    list->commands.insert(list->commands.begin(), std::move(command));
    return true;
}

bool cmd_exists(const CommandList* list, const char* name)
{
    return std::any_of(list->commands.begin(), list->commands.end(),
                       [name](const Command& c) { return text_equal_nocase(c.name.c_str(), name); });
}

// "quit" is added only once start-up is over, so that command files cannot
// stop the server half-built; until then its name must not be free.
bool cmd_reserved(const char* name)
{
    return text_equal_nocase(name, "quit");
}

void cmd_sort(CommandList* list)
{
    // Sorting ignores letter case, in line with the lookups, and moves the entries of the shared
    // list itself.
    std::stable_sort(list->commands.begin(), list->commands.end(),
                     [](const Command& a, const Command& b) { return text_casecmp(a.name.c_str(), b.name.c_str()) < 0; });
}

// Quotes keep blanks inside an argument and are dropped themselves: the text "a b"c d gives two
// arguments, a b and d. The c is lost because the closing quote ended its word. An argument starts
// only with its first character, so an empty pair of quotes gives none.
std::vector<std::string> cmd_split_arguments(const char* text)
{
    std::vector<std::string> arguments;
    bool in_quote = false, in_word = false, word_closed = false;
    for (const char* p = text; *p; p++) {
        char c = *p;
        if (c == '"' || c == '\'') {
            in_quote = !in_quote;
            // What follows a closing quote inside the same word belongs to no argument.
            if (in_word) word_closed = true;
        } else if (is_blank(c) && !in_quote) {
            // Only a blank outside quotes ends a word, and it also lifts the word_closed mark, so
            // the next character starts a new argument.
            in_word = word_closed = false;
        } else if (!in_word) {
            arguments.emplace_back(1, c);
            in_word = true;
        } else if (!word_closed) {
            arguments.back().push_back(c);
        }
    }
    return arguments;
}

// Calls the handler with the text after the command word. The arguments live
// in copies that are wiped once the handler returns.
static void cmd_invoke(CommandHandler handler, void* user_data, bool raw, const char* text)
{
    while (is_blank(*text)) text++;
    // With nothing after the command word the handler gets a count of 0 and a null argv, so it
    // must check argc before it reads argv[0].
    if (!*text) {
        handler(user_data, 0, nullptr);
        return;
    }
    std::vector<std::string> arguments;
    if (raw)
        arguments.emplace_back(text);
    else
        arguments = cmd_split_arguments(text);
    std::vector<char*> argv;
    // These pointers lead into the strings' own storage, so arguments must not grow or shrink from
    // here until the handler is done.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    handler(user_data, static_cast<int>(argv.size()), argv.empty() ? nullptr : argv.data());
    for (std::string& argument : arguments) mem_wipe(argument.data(), argument.size());
}

bool cmd_run_line(CommandList* list, const char* line)
{
    while (*line == '/' || is_blank(*line)) line++;
    const char* end = line;
    while (*end && !is_blank(*end)) end++;
    // An empty line, or one of only slashes and blanks, holds no command word.
    if (end == line) return false;
    std::string word(line, end);

    // Copy what the call needs: the handler may change the list while it runs.
    if (Command* command = find_command(list, word.c_str())) {
        cmd_invoke(command->handler, command->user_data, command->raw, end);
    } else if (Command* catch_all = find_command(list, "/")) {
        // The catch-all gets the text from line, not from end, so it sees the unknown word too:
        // for "foo 1" its text is "foo 1". Typing "/" never reaches it by name, as leading slashes
        // are skipped above.
        cmd_invoke(catch_all->handler, catch_all->user_data, catch_all->raw, line);
    } else {
        mem_wipe(word.data(), word.size());
        return false;
    }
    mem_wipe(word.data(), word.size());
    return true;
}

static void cmd_echo(void* user_data, int argc, char** argv)
{
    auto* server = static_cast<Server*>(user_data);
    if (argc > 0) console_print(server->console.get(), CONSOLE_OUTPUT, argv[0]);
}

struct HelpLine {
    int level;
    std::string text;
};

// Commands come before mods, so a mod that shares a command's name is not asked for its help.
static std::vector<HelpLine> help_for(Server* server, const char* name)
{
    if (Command* command = find_command(server->commands.get(), name)) {
        if (command->help) return {{CONSOLE_OUTPUT, *command->help}};
        return {{CONSOLE_WARNING, "no help available for this command"}};
    }
    std::optional<std::string> mod_help;
    if (server->mods && mod_get_help(server, name, &mod_help)) {
        if (mod_help) return {{CONSOLE_OUTPUT, *mod_help}};
        return {{CONSOLE_WARNING, "no help available for this mod"}};
    }
    return {{CONSOLE_ERROR, "no help available for non-existant commands"}};
}

static std::vector<HelpLine> help_listing(CommandList* list)
{
    cmd_sort(list);
    std::string names;
    int count = 0;
    for (const Command& command : list->commands) {
        // The catch-all is passed over before count moves, so it leaves no gap in the rows.
        if (command.name == "/") continue;
        // Rows hold eight names: the ninth is reached with count at 8 and gets a line feed before
        // it, the others a tab.
        if (count > 0) names.push_back(count % 8 == 0 ? '\n' : '\t');
        names += "/" + command.name;
        count++;
    }
    return {{CONSOLE_OUTPUT, "Follow /help with another command name *or* mod name for more specific help."},
            {CONSOLE_OUTPUT, names}};
}

// The lines are built before any is printed: printing runs script handlers,
// which may change the command list or the mods.
static void cmd_help(void* user_data, int argc, char** argv)
{
    auto* server = static_cast<Server*>(user_data);
    // "help" is registered as raw, so argv[0] is the whole rest of the line and not just its first
    // word.
    std::vector<HelpLine> lines = argc > 0 ? help_for(server, argv[0]) : help_listing(server->commands.get());
    for (const HelpLine& line : lines) console_print(server->console.get(), line.level, line.text.c_str());
}

std::unique_ptr<CommandList> cmd_create(Server* server)
{
    auto list = std::make_unique<CommandList>();
    list->server = server;
    cmd_set(list.get(), "echo", "Usage: echo [...]\nPrints the argument into the console, meant for command files.",
            cmd_echo, server, true);
    cmd_set(list.get(), "help", "Usage: help [command]\nList all commands, or get help with a specific command.",
            cmd_help, server, true);
    return list;
}

void cmd_file_run_line(Server* server, const char* path, const char* text, int number)
{
    const char* p = text;
    while (is_blank(*p)) p++;
    // A '#' starts a comment only as the first character that is not blank; later in the line it
    // is part of the command's text.
    if (!*p || *p == '#') return;
    if (!cmd_run_line(server->commands.get(), text))
        console_printf(server->console.get(), CONSOLE_ERROR, "[%s:%d] failed to run command", path, number);
}

// Runs the line held in bytes [0, length): a carriage return ends its text.
static void run_buffered_line(Server* server, const char* path, const char* bytes, size_t length, int number)
{
    // For a line ending in "\r\n" the caller has cut the line feed, and this cuts the carriage
    // return.
    const char* cr = static_cast<const char*>(memchr(bytes, '\r', length));
    std::string line(bytes, cr ? static_cast<size_t>(cr - bytes) : length);
    cmd_file_run_line(server, path, line.c_str(), number);
    mem_wipe(line.data(), line.size());
}

void cmd_file_run(Server* server, const char* path, FILE* file)
{
    // A line must fit here together with its line feed, so the longest one that runs has 1023
    // bytes.
    std::array<char, 1024> buffer;
    size_t held = 0;
    int number = 1;
    for (;;) {
        size_t got = fread(buffer.data() + held, 1, buffer.size() - held, file);
        held += got;
        size_t start = 0;
        for (size_t i = 0; i < held; i++) {
            if (buffer[i] != '\n') continue;
            run_buffered_line(server, path, buffer.data() + start, i - start, number++);
            start = i + 1;
        }
        // Moves the unfinished line to the front, where the next read adds to it. With "echo
        // a\nec" held, start is 7 and held 9, so the two bytes "ec" move. The ranges may overlap,
        // hence memmove.
        memmove(buffer.data(), buffer.data() + start, held - start);
        held -= start;
        // A full buffer without a line feed can take no more bytes. Leaving here also keeps the
        // next fread from being asked for 0 bytes, which would look like the end of the file.
        if (held == buffer.size()) {
            console_printf(server->console.get(), CONSOLE_ERROR, "[%s:%d] command is too long", path, number);
            break;
        }
        // A short read is not taken as the end; only a read of nothing is, and then a last line
        // without a line feed still runs.
        if (got > 0) continue;
        if (ferror(file))
            console_printf(server->console.get(), CONSOLE_ERROR, "failed to read cmd_file (%s: %s)", strerror(errno), path);
        else if (held > 0)
            run_buffered_line(server, path, buffer.data(), held, number);
        break;
    }
    mem_wipe(buffer.data(), buffer.size());
}
