// Console commands: the named command list, line splitting, the built-in
// "echo" and "help", and command files.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct Server;

using CommandHandler = void (*)(void* user_data, int argc, char** argv);

struct Command {
    CommandHandler handler;
    void* user_data;
    bool raw;  // the rest of the line is one argument
    std::optional<std::string> help;
    std::string name;
};

struct CommandList {
    std::vector<Command> commands;  // names unique ignoring case; order carries no meaning
    Server* server = nullptr;
};

// A list holding "echo" and "help".
std::unique_ptr<CommandList> cmd_create(Server* server);
// Adds or replaces the command name; a null handler removes it. An existing
// command keeps its help text and raw form. False when memory runs out.
bool cmd_set(CommandList* list, const char* name, const char* help, CommandHandler handler, void* user_data, bool raw);
bool cmd_exists(const CommandList* list, const char* name);
// Names that only the server may set ("quit"), also before it adds them.
bool cmd_reserved(const char* name);
// True when a handler ran.
bool cmd_run_line(CommandList* list, const char* line);
void cmd_sort(CommandList* list);

// Splits text into arguments as the console does for commands that are not raw.
std::vector<std::string> cmd_split_arguments(const char* text);

void cmd_file_run(Server* server, const char* path, FILE* file);
void cmd_file_run_line(Server* server, const char* path, const char* text, int number);
