/*
 * Prints messages by level to script handlers, the log file and standard output, in that order.
 * console_printf formats its text and hands it to console_print, which picks the forms for the
 * level from one table. The log stops growing at a byte limit, while the terminal goes on showing
 * messages.
 */
#include "core/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <vector>

#include "core/server.h"
#include "scripting/events.h"

struct LevelForm {
    const char* event_name;
    const char* terminal;  // printf form on standard output
    const char* log_tag;   // null: no tag in the log line
};

// Indexed by the CONSOLE_ level, so the rows must keep the order of those constants; console_print
// forces the level into range first.
static const LevelForm level_forms[] = {
    {"output", "\x1b[0m%s\n", nullptr},
    {"error", "\x1b[31m%s\n\x1b[0m", "ERROR"},
    {"warning", "\x1b[33m%s\n\x1b[0m", "WARNING"},
    {"special", "\x1b[36m%s\n\x1b[0m", nullptr},
};

std::unique_ptr<Console> console_create(Server* server)
{
    auto console = std::make_unique<Console>();
    console->server = server;
    return console;
}

bool console_open_log(Console* console, const char* path)
{
    // Closes the old log before the new one opens. If the open fails, the console is left without
    // a log.
    console->log.reset();
    console->log.reset(fopen(path, "wb"));
    console->bytes_logged = 0;
    return console->log != nullptr;
}

static void run_printed_event(Server* server, int level, const char* message)
{
    lua_State* L = server->lua;
    // A handler that prints comes back here through console_print. The flag stops the event from
    // running again without end, while the inner message still reaches the log and the terminal.
    if (!L || !server->events || (server->flags & SERVER_IN_CONSOLE_PRINTED)) return;
    lua_pushstring(L, message);
    lua_pushstring(L, level_forms[level].event_name);
    server->flags |= SERVER_IN_CONSOLE_PRINTED;
    event_run(server->events.get(), L, EVENT_LOCAL, "ConsolePrinted", 2);
    server->flags &= ~SERVER_IN_CONSOLE_PRINTED;
    lua_pop(L, 2);
}

static void write_log_line(Console* console, int level, const char* message, size_t length)
{
    FILE* log = console->log.get();
    // Added in 64 bits, so that a long message cannot wrap the sum and slip under the limit. Only
    // message bytes count, not the time or the tag.
    uint64_t total = uint64_t(console->bytes_logged) + length;
    if (console->bytes_logged != LOG_LIMIT_REACHED && total <= LOG_BYTE_LIMIT) {
        console->bytes_logged = static_cast<uint32_t>(total);
        time_t now = time(nullptr);
        tm local {};
        localtime_r(&now, &local);
        if (level_forms[level].log_tag)
            fprintf(log, "[%.2d:%.2d:%.2d] [%s] %s\r\n", local.tm_hour, local.tm_min, local.tm_sec,
                    level_forms[level].log_tag, message);
        else
            fprintf(log, "[%.2d:%.2d:%.2d] %s\r\n", local.tm_hour, local.tm_min, local.tm_sec, message);
    } else if (console->bytes_logged != LOG_LIMIT_REACHED) {
        // The message that would pass the limit is replaced by this note. The mark set next keeps
        // later messages out, even short ones that would still fit.
        fputs("<file limit reached>\r\n", log);
        console->bytes_logged = LOG_LIMIT_REACHED;
    } else {
        return;
    }
    fflush(log);
}

void console_print(Console* console, int level, const char* message)
{
    if (!message || !*message) return;
    if (level < CONSOLE_OUTPUT || level > CONSOLE_SPECIAL) level = CONSOLE_OUTPUT;
    if (console && console->server) run_printed_event(console->server, level, message);
    if (console && console->log) write_log_line(console, level, message, strlen(message));
    // The table's entry is the format and the message its argument, so a percent sign in the
    // message prints as it is.
    printf(level_forms[level].terminal, message);
    fflush(stdout);
}

void console_printf(Console* console, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    // The first vsnprintf only measures and uses up its argument list, so it works on a copy and
    // leaves args for the real formatting.
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length >= 0) {
        std::vector<char> text(static_cast<size_t>(length) + 1);
        vsnprintf(text.data(), text.size(), format, args);
        console_print(console, level, text.data());
    }
    va_end(args);
}

void console_clear()
{
    fputs("\x1b[31mconsole clearing unsupported\n\x1b[0m", stdout);
    fflush(stdout);
}

static bool file_exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string console_log_name()
{
    time_t now = time(nullptr);
    tm local {};
    localtime_r(&now, &local);
    char date[256];
    strftime(date, sizeof date, "logs/%Y_%m_%d", &local);
    std::string name = std::string(date) + ".log";
    // The first log of a day has no number, and the second ends in "_2.log". The name is only
    // found to be free here; no file is created.
    for (int counter = 2; file_exists(name); counter++)
        name = std::string(date) + "_" + std::to_string(counter) + ".log";
    return name;
}
