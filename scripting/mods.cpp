#include "scripting/mods.h"

#include "core/util.h"

std::unique_ptr<ModManager> mod_manager_create(Server*)
{
    return std::make_unique<ModManager>();
}

void mod_auto_start(Server*, ModManager*) {}

bool mod_get_help(Server*, const char*, std::optional<std::string>*) { return false; }

bool mod_file_read_all(Server*, Mod*, const char* path, std::string* text)
{
    FilePtr file(fopen(path, "rb"));
    if (!file) return false;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file.get())) > 0) text->append(buffer, got);
    return !ferror(file.get());
}
