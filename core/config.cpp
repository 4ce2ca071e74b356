/*
 * Parses key and value text and answers lookups in it. parse_pairs writes NULs into the text
 * itself and records where each key and value starts, so config_get can return pointers into it
 * without copying. The typed accessors build on config_get and turn a missing key into null, false
 * or 0. The pointers last only while the Config lives and its text is unchanged.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/util.h"
#include "scripting/mods.h"

Config::~Config()
{
    mem_wipe(scratch.data(), scratch.size());
}

// Line ends count as blanks here, so a scan that must stay on its line has to test is_line_end as
// well.
static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}
static bool is_line_end(char c) { return c == '\r' || c == '\n'; }
static bool is_separator(char c) { return c == ':' || c == '='; }

// Moves i to the line end (or the text's end) after a comment.
static size_t skip_line(const std::string& t, size_t i)
{
    while (i < t.size() && !is_line_end(t[i])) i++;
    return i;
}

// In "port = 80 # x" the key starts at 0 and ends at 4, the value starts at 7, and the scan stops
// at the '#' at 10. Trimming moves the value's end back to 9, and NULs go to 4 and 9.
static void parse_pairs(Config& config)
{
    std::string& t = config.text;
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        // A line in brackets is skipped like a comment, so sections do not set keys apart.
        if (c == '#' || c == '[') { i = skip_line(t, i); continue; }
        if (is_blank(c) || is_separator(c)) { i++; continue; }

        size_t key = i;
        while (i < t.size() && !is_blank(t[i]) && !is_separator(t[i]) && t[i] != '#') i++;
        size_t key_end = i;
        while (i < t.size() && !is_line_end(t[i]) && (is_blank(t[i]) || is_separator(t[i]))) i++;
        // A key with no value on its line makes no pair.
        if (i >= t.size() || is_line_end(t[i])) continue;
        if (t[i] == '#') { i = skip_line(t, i); continue; }

        size_t value = i;
        while (i < t.size() && t[i] != '#' && !is_line_end(t[i])) i++;
        size_t value_end = i;
        while (value_end > value && (is_blank(t[value_end - 1]) || is_separator(t[value_end - 1]))) value_end--;
        // This must come before the NULs are written: in "a=b#c" the value's NUL replaces the '#',
        // and a scan resumed there would take "c" for a key.
        i = skip_line(t, i);
        t[key_end] = '\0';
        t[value_end] = '\0';
        config.pairs.push_back({static_cast<uint32_t>(key), static_cast<uint32_t>(value)});
        // The NUL written at value_end may sit on the line end; scanning goes on after it.
        if (i < value_end + 1) i = value_end + 1;
    }
}

std::unique_ptr<Config> config_parse_text(std::string text, int* code)
{
    auto config = std::make_unique<Config>();
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    config->text = std::move(text);
    parse_pairs(*config);
    if (config->pairs.empty()) {
        *code = CONFIG_NO_PAIR;
        return nullptr;
    }
    return config;
}

// Only a regular file holds a configuration: a folder reads as unreadable
// instead of giving a bogus size.
static bool read_plain_file(const char* path, std::string* text)
{
    FilePtr file(fopen(path, "rb"));
    struct stat info {};
    if (!file || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return false;
    text->resize(static_cast<size_t>(info.st_size));
    return fread(text->data(), 1, text->size(), file.get()) == text->size();
}

std::unique_ptr<Config> config_parse(Server* server, Mod* mod, const char* path, int* code)
{
    // Both ways of reading refuse an empty file, so it gives CONFIG_UNREADABLE and not
    // CONFIG_NO_PAIR.
    std::string text;
    bool read = server ? mod_file_read_all(server, mod, path, &text) && !text.empty()
                       : read_plain_file(path, &text);
    if (!read) {
        *code = CONFIG_UNREADABLE;
        return nullptr;
    }
    return config_parse_text(std::move(text), code);
}

const char* config_get(const Config* config, const char* key, unsigned index)
{
    if (!config) return nullptr;
    // index counts down only on entries whose key matches, so index 1 gives the second value of a
    // repeated key.
    for (const Config::Pair& pair : config->pairs)
        if (strcmp(config->text.c_str() + pair.key, key) == 0 && index-- == 0)
            return config->text.c_str() + pair.value;
    return nullptr;
}

const char* config_get_string(Config* config, const char* key, unsigned index)
{
    const char* value = config_get(config, key, index);
    if (!value) return nullptr;
    size_t length = strlen(value);
    // Quotes come off only as a matching pair; any other value is returned straight from text,
    // leaving scratch alone.
    if (length < 2 || (value[0] != '"' && value[0] != '\'') || value[length - 1] != value[0]) return value;
    mem_wipe(config->scratch.data(), config->scratch.size());
    try {
        config->scratch.assign(value + 1, length - 2);
    } catch (const std::bad_alloc&) {
        return nullptr;  // read as absent, like a missing key
    }
    return config->scratch.c_str();
}

bool config_get_bool(const Config* config, const char* key, unsigned index)
{
    const char* value = config_get(config, key, index);
    if (!value) return false;
    // Only the first character decides: "0" and "false" read as false, "1" and "yes" as true.
    if (value[0] >= '0' && value[0] <= '9') return value[0] != '0';
    return value[0] != 'f' && value[0] != 'F';
}

int32_t config_get_int(const Config* config, const char* key, unsigned index)
{
    const char* value = config_get(config, key, index);
    if (!value) return 0;
    // Base 0 also takes hexadecimal and octal: "0x10" gives 16 and "010" gives 8. Text without a
    // number gives 0, and values beyond 32 bits are held at the nearest limit.
    long long number = strtoll(value, nullptr, 0);
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(number);
}

std::unique_ptr<Config> config_clone(const Config* config)
{
    if (!config) return nullptr;
    auto copy = std::make_unique<Config>();
    // Pairs are offsets and not pointers, so they fit the copied text as they are.
    copy->pairs = config->pairs;
    copy->text = config->text;
    return copy;
}
