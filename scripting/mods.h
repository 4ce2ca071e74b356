// Mods under "scripts/": discovery, the mod file layer, start and stop.
#pragma once

#include <memory>
#include <optional>
#include <string>

struct Server;
struct Mod;

struct ModManager {};

std::unique_ptr<ModManager> mod_manager_create(Server* server);
// Scans "scripts/" and starts the mods that start with the server.
void mod_auto_start(Server* server, ModManager* mods);
// True when a mod has that name (ignoring case); *help gets a copy of its
// "mod_help" text, or nothing when it has none.
bool mod_get_help(Server* server, const char* name, std::optional<std::string>* help);
// Reads a whole file through the mod file layer, relative to mod's folder.
bool mod_file_read_all(Server* server, Mod* mod, const char* path, std::string* text);
