// The server's one output channel: coloured standard output, the log file of
// this start, and the "ConsolePrinted" script event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/util.h"

struct Server;

enum ConsoleLevel { CONSOLE_OUTPUT = 0, CONSOLE_ERROR = 1, CONSOLE_WARNING = 2, CONSOLE_SPECIAL = 3 };

constexpr uint32_t LOG_BYTE_LIMIT = 2 * 1024 * 1024;
constexpr uint32_t LOG_LIMIT_REACHED = 0xFFFFFFFF;

struct Console {
    FilePtr log;                // null when logging is off
    uint32_t bytes_logged = 0;  // message bytes so far; LOG_LIMIT_REACHED after the limit
    Server* server = nullptr;
};

std::unique_ptr<Console> console_create(Server* server);
// Closes an open log file and opens path, truncated.
bool console_open_log(Console* console, const char* path);
// A null console prints to standard output only.
void console_print(Console* console, int level, const char* message);
void console_printf(Console* console, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void console_clear();

// "logs/YYYY_MM_DD.log" for today, or "_N.log" from 2 on when that exists.
std::string console_log_name();
