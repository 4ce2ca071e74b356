// Configuration files: "zunconfig.ini", mod configurations and the files that
// scripts load. Key and value lines; a key may repeat; keys match exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Server;
struct Mod;

struct Config {
    struct Pair {
        uint32_t key;   // offsets into text, each NUL-terminated there
        uint32_t value;
    };
    std::vector<Pair> pairs;  // file order; never empty
    std::string text;         // the file's text, cut in place
    std::string scratch;      // the last value config_get_string unquoted
    ~Config();
};

// Result codes of config_parse when it gives no Config.
enum ConfigParseCode { CONFIG_NO_PAIR = 0, CONFIG_UNREADABLE = 1, CONFIG_NO_MEMORY = 2 };

// Reads path (through the mod file layer when server is given, else as a
// plain file) and parses it. Null with *code set when there is no pair.
std::unique_ptr<Config> config_parse(Server* server, Mod* mod, const char* path, int* code);
// Parses a text already in memory; it ends at its first NUL.
std::unique_ptr<Config> config_parse_text(std::string text, int* code);

// Every accessor accepts a null Config and then reads the key as missing.
const char* config_get(const Config* config, const char* key, unsigned index);
// The value without surrounding quotes; valid until the next call on config.
const char* config_get_string(Config* config, const char* key, unsigned index);
bool config_get_bool(const Config* config, const char* key, unsigned index);
int32_t config_get_int(const Config* config, const char* key, unsigned index);
std::unique_ptr<Config> config_clone(const Config* config);

// The text written when "zunconfig.ini" is missing or outdated.
extern const char DefaultConfigText[];
extern const size_t DefaultConfigTextSize;
